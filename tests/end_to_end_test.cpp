// The monitor and the router actions against the simulated router, through
// the real ssh client, with a local gen_204 server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "history.hpp"
#include "monitor.hpp"
#include "passwall.hpp"
#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/http_server.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"
#include "support/sim_router.hpp"
#include "support/wait.hpp"
#include "text.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using test::CannedReply;
using test::HttpServer;
using test::SimRouter;
using test::TempDir;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::Not;

const char* NODES =
    "passwall.cfg=global\n"
    "passwall.cfg.tcp_node='a'\n"
    "passwall.a=nodes\n"
    "passwall.a.remarks='Alpha'\n"
    "passwall.b=nodes\n"
    "passwall.b.remarks='Beta'\n"
    "passwall.c=nodes\n"
    "passwall.c.remarks='Gamma'\n";

Settings router_settings(const SimRouter& r, const std::string& gen204_url) {
  Settings s;
  s.ssh_port = r.port();
  s.ssh_user = r.user();
  s.ssh_auth_mode = SshAuthMode::KeyPath;
  s.ssh_key_path = r.key_path();
  s.gen204_url = gen204_url;
  s.fail_threshold = 2;
  s.candidate_nodes = {"b"};
  return s;
}

struct CycleRun {
  std::vector<MonitorStatus> statuses;
  FailoverState failover;
};

// Runs `cycles` monitor cycles over a fresh state on the given database.
CycleRun run_cycles(const Db& db, Settings settings, int cycles,
                    std::chrono::milliseconds readback_delay = std::chrono::milliseconds(20)) {
  return test::run_async([&](asio::io_context& io) -> asio::awaitable<CycleRun> {
    AppState state(db, settings, io.get_executor());
    state.gateway->set(asio::ip::make_address_v4("127.0.0.1"));
    MonitorDeps deps;
    deps.readback_delay = readback_delay;
    CycleRun run;
    for (int i = 0; i < cycles; ++i) {
      co_await monitor_cycle(state, run.failover, deps);
      run.statuses.push_back(state.status->get());
    }
    co_return run;
  });
}

// The node `uci get` shows on the router, staged changes included.
std::string uci_selected(const SimRouter& r) {
  const SshTarget target = r.target();
  return test::run_async([&](asio::io_context&) -> asio::awaitable<std::string> {
    SshOutput out = co_await target.exec("uci -q get passwall.@global[0].tcp_node");
    co_return std::string(trim(out.stdout_text));
  });
}

TEST(EndToEnd, FailingProbesSwitchTheRouterToACandidate) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  HttpServer gen204({CannedReply::with_status(500)});
  TempDir dir;
  Db db = open_db(dir.file("e.db"));

  auto run = run_cycles(db, router_settings(*router, gen204.url()), 2);

  ASSERT_EQ(run.statuses.size(), 2u);
  EXPECT_EQ(run.statuses[0].note, "unreachable (failure #1)");
  EXPECT_EQ(run.statuses[1].note, "switched a -> Beta");
  EXPECT_EQ(run.statuses[1].consecutive_failures, 2u);
  EXPECT_EQ(router->selected(), "b");
  ASSERT_TRUE(run.statuses[1].passwall_state);
  EXPECT_EQ(run.statuses[1].passwall_state->selected, "b");  // the final read-back
  EXPECT_EQ(run.statuses[1].passwall_state->nodes.size(), 3u);
  EXPECT_TRUE(run.failover.bad_nodes.count("a"));
  EXPECT_TRUE(run.failover.last_switch);

  auto h = load_history(db, 1);
  ASSERT_EQ(h.switches.size(), 1u);
  EXPECT_EQ(h.switches[0].from_node, "a");
  EXPECT_EQ(h.switches[0].to_node, "b");
  EXPECT_EQ(h.switches[0].reason, "gen204_unreachable");
  EXPECT_EQ(h.switches[0].latency_ms, std::nullopt);
  ASSERT_EQ(h.probes.size(), 2u);
  for (const auto& p : h.probes) {
    EXPECT_FALSE(p.reachable);
    EXPECT_EQ(p.selected_node, "a");
  }
  EXPECT_EQ(gen204.requests().size(), 6u);  // three attempts a cycle
}

TEST(EndToEnd, HealthyProbeReadsTheNodesAndSwitchesNothing) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  HttpServer gen204({CannedReply::with_status(204)});
  TempDir dir;
  Db db = open_db(dir.file("e.db"));

  auto run = run_cycles(db, router_settings(*router, gen204.url()), 1);

  const auto& st = run.statuses.at(0);
  ASSERT_TRUE(st.last_probe && st.last_probe->reachable);
  EXPECT_EQ(st.note, "healthy (" + std::to_string(*st.last_probe->latency_ms) + " ms)");
  ASSERT_TRUE(st.passwall_state);
  EXPECT_EQ(st.passwall_state->selected, "a");
  EXPECT_EQ(router->selected(), "a");
  EXPECT_TRUE(load_history(db, 1).switches.empty());
}

TEST(EndToEnd, ManualSwitchNodeTestAndSshTestThroughTheApi) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  router->set_url_test("c", "000:0");
  TempDir dir;
  test::TestServer server(open_db(dir.file("e.db")),
                          router_settings(*router, "http://127.0.0.1:9/gen_204"));
  server.state().gateway->set(asio::ip::make_address_v4("127.0.0.1"));

  auto ssh = test::post_json(server.port(), "/api/test-ssh", "");
  EXPECT_EQ(ssh.status, 200) << ssh.body;

  auto sw = test::post_json(server.port(), "/api/switch", R"({"node_id":"c"})");
  EXPECT_EQ(sw.status, 200) << sw.body;
  EXPECT_EQ(router->selected(), "c");
  auto h = load_history(server.state().db, 1);
  ASSERT_EQ(h.switches.size(), 1u);
  EXPECT_EQ(h.switches[0].to_node, "c");
  EXPECT_EQ(h.switches[0].reason, "manual");

  auto ok = nlohmann::json::parse(
      test::post_json(server.port(), "/api/test-node", R"({"node_id":"b"})").body);
  EXPECT_EQ(ok["reachable"], true) << ok;
  auto bad = nlohmann::json::parse(
      test::post_json(server.port(), "/api/test-node", R"({"node_id":"c"})").body);
  EXPECT_EQ(bad["reachable"], false) << bad;
  auto probes = load_history(server.state().db, 1).probes;
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].selected_node.value_or("") + probes[1].selected_node.value_or(""), "cb");

  router->fail_always("uci show", 1, "uci: broken\n");
  auto broken = test::post_json(server.port(), "/api/test-ssh", "");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body, R"({"error":"ssh exited with status 1: uci: broken","ok":false})");
}

// A full overlay: the set is staged, the commit fails. The staged node must
// neither pass for the running one nor stay behind on the router.
TEST(EndToEnd, ASwitchTheRouterCannotCommitFailsAndIsReverted) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  router->fill_overlay();
  const std::string error = "ssh exited with status 1: uci: I/O error";

  {
    TempDir dir;
    test::TestServer server(open_db(dir.file("e.db")),
                            router_settings(*router, "http://127.0.0.1:9/gen_204"));
    server.state().gateway->set(asio::ip::make_address_v4("127.0.0.1"));
    auto sw = test::post_json(server.port(), "/api/switch", R"({"node_id":"b"})");
    EXPECT_EQ(sw.status, 502);
    EXPECT_EQ(sw.body, nlohmann::json({{"error", error}, {"ok", false}}).dump());
    EXPECT_TRUE(load_history(server.state().db, 1).switches.empty());
    EXPECT_EQ(uci_selected(*router), "a");
  }

  router->set_config(NODES);  // the monitor starts afresh, whatever the API left staged
  test::LogCapture log("corvane::monitor=warn");
  HttpServer gen204({CannedReply::with_status(500)});
  TempDir dir;
  Db db = open_db(dir.file("e.db"));
  auto run = run_cycles(db, router_settings(*router, gen204.url()), 2);
  EXPECT_EQ(run.statuses.at(1).note, "unreachable (failure #2)");
  EXPECT_TRUE(load_history(db, 1).switches.empty());
  EXPECT_EQ(log.count("WARN corvane::monitor: switch failed; marking node bad error=" + error +
                      " node=b"),
            1u)
      << log.text();
  EXPECT_TRUE(run.failover.bad_nodes.contains("b"));
  EXPECT_FALSE(run.failover.last_switch);
  EXPECT_EQ(uci_selected(*router), "a");
  EXPECT_EQ(router->selected(), "a");
}

// A refused login never runs the test script: nothing is known of the node,
// so nothing is recorded. A script that fails on the router still counts by
// what it printed.
TEST(EndToEnd, ANodeTestThatNeverReachedTheRouterRecordsNothing) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  TempDir dir;
  Settings settings = router_settings(*router, "http://127.0.0.1:9/gen_204");
  settings.ssh_key_path = router->spare_key_path();
  test::TestServer server(open_db(dir.file("e.db")), settings);
  server.state().gateway->set(asio::ip::make_address_v4("127.0.0.1"));

  auto refused = test::post_json(server.port(), "/api/test-node", R"({"node_id":"b"})");
  EXPECT_EQ(refused.status, 502);
  const std::string error = nlohmann::json::parse(refused.body)["error"];
  EXPECT_TRUE(error.starts_with("ssh exited with status 255: ")) << error;
  EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
  EXPECT_FALSE(error.ends_with("\n")) << error;
  EXPECT_TRUE(load_history(server.state().db, 1).probes.empty());
  EXPECT_TRUE(router->commands_run().empty());

  server.state().settings->update([&](Settings& s) { s.ssh_key_path = router->key_path(); });
  router->fail_next("test.sh", 1, "curl: (28) timed out\n");
  auto failing_script = test::post_json(server.port(), "/api/test-node", R"({"node_id":"b"})");
  EXPECT_EQ(failing_script.status, 200) << failing_script.body;
  EXPECT_EQ(failing_script.body,
            R"({"latency_ms":null,"node_id":"b","ok":true,"reachable":false})");
  EXPECT_EQ(load_history(server.state().db, 1).probes.size(), 1u);
}

std::size_t commits_run(const SimRouter& r) {
  std::size_t n = 0;
  for (const auto& c : r.commands_run()) n += c.size() >= 2 && c[0] == "uci" && c[1] == "commit";
  return n;
}

// ssh exits 255 when the session drops after the commit, while PassWall
// restarts: the router then runs the new node, and that is a switch, also
// when the router stays out of reach for a moment after the drop. When no
// revert gets through (it fails, or the router stays out of reach past the
// tries), nothing can be told, and it stays a failure.
TEST(EndToEnd, ASwitchWhoseSessionDropsAfterTheCommitIsWhatTheRouterShows) {
  using std::chrono::milliseconds;
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  const std::string failed = "ssh exited with status 255: ";
  struct Case {
    const char* name;
    milliseconds out_of_reach;  // after the drop
    bool revert_fails;
    milliseconds readback;  // of the monitor; the manual switch keeps the product's
    bool switched;
  } cases[] = {
      {"the session drops", milliseconds(0), false, milliseconds(20), true},
      {"out of reach for 1.5 s after the drop", milliseconds(1500), false, READBACK_DELAY, true},
      {"the revert fails too", milliseconds(0), true, milliseconds(20), false},
      {"out of reach past the tries", milliseconds(60000), false, READBACK_DELAY, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router->set_config(NODES);
    router->drop_session("passwall restart", c.out_of_reach);
    if (c.revert_fails) router->fail_always("uci revert", 1, "uci: busy\n");
    {
      TempDir dir;
      test::TestServer server(open_db(dir.file("e.db")),
                              router_settings(*router, "http://127.0.0.1:9/gen_204"));
      server.state().gateway->set(asio::ip::make_address_v4("127.0.0.1"));
      auto sw = test::post_json(server.port(), "/api/switch", R"({"node_id":"b"})");
      router->reach();
      const auto switches = load_history(server.state().db, 1).switches;
      if (c.switched) {
        EXPECT_EQ(sw.status, 200);
        EXPECT_EQ(sw.body, R"({"ok":true,"selected":"b"})");
        ASSERT_EQ(switches.size(), 1u);
        EXPECT_EQ(switches[0].to_node, "b");
        EXPECT_EQ(switches[0].reason, "manual");
      } else {
        EXPECT_EQ(sw.status, 502);
        EXPECT_EQ(
            nlohmann::json::parse(sw.body)["error"].get<std::string>().substr(0, failed.size()),
            failed)
            << sw.body;
        EXPECT_TRUE(switches.empty());
      }
      EXPECT_EQ(router->selected(), "b");  // committed before the drop, either way
    }

    // The monitor, with threshold 1 and a cooldown: one switch, then the
    // cooldown, or a failure that marks the pick bad and starts no cooldown.
    router->set_config(NODES);
    router->clear_commands();
    test::LogCapture log("corvane::monitor=warn");
    HttpServer gen204({CannedReply::with_status(500)});
    TempDir dir;
    Db db = open_db(dir.file("e.db"));
    Settings settings = router_settings(*router, gen204.url());
    settings.fail_threshold = 1;
    settings.cooldown_min = 10;
    settings.candidate_nodes = {"b"};
    // One cycle for a failure: the next would find the router out of reach.
    auto run = run_cycles(db, settings, c.switched ? 3 : 1, c.readback);
    router->reach();
    const auto switches = load_history(db, 1).switches;
    if (c.switched) {
      EXPECT_EQ(run.statuses.at(0).note, "switched a -> Beta");
      EXPECT_EQ(run.statuses.at(1).note, "unreachable; cooldown 10m remaining");
      EXPECT_EQ(run.statuses.at(2).note, "unreachable; cooldown 10m remaining");
      ASSERT_EQ(switches.size(), 1u);
      EXPECT_EQ(switches[0].from_node, "a");
      EXPECT_EQ(switches[0].to_node, "b");
      EXPECT_EQ(switches[0].reason, "gen204_unreachable");
      EXPECT_TRUE(run.failover.last_switch);
      EXPECT_TRUE(run.failover.bad_nodes.contains("a"));
      EXPECT_FALSE(run.failover.bad_nodes.contains("b"));
      EXPECT_EQ(commits_run(*router), 1u);
      EXPECT_EQ(log.count("switch failed"), 0u) << log.text();
    } else {
      EXPECT_EQ(run.statuses.at(0).note, "unreachable (failure #1)");
      EXPECT_TRUE(switches.empty());
      EXPECT_FALSE(run.failover.last_switch);
      EXPECT_TRUE(run.failover.bad_nodes.contains("b"));
      EXPECT_EQ(log.count("WARN corvane::monitor: switch failed; marking node bad"), 1u)
          << log.text();
    }
    router->keep_session("passwall restart");
    router->clear_fail("uci revert");
  }
}

// Writes `dir`/bin/ssh, which records for each run the login mode, the
// password it would hand over (PW_SECRET, what the askpass prints) and where
// to, as "password|key<TAB>SECRET<TAB>USER@HOST:PORT", then runs the
// simulated router's client.
std::string recording_ssh(const TempDir& dir, const SimRouter& r, const std::string& log) {
  const std::string record = R"(dest= port= prev= rest=
for a in "$@"; do
  if [ -n "$rest" ]; then dest=$a; break; fi
  [ "$prev" = -p ] && port=$a
  [ "$a" = -- ] && rest=1
  prev=$a
done
mode=key; [ -n "${PW_SECRET+set}" ] && mode=password
printf '%s\t%s\t%s:%s\n' "$mode" "${PW_SECRET-}" "$dest" "$port" >>)";
  return test::fake_program_on_path(dir.path().string(), "ssh",
                                    record + log + "\nexec " + r.bin_dir() + "/ssh \"$@\"\n");
}

struct RecordedRun {
  std::string mode, secret, where;
};

// The lines of a recording_ssh log, with any other line of the same shape.
std::vector<RecordedRun> recorded_runs(const std::string& log) {
  std::vector<RecordedRun> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    if (b != std::string::npos)
      out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

// The daemon on a fresh c.db, seeded with the simulated router's port and
// user, `login` and no auto switch, with the recording ssh first on PATH.
struct RecordedDaemon {
  RecordedDaemon(const SimRouter& r, std::map<std::string, std::string> login) {
    login.emplace("ssh_port", std::to_string(r.port()));
    login.emplace("ssh_user", r.user());
    login.emplace("auto_switch_enabled", "0");
    test::seed_loopback_settings(dir.file("c.db"), login);
    process.emplace(dir.path().string(), std::vector<std::string>{},
                    std::map<std::string, std::optional<std::string>>{
                        {"CORVANE_LISTEN", "127.0.0.1:" + std::to_string(api)},
                        {"CORVANE_DB", dir.file("c.db")},
                        {"NO_COLOR", "1"},
                        {"HOME", r.home()},
                        {"PATH", recording_ssh(dir, r, log)}});
  }
  std::vector<RecordedRun> runs() const { return recorded_runs(log); }
  // Runs recorded so far for which `pred` holds.
  template <class Pred>
  std::ptrdiff_t count(Pred pred) const {
    const auto all = runs();
    return std::count_if(all.begin(), all.end(), pred);
  }

  TempDir dir;
  const std::string log = dir.file("ssh.log");
  const std::uint16_t api = static_cast<std::uint16_t>(test::free_loopback_port());
  std::optional<test::DaemonProcess> process;
};

struct Login {
  std::string mode, host, ssh_port, user, password;  // an empty password is not sent
};

// A full save of `login`, the rest fixed: no auto switch, a probe that fails.
test::HttpResponse save_login(std::uint16_t api, const SimRouter& r, const Login& login) {
  nlohmann::json body = {{"check_interval_min", 5},
                         {"fail_threshold", 9},
                         {"cooldown_min", 10},
                         {"ssh_port", std::stoi(login.ssh_port)},
                         {"ssh_user", login.user},
                         {"ssh_auth_mode", login.mode},
                         {"ssh_key_path", r.key_path()},
                         {"gateway_override", login.host},
                         {"gen204_url", "http://127.0.0.1:9/gen_204"},
                         {"auto_switch_enabled", false},
                         {"push_interval_min", 15}};
  if (!login.password.empty()) body["ssh_password"] = login.password;
  return test::post_json(api, "/api/settings", body.dump());
}

// The stored password is handed only to the address, port and user it was
// saved with, over any order of saves: a key mode that moves the login drops
// it, so a return to the password mode cannot carry it to the new peer, from
// the monitor's cycle or from the SSH test.
TEST(EndToEnd, TheStoredPasswordGoesOnlyToTheLoginItWasSavedFor) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  const std::string pw = router->password();
  const std::string own_port = std::to_string(router->port());
  const std::string own = router->user() + "@127.0.0.1:" + own_port;
  RecordedDaemon recorded(*router, {{"ssh_auth_mode", "password"}, {"ssh_password", pw}});
  auto& daemon = *recorded.process;
  ASSERT_TRUE(daemon.wait_for_output("listening")) << daemon.out() << daemon.err();
  const auto api = recorded.api;

  auto runs = [&] { return recorded.runs(); };
  // Password logins recorded so far at `where`.
  auto password_runs_to = [&](const std::string& where) {
    return recorded.count(
        [&](const RecordedRun& r) { return r.mode == "password" && r.where == where; });
  };
  // A save of the login; gives its status and ssh_password_set.
  auto save = [&](const std::string& mode, const std::string& host, const std::string& ssh_port,
                  const std::string& user, const std::string& password) {
    auto r = save_login(api, *router, {mode, host, ssh_port, user, password});
    const bool set = r.status == 200 &&
                     nlohmann::json::parse(r.body)["settings"]["ssh_password_set"].get<bool>();
    return std::pair(r.status, set);
  };
  // The monitor's cycle woken by the last save, then the SSH test: both log in at `where`.
  auto both_log_in_at = [&](const std::string& where, int status) {
    EXPECT_TRUE(test::wait_until([&] { return password_runs_to(where) > 0; })) << where;
    const auto before = password_runs_to(where);
    auto r = test::post_json(api, "/api/test-ssh", "");
    EXPECT_EQ(r.status, status) << where << ": " << r.body;
    EXPECT_GT(password_runs_to(where), before) << where;
  };

  const std::string free_port = std::to_string(test::free_loopback_port());
  struct Move {
    const char* name;
    std::string key_mode, host, ssh_port, user;
  } moves[] = {
      {"another address", "key_path", "127.0.0.2", own_port, router->user()},
      {"another port", "system_key", "127.0.0.1", free_port, router->user()},
      {"another user", "key_path", "127.0.0.1", own_port, "admin"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(save("password", "127.0.0.1", own_port, router->user(), pw), std::pair(200, true));
    // A key mode moves the login: the password goes with the move ...
    EXPECT_EQ(save(m.key_mode, m.host, m.ssh_port, m.user, ""), std::pair(200, false));
    // ... so the password mode, back without a password, has none to hand over.
    EXPECT_EQ(save("password", m.host, m.ssh_port, m.user, ""), std::pair(200, false));
    both_log_in_at(m.user + "@" + m.host + ":" + m.ssh_port, 502);
  }

  // Back on its own login, where a key mode kept it, the password still logs in;
  // a move in the password mode without it is refused and changes nothing.
  ASSERT_EQ(save("password", "127.0.0.1", own_port, router->user(), pw), std::pair(200, true));
  EXPECT_EQ(save("key_path", "127.0.0.1", own_port, router->user(), ""), std::pair(200, true));
  EXPECT_EQ(save("password", "127.0.0.1", own_port, router->user(), ""), std::pair(200, true));
  EXPECT_EQ(save("password", "127.0.0.2", own_port, router->user(), "").first, 422);
  both_log_in_at(own, 200);
  EXPECT_EQ(runs().back().secret, pw);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  for (const auto& r : runs()) {
    if (r.secret == pw) {
      EXPECT_EQ(r.where, own) << "the password went to " << r.where;
    }
  }
}

// A save that finds the gateway again and brings the password replaces the
// login and the gateway together, after the detection: while `ip` runs, every
// login still uses the previous save whole, and the password meets only the
// gateway that was found.
TEST(EndToEnd, APasswordTypedInASaveThatFindsTheGatewayMeetsOnlyThatGateway) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  const std::string pw = router->password();
  const std::string own_port = std::to_string(router->port());
  RecordedDaemon recorded(*router,
                          {{"ssh_auth_mode", "key_path"}, {"ssh_key_path", router->key_path()}});
  auto& daemon = *recorded.process;
  ASSERT_TRUE(daemon.wait_for_output("listening")) << daemon.out() << daemon.err();
  const auto api = recorded.api;
  // A slow route lookup that marks its run in the same record; the daemon
  // runs it only for a save that finds the gateway again.
  const std::string& log = recorded.log;
  test::fake_program_on_path(recorded.dir.path().string(), "ip",
                             "printf 'ip\\t\\tbegins\\n' >>" + log + "\nsleep 1\n" +
                                 "printf 'ip\\t\\tends\\n' >>" + log +
                                 "\necho 'default via 127.0.0.1 dev eth0 proto dhcp metric 100'\n");

  // Another host's key login, as a LAN client may save it.
  const std::string away = router->user() + "@127.0.0.2:" + own_port;
  ASSERT_EQ(
      save_login(api, *router, {"key_path", "127.0.0.2", own_port, router->user(), ""}).status,
      200);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!stop) test::post_json(api, "/api/test-ssh", "");
    });
  }
  auto runs_to = [&](const std::string& where) {
    return recorded.count([&](const RecordedRun& r) { return r.where == where; });
  };
  EXPECT_TRUE(test::wait_until([&] { return runs_to(away) > 0; }));
  // The owner finds the gateway again and types the password.
  auto saved = save_login(api, *router, {"password", "", own_port, router->user(), pw});
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto answer = nlohmann::json::parse(saved.body);
  EXPECT_EQ(answer["detected_gateway"], "127.0.0.1");
  EXPECT_EQ(answer["settings"]["ssh_password_set"], true);

  const auto all = recorded.runs();
  const auto begins = std::find_if(all.begin(), all.end(),
                                   [](const RecordedRun& r) { return r.where == "begins"; });
  const auto ends =
      std::find_if(begins, all.end(), [](const RecordedRun& r) { return r.where == "ends"; });
  ASSERT_NE(ends, all.end());
  std::vector<std::string> during;
  for (auto r = begins + 1; r != ends; ++r) during.push_back(r->mode + " " + r->where);
  EXPECT_THAT(during, AllOf(Not(IsEmpty()), Each("key " + away)));

  auto test_ssh = test::post_json(api, "/api/test-ssh", "");
  EXPECT_EQ(test_ssh.status, 200) << test_ssh.body;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  const std::string own = router->user() + "@127.0.0.1:" + own_port;
  EXPECT_GT(runs_to(own), 0);
  for (const auto& r : recorded.runs()) {
    if (r.mode == "password" || r.secret == pw) {
      EXPECT_EQ(r.where, own) << "the password went to " << r.where;
    }
  }
}

// A package upgrade replaces the executable under the running daemon; its
// password logins go on through the new one.
TEST(EndToEnd, PasswordLoginAfterTheExecutableIsReplaced) {
  namespace fs = std::filesystem;
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  TempDir dir;
  const fs::path exe = dir.path() / "corvane";
  fs::copy_file(CORVANE_EXE, exe);
  test::seed_loopback_settings(dir.file("c.db"), {{"ssh_port", std::to_string(router->port())},
                                                  {"ssh_user", router->user()},
                                                  {"ssh_auth_mode", "password"},
                                                  {"ssh_password", router->password()}});
  const int port = test::free_loopback_port();
  test::DaemonProcess daemon(dir.path().string(), {},
                             {{"CORVANE_LISTEN", "127.0.0.1:" + std::to_string(port)},
                              {"CORVANE_DB", dir.file("c.db")},
                              {"NO_COLOR", "1"},
                              {"HOME", router->home()}},
                             exe.string());
  ASSERT_TRUE(daemon.wait_for_output("listening")) << daemon.out() << daemon.err();

  fs::copy_file(CORVANE_EXE, dir.path() / "corvane.new");
  fs::rename(dir.path() / "corvane.new", exe);
  const auto running = fs::read_symlink("/proc/" + std::to_string(daemon.pid()) + "/exe");
  ASSERT_TRUE(running.string().ends_with(" (deleted)")) << running;

  auto answer = test::post_json(static_cast<std::uint16_t>(port), "/api/test-ssh", "");
  EXPECT_EQ(answer.status, 200) << answer.body;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

}  // namespace
}  // namespace corvane
