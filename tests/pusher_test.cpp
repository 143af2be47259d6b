/*
 * Tests push_turn, which posts a JSON status report built from AppState to the configured push URL
 * and returns the pause it asks for before the next turn. Each call to turn builds fresh Settings,
 * AppState and HttpClient on its own event loop. An optional callback can seed the state first.
 * The fixture captures the pusher's log at trace level and clears proxy variables. The tests cover
 * the request's shape and key order, nulls before any cycle, and logging of any answer at debug.
 * They also cover connection failures logged as warnings, and a blank URL that sends nothing.
 */
#include "pusher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedReply;
using test::HttpServer;

class Push : public ::testing::Test {
 protected:
  // One turn with these settings; returns the pause it asks for.
  std::uint64_t turn(const std::string& url, std::uint64_t interval_min = 15,
                     const std::function<void(AppState&)>& prepare = {}) {
    // A separate io_context per turn keeps state from carrying over between turns within one test.
    return test::run_async([&](asio::io_context& io) -> asio::awaitable<std::uint64_t> {
      Settings s;
      s.push_url = url;
      s.push_interval_min = interval_min;
      AppState state(nullptr, s, io.get_executor());
      // prepare runs before the push so the report reflects whatever the callback wrote into the
      // state.
      if (prepare) prepare(state);
      HttpClient client(push_client_options());
      co_return co_await push_turn(client, state);
    });
  }

  std::vector<std::string> log_lines() const { return log_.lines(); }

  test::ScopedEnv env_{test::no_proxy_env()};
  test::LogCapture log_{"corvane::pusher=trace"};
};

// Returns the top-level keys in document order; ordered_json keeps the order in which they appear
// in the body.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST_F(Push, PostsTheReportAndLogsAnyAnswerAtDebug) {
  HttpServer collector({CannedReply::with_status(500)});
  const std::string url = collector.url("/collect");
  // The surrounding whitespace is trimmed before use: the request target and the logged url are
  // the bare URL. The returned 15 echoes the interval.
  EXPECT_EQ(turn(" \t" + url + " \n"), 15u);

  auto reqs = collector.requests();
  // A 500 answer is not retried; the turn sends exactly one request.
  ASSERT_EQ(reqs.size(), 1u);  // no retry
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/collect");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "corvane/0.1");
  auto body = nlohmann::ordered_json::parse(reqs[0].body);
  EXPECT_EQ(keys(body),
            (std::vector<std::string>{"lan_ip", "machine_name", "gateway_ip", "gen204_ping_ms",
                                      "healthy", "hosts", "selected_node", "selected_label",
                                      "updated_at", "note", "generated_at"}));
  // Before any cycle has ended.
  for (const char* k :
       {"gateway_ip", "gen204_ping_ms", "selected_node", "selected_label", "updated_at", "note"}) {
    // With no finished cycle, every field that depends on a cycle or on the gateway is written as
    // JSON null rather than left out.
    EXPECT_TRUE(body[k].is_null()) << k;
  }
  EXPECT_EQ(body["healthy"], false);
  EXPECT_EQ(body["hosts"], nlohmann::ordered_json::array());
  // The body has no spaces, so it is serialized in compact form.
  EXPECT_EQ(reqs[0].body.find(' '), std::string::npos);  // compact

  // Even a 500 answer logs at debug with its status and reason, not as a warning.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"DEBUG corvane::pusher: pushed status report "
                                                  "status=500 Internal Server Error url=" +
                                                  url});
}

TEST_F(Push, NodesKeepTheirKeyOrder) {
  HttpServer collector({CannedReply::with_status(200)});
  turn(collector.url("/"), 15, [](AppState& s) {
    s.status->update([](MonitorStatus& st) {
      st.passwall_state = PasswallState{{{"n1", "Tokyo", std::nullopt, "xray"}}, "n1"};
    });
  });
  ASSERT_EQ(collector.requests().size(), 1u);
  auto body = nlohmann::ordered_json::parse(collector.requests()[0].body);
  ASSERT_EQ(body["hosts"].size(), 1u);
  // A node keeps its fields in the order id, label, host, kind, and an empty host becomes null.
  EXPECT_EQ(body["hosts"][0].dump(), R"({"id":"n1","label":"Tokyo","host":null,"kind":"xray"})");
  EXPECT_EQ(body["selected_node"], "n1");
  EXPECT_EQ(log_lines().back(),
            "DEBUG corvane::pusher: pushed status report status=200 OK url=" + collector.url("/"));
}

TEST_F(Push, NoAnswerIsAWarning) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/c";
  turn(url);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The error text depends on the system, so only the level, target, message prefix and url suffix
  // are checked. The leading space pads WARN to the width of DEBUG.
  EXPECT_TRUE(lines[0].starts_with(" WARN corvane::pusher: failed to push status report error="))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" url=" + url)) << lines[0];
}

TEST_F(Push, BlankUrlSendsNothingAndZeroIntervalIsOneMinute) {
  EXPECT_EQ(turn(" \t ", 0), 1u);
  EXPECT_EQ(turn("", 7), 7u);
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace corvane
