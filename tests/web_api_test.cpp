/*
 * Drives the web API over real HTTP against a TestServer that holds a SQLite database in a
 * temporary directory. Tests set up shared AppState directly (settings, status, gateway, database,
 * monitor notifier, switch lock), send requests to the server's port, then check the status, the
 * body bytes and what was left in memory and in the store. The fixture helpers reach that state
 * under the same database lock and on the same io context that the server uses. A few tests swap
 * PATH or hold the switch lock to drive the router paths into their failures.
 */
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "history.hpp"
#include "passwall.hpp"
#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/http_test_client.hpp"
#include "support/wait.hpp"
#include "web/api.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using test::http_request;
using test::post_json;

// dir is declared before server, so it is built first: the server's database file lives in it.
// Members are destroyed in reverse order, so the directory outlives the server.
class Api : public ::testing::Test {
 protected:
  std::uint16_t port() const { return server.port(); }
  AppState& state() { return server.state(); }

  // Runs raw SQL while holding the database lock, so it cannot interleave with a request's own
  // database work. Tests use it to age rows or to drop tables so that later requests fail.
  void exec_sql(const std::string& sql) {
    auto lock = lock_db(state().db);
    lock.conn().exec(sql);
  }
  // The argument is pasted straight into the SQL, so a caller may pass a table followed by a WHERE
  // clause.
  std::int64_t count(const std::string& table) {
    auto lock = lock_db(state().db);
    return lock.conn().execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }

  // Whether the monitor's notifier fires within `limit` (consuming it).
  bool kicked(std::chrono::milliseconds limit) {
    // The notifier handle is copied into the coroutine, so the coroutine does not reach back into
    // the fixture while it runs.
    auto kick = state().kick;
    auto fut = asio::co_spawn(
        server.io(),
        [kick, limit]() -> asio::awaitable<bool> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer timer(co_await asio::this_coro::executor, limit);
          // The || operator races the two waits and cancels the loser. The variant's index is 0
          // when the kick came first and 1 when the timer ran out.
          auto r = co_await (kick->wait() || timer.async_wait(asio::use_awaitable));
          co_return r.index() == 0;
        },
        asio::use_future);
    // Blocks the test thread until the race on the server's io context has finished.
    return fut.get();
  }

  test::TempDir dir;
  test::TestServer server{open_db(dir.file("api.db"))};
};

// ordered_json keeps keys in insertion order, so this list shows the order in which the server
// wrote them. That is how the "declared order" and "alphabetical" checks tell the two apart.
std::vector<std::string> keys_of(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// nlohmann's parse throws on a body that is not JSON, which fails the test at the call.
ordered_json body_of(const test::HttpResponse& r) {
  return ordered_json::parse(r.body);
}

// PATH without any `ssh`, so that starting it fails at once.
class NoSshOnPath {
 public:
  // Points PATH at an empty temporary directory for the whole process, server threads included, so
  // that any lookup of ssh by name finds nothing.
  NoSshOnPath() {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    ::setenv("PATH", empty_.path().c_str(), 1);
  }
  // Puts the old PATH back, or removes PATH if there was none before, so later tests find ssh
  // again.
  ~NoSshOnPath() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }

 private:
  test::TempDir empty_;
  std::optional<std::string> old_;
};

// One node with host and kind and one with neither, with hk1 selected. This lets the node view
// show both filled and null fields, and a label looked up from the selected id.
PasswallState sample_state() {
  PasswallState pw;
  pw.nodes = {Node{"hk1", "Hong Kong", std::string("1.2.3.4"), std::string("vless")},
              Node{"bare", "bare", std::nullopt, std::nullopt}};
  pw.selected = "hk1";
  return pw;
}

// The 503 body itself is pinned by the server's tests, as it is answered.
TEST(ApiError, CompactTwoKeyBodyWithItsMessageEscaped) {
  // Built directly, without the server. The body is compact, its keys are in alphabetical order,
  // and the message's quote and newline are JSON-escaped.
  auto r = api_error(500, "a \"q\"\n");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body_view(), R"({"error":"a \"q\"\n","ok":false})");
}

// ---- status, nodes, statistics, history ---------------------------------

TEST_F(Api, StatusIsTheReportInDeclaredOrder) {
  // The query string is ignored; the route still answers the plain report.
  auto r = http_request(port(), "GET", "/api/status?ignored=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(keys_of(body_of(r)),
            (std::vector<std::string>{"lan_ip", "machine_name", "gateway_ip", "gen204_ping_ms",
                                      "healthy", "hosts", "selected_node", "selected_label",
                                      "updated_at", "note", "generated_at"}));
}

// updated_at is set in the status but is still reported as null: with no router state read yet,
// the node view shows none of it. auto_switch_enabled true and an empty candidate list come from
// the default settings.
TEST_F(Api, NodesBeforeAnyRouterRead) {
  state().status->update([](MonitorStatus& s) { s.updated_at = "2024-01-01T00:00:00Z"; });
  auto r = http_request(port(), "GET", "/api/nodes");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"auto_switch_enabled":true,"candidate_nodes":[],"nodes":[],"selected":null,)"
            R"("selected_label":null,"updated_at":null})");
}

// Keys come out sorted, unlike the status report. candidate_nodes keeps its order and its
// duplicate "b". selected_label is the label of the node whose id is selected, so "hk1" gives
// "Hong Kong".
TEST_F(Api, NodesFromTheCachedStateInAlphabeticalKeys) {
  state().status->update([](MonitorStatus& s) {
    s.passwall_state = sample_state();
    s.updated_at = "2024-05-06T07:08:09.5Z";
  });
  state().settings->update([](Settings& s) {
    s.candidate_nodes = {"b", "a", "b"};
    s.auto_switch_enabled = false;
  });
  auto r = http_request(port(), "GET", "/api/nodes");
  EXPECT_EQ(r.body, R"({"auto_switch_enabled":false,"candidate_nodes":["b","a","b"],"nodes":[)"
                    R"({"host":"1.2.3.4","id":"hk1","kind":"vless","label":"Hong Kong"},)"
                    R"({"host":null,"id":"bare","kind":null,"label":"bare"}],"selected":"hk1",)"
                    R"("selected_label":"Hong Kong","updated_at":"2024-05-06T07:08:09.5Z"})");

  // Once the router state has no selection, the id and the label both become null.
  state().status->update([](MonitorStatus& s) { s.passwall_state->selected.reset(); });
  auto none = body_of(http_request(port(), "GET", "/api/nodes"));
  EXPECT_TRUE(none["selected"].is_null());
  EXPECT_TRUE(none["selected_label"].is_null());
}

TEST_F(Api, StatsInDeclaredOrderWithDecimalPercentage) {
  auto empty = http_request(port(), "GET", "/api/stats");
  EXPECT_EQ(empty.status, 200);
  // An empty log still prints uptime_pct as 0.0, a float, and avg_latency_ms as null rather than
  // 0.
  EXPECT_EQ(empty.body, R"({"uptime_days":7,"uptime_pct":0.0,"avg_latency_ms":null,"probes":0,)"
                        R"("switches_24h":0,"switches_7d":0,"switches_90d":0})");

  // Worked numbers: 2 of 3 probes are reachable, so uptime is 2/3*100 = 66.66666666666667. The two
  // latencies 10 and 15 average 12.5, which is reported as 13. Of the two switches only the manual
  // one is counted, so each window shows 1.
  record_probe(state().db, true, 10, std::string("hk1"));
  record_probe(state().db, true, 15, std::nullopt);
  record_probe(state().db, false, std::nullopt, std::nullopt);
  record_switch(state().db, std::nullopt, std::nullopt, "startup", std::nullopt);
  record_switch(state().db, std::string("a"), std::string("b"), "manual", std::nullopt);
  EXPECT_EQ(http_request(port(), "GET", "/api/stats").body,
            R"({"uptime_days":7,"uptime_pct":66.66666666666667,"avg_latency_ms":13,"probes":3,)"
            R"("switches_24h":1,"switches_7d":1,"switches_90d":1})");

  // With only the two reachable probes left, the percentage is exactly 100. dump keeps the ".0"
  // because the value is a float.
  exec_sql("DELETE FROM probe_log WHERE reachable = 0");
  EXPECT_EQ(body_of(http_request(port(), "GET", "/api/stats"))["uptime_pct"].dump(), "100.0");
}

TEST_F(Api, HistoryRowsAndDayWindow) {
  auto empty = http_request(port(), "GET", "/api/history");
  EXPECT_EQ(empty.body, R"({"probes":[],"switches":[]})");

  // Switches come back newest first, so this manual switch is switches[0] and the 36-hour-old
  // startup row is switches[1].
  record_switch(state().db, std::nullopt, std::string("hk1"), "manual", 42);
  record_probe(state().db, true, 12, std::string("hk1"));
  record_probe(state().db, false, std::nullopt, std::nullopt);
  // One row of each a little over a day old, and one beyond the 90 days.
  exec_sql(
      "INSERT INTO probe_log(ts, reachable) VALUES (strftime('%Y-%m-%dT%H:%M:%fZ','now','-36 "
      "hours'), 1)");
  exec_sql(
      "INSERT INTO switch_history(ts, reason) VALUES (strftime('%Y-%m-%dT%H:%M:%fZ','now','-36 "
      "hours'), 'startup')");
  // This 95-day-old row lies outside every window, so at most 3 probes are ever returned.
  exec_sql(
      "INSERT INTO probe_log(ts, reachable) VALUES (strftime('%Y-%m-%dT%H:%M:%fZ','now','-95 "
      "days'), 1)");

  auto all = body_of(http_request(port(), "GET", "/api/history"));
  ASSERT_EQ(all["switches"].size(), 2u);
  ASSERT_EQ(all["probes"].size(), 3u);
  const auto& sw = all["switches"][0];
  EXPECT_EQ(keys_of(sw),
            (std::vector<std::string>{"from_node", "id", "latency_ms", "reason", "to_node", "ts"}));
  EXPECT_TRUE(sw["from_node"].is_null());
  EXPECT_EQ(sw["to_node"], "hk1");
  EXPECT_EQ(sw["reason"], "manual");
  EXPECT_EQ(sw["latency_ms"], 42);
  // strftime's %Y-%m-%dT%H:%M:%fZ gives 24 characters, as in 2024-01-01T00:00:00.000Z.
  EXPECT_EQ(sw["ts"].get<std::string>().size(), 24u);
  EXPECT_EQ(all["switches"][1]["reason"], "startup");
  const auto& pr = all["probes"][0];
  EXPECT_EQ(keys_of(pr),
            (std::vector<std::string>{"id", "latency_ms", "reachable", "selected_node", "ts"}));
  // reachable is stored as an integer but comes back as a JSON boolean.
  EXPECT_TRUE(all["probes"][0]["reachable"].is_boolean());

  // Worked windows: with no days, an unknown key such as "Days" or "x", or a days above 90, the
  // window is 90 days and all 3 rows count. days=2 still takes in the 36-hour row. days=1, 0 or
  // any negative number gives the last day only, which holds 2 rows. An encoded %2B1 reads as 1,
  // although a literal '+' is refused below.
  struct Case {
    std::string_view query;
    std::size_t probes;
  } cases[] = {{"", 3},           {"?", 3},          {"?Days=1", 3},    {"?days=90", 3},
               {"?days=1000", 3}, {"?days=2", 3},    {"?days=1", 2},    {"?days=0", 2},
               {"?days=-7", 2},   {"?days=%2B1", 2}, {"?x=1&days=1", 2}};
  for (const auto& c : cases) {
    auto r = http_request(port(), "GET", "/api/history" + std::string(c.query));
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(body_of(r)["probes"].size(), c.probes) << c.query;
  }
}

// A days value that fails to parse, or appears twice, is a 400 with plain text naming the integer
// fault. No 90-day default is used in its place.
TEST_F(Api, HistoryDaysErrors) {
  struct Case {
    std::string_view query;
    std::string_view text;
  } cases[] = {
      {"days=", "cannot parse integer from empty string"},
      {"days=x", "invalid digit found in string"},
      {"days=1.5", "invalid digit found in string"},
      {"days=+1", "invalid digit found in string"},
      {"days=99999999999999999999", "number too large to fit in target type"},
      {"days=-99999999999999999999", "number too small to fit in target type"},
      {"days=1&days=2", "duplicate field `days`"},
  };
  for (const auto& c : cases) {
    auto r = http_request(port(), "GET", "/api/history?" + std::string(c.query));
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, "Failed to deserialize query string: " + std::string(c.text));
  }
}

// With probe_log gone, stats and history answer 500 carrying SQLite's message. The status and node
// views still answer 200, so they do not read that table.
TEST_F(Api, DatabaseFailureIs500WithSqliteMessage) {
  exec_sql("DROP TABLE probe_log");
  auto stats = http_request(port(), "GET", "/api/stats");
  EXPECT_EQ(stats.status, 500);
  EXPECT_EQ(stats.header("Content-Type"), "application/json");
  EXPECT_EQ(stats.body, R"({"error":"no such table: probe_log","ok":false})");
  auto history = http_request(port(), "GET", "/api/history");
  EXPECT_EQ(history.status, 500);
  EXPECT_EQ(history.body, R"({"error":"no such table: probe_log","ok":false})");
  EXPECT_EQ(http_request(port(), "GET", "/api/status").status, 200);
  EXPECT_EQ(http_request(port(), "GET", "/api/nodes").status, 200);
}

// Each request briefly copies the shared database handle, which raises use_count. Fifteen requests
// of three kinds are sent, and then the test waits until the count is back to where it started.
TEST_F(Api, DatabaseRequestsLeaveTheHandleCountAsItWas) {
  const auto before = state().db.use_count();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(http_request(port(), "GET", "/api/stats").status, 200);
    EXPECT_EQ(http_request(port(), "GET", "/api/history?days=3").status, 200);
    EXPECT_EQ(
        post_json(port(), "/api/auto", R"({"auto_switch_enabled":true,"candidate_nodes":["a"]})")
            .status,
        200);
  }
  // The connection task lets go of its state copy just after answering.
  EXPECT_TRUE(test::wait_until([&] { return state().db.use_count() == before; }))
      << state().db.use_count() << " handles, not " << before;
}

// ---- settings -------------------------------------------------------------

TEST_F(Api, SettingsViewOfTheDefaults) {
  // The stored password is never sent; only ssh_password_set says whether one exists.
  // detected_gateway is null until a gateway is known.
  auto r = http_request(port(), "GET", "/api/settings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"detected_gateway":null,"settings":{"auto_switch_enabled":true,"candidate_nodes":[],)"
      R"("check_interval_min":5,"cooldown_min":10,"fail_threshold":2,"gateway_override":"",)"
      R"("gen204_url":"http://connectivitycheck.gstatic.com/gen_204",)"
      R"("listen_addr":"0.0.0.0:80,0.0.0.0:8088","push_interval_min":15,"push_url":"",)"
      R"("ssh_auth_mode":"system_key","ssh_key_path":"","ssh_password_set":false,)"
      R"("ssh_port":22,"ssh_user":"root"}})");

  // Setting both directly shows that the view reads the live gateway and reports the password only
  // as a flag.
  state().gateway->set(asio::ip::make_address_v4("192.168.1.1"));
  state().settings->update([](Settings& s) { s.ssh_password = "secret"; });
  auto with = http_request(port(), "GET", "/api/settings");
  EXPECT_EQ(body_of(with)["detected_gateway"], "192.168.1.1");
  EXPECT_EQ(body_of(with)["settings"]["ssh_password_set"], true);
  EXPECT_EQ(with.body.find("secret"), std::string::npos);
  EXPECT_EQ(with.body.find("\"ssh_password\""), std::string::npos);
}

// Worked rules from this save: check_interval_min and push_interval_min 0 become 1, fail_threshold
// 0 becomes 1, while cooldown_min and ssh_port keep 0. A blank ssh_user keeps the old "admin". "
// password", with its space, is not a known mode and ends as system_key. A blank gen204_url gets
// the default. An absent listen_addr keeps the old one, but an absent candidate_nodes empties the
// list. The sent ssh_password_set is ignored.
TEST_F(Api, SettingsSaveAppliesTheFieldRules) {
  state().settings->update([](Settings& s) {
    s.ssh_password = "old-pw";
    s.ssh_user = "admin";
    s.listen_addr = "127.0.0.1:1";
    s.candidate_nodes = {"z"};
  });
  state().gateway->set(asio::ip::make_address_v4("10.1.1.1"));
  auto r = post_json(port(), "/api/settings",
                     R"({"check_interval_min":0,"fail_threshold":0,"cooldown_min":0,"ssh_port":0,)"
                     R"("ssh_user":"   ","ssh_auth_mode":" password","ssh_password":"",)"
                     R"("gen204_url":"  ","auto_switch_enabled":false,"push_interval_min":0,)"
                     R"("gateway_override":"not-an-ip","ssh_password_set":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = body_of(r);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"detected_gateway", "ok", "settings"}));
  EXPECT_TRUE(body["detected_gateway"].is_null());
  EXPECT_EQ(body["ok"], true);
  // "not-an-ip" is stored as the override, but because it is no address the detected gateway is
  // cleared.
  EXPECT_EQ(state().gateway->get(), std::nullopt);

  Settings expected;
  expected.check_interval_min = 1;
  expected.fail_threshold = 1;
  expected.cooldown_min = 0;
  expected.ssh_port = 0;
  expected.ssh_user = "admin";
  expected.ssh_auth_mode = SshAuthMode::SystemKey;
  // A key mode on another port and gateway: the stored password is dropped.
  expected.ssh_password = "";
  expected.ssh_key_path = "";
  expected.gateway_override = "not-an-ip";
  expected.gen204_url = "http://connectivitycheck.gstatic.com/gen_204";
  expected.candidate_nodes = {};
  expected.auto_switch_enabled = false;
  expected.push_url = "";
  expected.push_interval_min = 1;
  expected.listen_addr = "127.0.0.1:1";
  // Memory and store must both hold the result, so the save writes the same value to each.
  EXPECT_EQ(state().settings->get(), expected);
  EXPECT_EQ(load_settings(state().db), expected);
  EXPECT_EQ(body["settings"].dump(),
            R"({"auto_switch_enabled":false,"candidate_nodes":[],"check_interval_min":1,)"
            R"("cooldown_min":0,"fail_threshold":1,"gateway_override":"not-an-ip",)"
            R"("gen204_url":"http://connectivitycheck.gstatic.com/gen_204",)"
            R"("listen_addr":"127.0.0.1:1","push_interval_min":1,"push_url":"",)"
            R"("ssh_auth_mode":"system_key","ssh_key_path":"","ssh_password_set":false,)"
            R"("ssh_port":0,"ssh_user":"admin"})");
  // An accepted full save wakes the monitor.
  EXPECT_TRUE(kicked(std::chrono::seconds(5)));
}

// ssh_user is trimmed, and listen_addr is trimmed only at its two ends. The password, key path and
// URLs keep their blanks exactly as sent.
TEST_F(Api, SettingsSaveKeepsTextsAsSentWhereTheRulesSaySo) {
  auto r = post_json(
      port(), "/api/settings",
      R"({"check_interval_min":7,"fail_threshold":3,"cooldown_min":4,"ssh_port":2222,)"
      R"("ssh_user":"  pi  ","ssh_auth_mode":"key_path","ssh_password":" p w ",)"
      R"("ssh_key_path":" /k ","gateway_override":"","gen204_url":" http://g/ ",)"
      R"("candidate_nodes":["b","a","b"],"auto_switch_enabled":true,)"
      R"("push_url":" http://p/ ","push_interval_min":9,"listen_addr":" 0.0.0.0:9 , [::1]:8 "})");
  ASSERT_EQ(r.status, 200) << r.body;
  Settings s = load_settings(state().db);
  EXPECT_EQ(s.ssh_user, "pi");
  EXPECT_EQ(s.ssh_auth_mode, SshAuthMode::KeyPath);
  EXPECT_EQ(s.ssh_password, " p w ");
  EXPECT_EQ(s.ssh_key_path, " /k ");
  EXPECT_EQ(s.gen204_url, " http://g/ ");
  EXPECT_EQ(s.candidate_nodes, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(s.push_url, " http://p/ ");
  EXPECT_EQ(s.listen_addr, "0.0.0.0:9 , [::1]:8");
  EXPECT_EQ(s.ssh_port, 2222);
  EXPECT_EQ(s, state().settings->get());
  EXPECT_EQ(body_of(r)["settings"]["ssh_auth_mode"], "key_path");
  EXPECT_EQ(body_of(r)["settings"]["ssh_password_set"], true);
}

// An override that is an IPv4 address becomes the detected gateway, both in the answer and in
// later views.
TEST_F(Api, SettingsSaveDetectsTheGatewayFromTheOverride) {
  auto r = post_json(
      port(), "/api/settings",
      R"({"check_interval_min":5,"fail_threshold":2,"cooldown_min":10,"ssh_port":22,)"
      R"("ssh_auth_mode":"system_key","gen204_url":"http://g/","auto_switch_enabled":true,)"
      R"("push_interval_min":15,"gateway_override":"10.9.8.7"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["detected_gateway"], "10.9.8.7");
  auto view = body_of(http_request(port(), "GET", "/api/settings"));
  EXPECT_EQ(view["detected_gateway"], "10.9.8.7");
}

// A missing required field or a wrongly typed one, such as "5" as a string, is a 422 with the
// deserializer's text and position. Neither memory nor store changes and no kick is left.
TEST_F(Api, RejectedSaveChangesNothing) {
  const Settings before = state().settings->get();
  for (
      std::string_view body :
      {R"({"fail_threshold":1})",
       R"({"check_interval_min":"5","fail_threshold":2,"cooldown_min":10,"ssh_port":22,"ssh_auth_mode":"a","gen204_url":"u","auto_switch_enabled":true,"push_interval_min":1})"}) {
    auto r = post_json(port(), "/api/settings", body);
    EXPECT_EQ(r.status, 422) << body;
  }
  EXPECT_EQ(post_json(port(), "/api/settings", "{}").body,
            "Failed to deserialize the JSON body into the target type: missing field "
            "`check_interval_min` at line 1 column 2");
  EXPECT_EQ(state().settings->get(), before);
  EXPECT_EQ(load_settings(state().db), before);
  EXPECT_FALSE(state().kick->pending());  // notified before the answer, if at all
}

TEST_F(Api, ListenTextThatStartUpCannotReadIsRefused) {
  // The body is left open, without its closing brace, so that each case adds its listen_addr
  // member (or none) and then "}".
  const std::string required =
      R"({"check_interval_min":9,"fail_threshold":2,"cooldown_min":10,"ssh_port":22,)"
      R"("ssh_auth_mode":"system_key","gen204_url":"http://g/","auto_switch_enabled":true,)"
      R"("push_interval_min":15)";
  state().settings->update([](Settings& s) { s.listen_addr = "127.0.0.1:1"; });
  const Settings before = state().settings->get();
  // Stores the changed value, so that store and memory hold the same before any save is tried.
  save_settings(state().db, before);
  struct Case {
    std::string value;
    std::string refusal;
  } refused[] = {
      {R"("not an addr")", "listen_addr: invalid listen address: not an addr at line 1 column "},
      {R"(" 127.0.0.1:2,127.0.0.1 ")", "listen_addr: invalid listen address: 127.0.0.1 at"},
      {R"(",,")", "listen_addr: listen_addr has no valid addresses: ,, at"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value);
    auto r = post_json(port(), "/api/settings", required + R"(,"listen_addr":)" + c.value + "}");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    const std::string expected =
        "Failed to deserialize the JSON body into the target type: " + c.refusal;
    // Only a prefix is compared, because the message goes on with a column number that depends on
    // the body.
    EXPECT_EQ(r.body.substr(0, expected.size()), expected) << r.body;
  }
  EXPECT_EQ(state().settings->get(), before);
  EXPECT_EQ(load_settings(state().db), before);
  EXPECT_FALSE(state().kick->pending());  // notified before the answer, if at all

  // An absent member, null, or blank text keeps the stored listen_addr. Any other text is stored
  // trimmed at its ends.
  struct Kept {
    std::string member;  // the listen_addr member of the body, or nothing
    std::string stored;
  } kept[] = {
      {"", "127.0.0.1:1"},
      {R"(,"listen_addr":null)", "127.0.0.1:1"},
      {R"(,"listen_addr":" \t ")", "127.0.0.1:1"},
      {R"(,"listen_addr":" 127.0.0.1:2 , [::1]:3 ")", "127.0.0.1:2 , [::1]:3"},
  };
  for (const auto& k : kept) {
    SCOPED_TRACE(k.member);
    auto r = post_json(port(), "/api/settings", required + k.member + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(load_settings(state().db).listen_addr, k.stored);
    EXPECT_EQ(state().settings->get().listen_addr, k.stored);
  }
}

// A stored password goes only to the router it was saved for: a save that
// moves the login elsewhere must bring the password again, or, in a key
// mode, drops it, so that no later save can carry it to the new peer.
TEST_F(Api, AStoredPasswordIsNotHandedToAnotherRouter) {
  Settings base;
  base.ssh_auth_mode = SshAuthMode::Password;
  base.ssh_password = "router-pw";
  base.gateway_override = "10.0.0.1";
  const auto gateway = asio::ip::make_address_v4("10.0.0.1");
  struct Case {
    std::string members;  // what the save sends beside the required fields
    bool refused;
    std::string password;  // stored afterwards
  } cases[] = {
      {R"("ssh_auth_mode":"password","gateway_override":"10.6.6.6")", true, "router-pw"},
      {R"("ssh_auth_mode":"password","gateway_override":"10.0.0.1","ssh_port":2222,"ssh_password":"")",
       true, "router-pw"},
      {R"("ssh_auth_mode":"password","gateway_override":"10.0.0.1","ssh_user":"admin","ssh_password":null)",
       true, "router-pw"},
      {R"("ssh_auth_mode":"password","gateway_override":"","ssh_user":"root")", true, "router-pw"},
      {R"("ssh_auth_mode":"password","gateway_override":"10.6.6.6","ssh_password":"new-pw")", false,
       "new-pw"},
      {R"("ssh_auth_mode":"password","gateway_override":"10.0.0.1","ssh_user":"  root ")", false,
       "router-pw"},
      // A key mode that moves the login drops the password.
      {R"("ssh_auth_mode":"key_path","gateway_override":"10.6.6.6")", false, ""},
      {R"("ssh_auth_mode":"system_key","gateway_override":"10.0.0.1","ssh_port":2222,"ssh_password":"")",
       false, ""},
      {R"("ssh_auth_mode":"key_path","gateway_override":"10.0.0.1","ssh_user":"admin","ssh_password":null)",
       false, ""},
      {R"("ssh_auth_mode":"system_key","gateway_override":"")", false, ""},
      // ... and keeps it when the login stays, or takes the one sent for the new peer.
      {R"("ssh_auth_mode":"key_path","gateway_override":"10.0.0.1","ssh_user":" root","ssh_password":"")",
       false, "router-pw"},
      {R"("ssh_auth_mode":"system_key","gateway_override":"10.6.6.6","ssh_password":"new-pw")",
       false, "new-pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    // Each case starts from base in memory, in the store and as the detected gateway, so no case
    // sees an earlier one's result.
    state().settings->set(base);
    save_settings(state().db, base);
    state().gateway->set(gateway);
    std::string body = R"({"check_interval_min":5,"fail_threshold":2,"cooldown_min":10,)"
                       R"("gen204_url":"http://g/","auto_switch_enabled":true,)"
                       R"("push_interval_min":15,)" +
                       c.members;
    // Cases that leave the port out send 22, the base port, so only the listed members can move
    // the login.
    if (c.members.find("ssh_port") == std::string::npos) body += R"(,"ssh_port":22)";
    auto r = post_json(port(), "/api/settings", body + "}");
    if (c.refused) {
      EXPECT_EQ(r.status, 422);
      // This refusal is a JSON error, unlike the text/plain 422 answers from deserializing.
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(
          r.body,
          R"({"error":"enter the SSH password again: the router's address changed","ok":false})");
      EXPECT_EQ(state().settings->get(), base);
      EXPECT_EQ(load_settings(state().db), base);
      EXPECT_EQ(state().gateway->get(), gateway);
      EXPECT_FALSE(state().kick->pending());
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(body_of(r)["settings"]["ssh_password_set"], !c.password.empty());
      // Consuming the kick here leaves none pending for a later refused case to trip over.
      EXPECT_TRUE(kicked(std::chrono::seconds(5)));
    }
    EXPECT_EQ(state().settings->get().ssh_password, c.password);
    EXPECT_EQ(load_settings(state().db).ssh_password, c.password);
  }
}

// With the config table gone, the save fails with 500 and SQLite's message. Memory keeps the
// default interval of 5 and the detected gateway is untouched.
TEST_F(Api, FailedSaveIs500AndKeepsTheOldSettings) {
  state().gateway->set(asio::ip::make_address_v4("10.1.1.1"));
  exec_sql("DROP TABLE config");
  auto r = post_json(
      port(), "/api/settings",
      R"({"check_interval_min":9,"fail_threshold":2,"cooldown_min":10,"ssh_port":22,)"
      R"("ssh_auth_mode":"system_key","gen204_url":"http://g/","auto_switch_enabled":true,)"
      R"("push_interval_min":15})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"no such table: config","ok":false})");
  auto view = body_of(http_request(port(), "GET", "/api/settings"));
  EXPECT_EQ(view["settings"]["check_interval_min"], 5);
  EXPECT_EQ(view["detected_gateway"], "10.1.1.1");
  EXPECT_FALSE(state().kick->pending());  // notified before the answer, if at all

  // The quick save fails the same way and leaves the in-memory flag as it was, so memory changes
  // only after a write succeeds.
  auto quick =
      post_json(port(), "/api/auto", R"({"auto_switch_enabled":false,"candidate_nodes":[]})");
  EXPECT_EQ(quick.status, 500);
  EXPECT_EQ(state().settings->get().auto_switch_enabled, true);
}

// memory-only exists only in memory before the call. Finding it stored afterwards shows that the
// quick save writes the whole in-memory settings plus the two sent fields.
TEST_F(Api, QuickSaveWritesEverySettingWithoutWaking) {
  state().settings->update([](Settings& s) { s.ssh_user = "memory-only"; });
  exec_sql("UPDATE config SET updated_at = '2000-01-01T00:00:00.000Z'");
  // The unknown member "x" is ignored. The answer echoes the two fields, duplicates and order
  // kept.
  auto r = post_json(port(), "/api/auto",
                     R"({"candidate_nodes":["n2","n1","n2"],"auto_switch_enabled":false,"x":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"auto_switch_enabled":false,"candidate_nodes":["n2","n1","n2"],"ok":true})");
  // No config row keeps the old stamp, so the save rewrote updated_at on every row.
  EXPECT_EQ(count("config WHERE updated_at = '2000-01-01T00:00:00.000Z'"), 0);
  Settings stored = load_settings(state().db);
  EXPECT_EQ(stored.ssh_user, "memory-only");
  EXPECT_EQ(stored.candidate_nodes, (std::vector<std::string>{"n2", "n1", "n2"}));
  EXPECT_EQ(stored, state().settings->get());
  EXPECT_FALSE(state().kick->pending());  // notified before the answer, if at all

  // Both fields are required; leaving candidate_nodes out is a 422.
  auto missing = post_json(port(), "/api/auto", R"({"auto_switch_enabled":true})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `candidate_nodes`"), std::string::npos);
}

// Sixteen saves race from separate threads. Whichever comes last must be the value both in the
// store and in memory, so the two writes of one save are never interleaved with another's.
TEST_F(Api, ConcurrentSavesEndWithTheSameValueInStoreAndMemory) {
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([this, i] {
      const std::string id = "n" + std::to_string(i);
      auto r = post_json(port(), "/api/auto",
                         R"({"auto_switch_enabled":true,"candidate_nodes":[")" + id + R"("]})");
      EXPECT_EQ(r.status, 200);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(load_settings(state().db), state().settings->get());
}

// ---- router actions ---------------------------------------------------------

TEST_F(Api, RouterActionsWithoutGatewayAre503AndChangeNothing) {
  // Router state is present, but no gateway is known, so each action stops before reaching the
  // router.
  state().status->update([](MonitorStatus& s) { s.passwall_state = sample_state(); });
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view answer;
  } cases[] = {
      {"/api/switch", R"({"node_id":"bare"})",
       R"({"error":"no gateway/ssh configured yet","ok":false})"},
      {"/api/test-node", R"({"node_id":"bare"})",
       R"({"error":"no gateway/ssh configured yet","ok":false})"},
      {"/api/test-ssh", "", R"({"error":"no gateway detected; set one in Settings","ok":false})"},
  };
  for (const auto& c : cases) {
    auto r = post_json(port(), c.path, c.body);
    EXPECT_EQ(r.status, 503) << c.path;
    EXPECT_EQ(r.body, c.answer) << c.path;
  }
  // Nothing is logged and the cached node state is untouched after a refusal.
  EXPECT_EQ(count("switch_history"), 0);
  EXPECT_EQ(count("probe_log"), 0);
  EXPECT_EQ(state().status->get().passwall_state, sample_state());
  EXPECT_FALSE(state().kick->pending());  // notified before the answer, if at all
}

TEST_F(Api, RouterFailureIs502WithTheRunnersMessage) {
  // Loopback as gateway and a free port that nothing listens on, so the real ssh is refused and
  // exits with 255.
  state().gateway->set(asio::ip::make_address_v4("127.0.0.1"));
  const auto refused = static_cast<std::uint16_t>(test::free_loopback_port());
  state().settings->update([refused](Settings& s) { s.ssh_port = refused; });
  state().status->update([](MonitorStatus& s) { s.passwall_state = sample_state(); });

  // Nobody listens on the port: the real ssh cannot read the node list.
  auto ssh = http_request(port(), "POST", "/api/test-ssh", {{"Content-Type", "text/plain"}}, "x");
  EXPECT_EQ(ssh.status, 502);
  EXPECT_EQ(ssh.body,
            R"({"error":"ssh exited with status 255: ssh: connect to host 127.0.0.1 port )" +
                std::to_string(refused) + R"(: Connection refused","ok":false})");

  // Without ssh on PATH the switch and the node test cannot run their command.
  NoSshOnPath no_ssh;
  const std::string no_spawn =
      R"({"error":"failed to spawn ssh: No such file or directory","ok":false})";
  auto sw = post_json(port(), "/api/switch", R"({"node_id":"bare"})");
  EXPECT_EQ(sw.status, 502);
  EXPECT_EQ(sw.body, no_spawn);
  auto tn = post_json(port(), "/api/test-node", R"({"node_id":"bare"})");
  EXPECT_EQ(tn.status, 502);
  EXPECT_EQ(tn.body, no_spawn);

  EXPECT_EQ(count("switch_history"), 0);
  EXPECT_EQ(count("probe_log"), 0);
  EXPECT_EQ(state().status->get().passwall_state, sample_state());
  EXPECT_FALSE(state().kick->pending());  // notified before the answer, if at all
}

// The test holds the switch lock itself. No gateway is set, so each action that answers gives the
// 503 seen above; what is checked is whether it answers at all.
TEST_F(Api, OnlyTheManualSwitchWaitsForTheSwitchLock) {
  AsyncMutex::Guard held;
  ASSERT_TRUE(state().switch_lock->try_lock(held));
  // These answer while a monitor cycle (here: the test) holds the lock.
  EXPECT_EQ(post_json(port(), "/api/test-node", R"({"node_id":"n"})").status, 503);
  EXPECT_EQ(http_request(port(), "POST", "/api/test-ssh").status, 503);
  EXPECT_EQ(http_request(port(), "POST", "/api/check-now").status, 200);

  // A 300 ms read limit: read_response throws std::runtime_error when no answer arrives in time,
  // which here means the switch is still waiting for the lock.
  test::HttpConnection sw(port(), std::chrono::milliseconds(300));
  sw.send(test::request_bytes(port(), "POST", "/api/switch", {{"Content-Type", "application/json"}},
                              R"({"node_id":"n"})"));
  EXPECT_THROW(sw.read_response(), std::runtime_error);  // still waiting for the lock
  held.release();
  // A fresh connection with the default limit; once the lock is free, the switch gets as far as
  // the gateway check and answers.
  test::HttpConnection again(port());
  again.send(test::request_bytes(port(), "POST", "/api/switch",
                                 {{"Content-Type", "application/json"}}, R"({"node_id":"n"})"));
  EXPECT_EQ(again.read_response().status, 503);
}

// Any content type and any body, even broken JSON, gives {"ok":true}. Each call leaves one kick,
// and kicked consumes it so that the next round checks its own.
TEST_F(Api, CheckNowWakesTheMonitorWhateverTheBody) {
  for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"text/plain", "hello"}, {"application/json", "{not json"}}) {
    test::Headers h;
    if (!type.empty()) h.emplace_back("Content-Type", type);
    auto r = http_request(port(), "POST", "/api/check-now", h, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(kicked(std::chrono::seconds(5)));
  }
}

}  // namespace
}  // namespace corvane::web
