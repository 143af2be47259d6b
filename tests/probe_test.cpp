/*
 * Tests the gen_204 probe against local HTTP servers that record each request and answer with
 * canned, held, hung or closed replies. Each test calls probe, which runs probe_gen204 to
 * completion and returns its ProbeResult. The fixture keeps the environment from
 * test::no_proxy_env in place for each test. Together the tests check that each probe makes three
 * attempts and follows no redirect. They also check that only 2xx statuses count as reachable,
 * that the fastest success sets the latency, that failed attempts do not stop the others, and that
 * the environment's proxy is used.
 */
#include "probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/async.hpp"
#include "support/http_server.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedReply;
using test::HttpServer;

// Blocks until probe_gen204 finishes on the helper's event loop; an omitted limits argument uses
// ProbeLimits' own defaults.
ProbeResult probe(const std::string& url, ProbeLimits limits = {}) {
  // Capturing url and limits by reference is sound because run_async does not return before the
  // coroutine ends.
  return test::run_async(
      [&](auto&) -> asio::awaitable<ProbeResult> { co_return co_await probe_gen204(url, limits); });
}

// The env_ member swaps in the no-proxy environment before each test body runs and restores it
// afterwards.
class Probe : public ::testing::Test {
  test::ScopedEnv env_{test::no_proxy_env()};
};

// The table covers both edges of 200..299 (199 and 300) as well as the common redirect and error
// codes.
TEST_F(Probe, OnlyStatusesFrom200To299Succeed) {
  struct Case {
    int status;
    bool reachable;
  } cases[] = {{199, false}, {200, true},  {204, true},  {299, true}, {300, false},
               {301, false}, {302, false}, {404, false}, {500, false}};
  for (auto c : cases) {
    HttpServer target({CannedReply::with_status(204)});
    HttpServer server([&](std::size_t, const test::RecordedRequest&) {
      CannedReply r = CannedReply::with_status(c.status);
      if (c.status >= 300 && c.status < 400) r.headers = {{"Location", target.url()}};
      return r;
    });
    ProbeResult got = probe(server.url(), {2s, 2s});
    EXPECT_EQ(got.reachable, c.reachable) << c.status;
    // A latency is present exactly when the probe is reachable, so a failed probe carries no stale
    // timing.
    EXPECT_EQ(got.latency_ms.has_value(), c.reachable) << c.status;
    // All three attempts are made, none follows a redirect.
    EXPECT_EQ(server.requests().size(), 3u) << c.status;
    EXPECT_TRUE(target.requests().empty()) << c.status;
  }
}

// Floors to whole milliseconds so the bound is never finer than the probe's integer latency, e.g.
// a 12.9 ms window gives 12.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(d).count());
}

TEST_F(Probe, ReportsTheFastestSuccess) {
  // Each reply is held by the test: the fast one is let go at once, the
  // others only after far longer than the fast attempt took.
  constexpr auto HOLD = 100ms;
  // Each of the three positions takes a turn as the fast attempt, so the result cannot depend on
  // order alone.
  for (std::size_t fast = 0; fast < 3; ++fast) {
    HttpServer server({CannedReply::held(), CannedReply::held(), CannedReply::held()});
    const auto started = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, [&] { return probe(server.url()); });
    std::chrono::steady_clock::time_point released[3];
    // The fast attempt began after the reply before it went out and ended
    // before the next request came: its time is within that window.
    std::chrono::steady_clock::duration window{};
    // The fast attempt cannot start before the test began (for the first) or before the previous
    // reply was released.
    auto began = [&] { return fast == 0 ? started : released[fast - 1]; };
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(server.wait_for_requests(i + 1)) << fast;
      // The next request arriving means the fast attempt has ended, which closes the window that
      // bounds its latency.
      if (i == fast + 1) window = server.requests()[i].received - began();
      if (i == fast) {
        released[i] = server.release(i);
      } else {
        // Later replies are held for at least twice the window so they cannot beat the fast one.
        // For example, a 30 ms window keeps the 100 ms hold, while a 70 ms window raises it to 140
        // ms.
        auto hold = i > fast ? std::max<std::chrono::nanoseconds>(HOLD, 2 * window) : HOLD;
        released[i] = server.release_after(i, hold);
      }
    }
    ProbeResult got = running.get();
    // When the last attempt is the fast one, no later request bounds it, so the window runs until
    // the probe returns.
    if (fast == 2) window = std::chrono::steady_clock::now() - began();
    ASSERT_TRUE(got.reachable) << fast;
    ASSERT_TRUE(got.latency_ms) << fast;
    EXPECT_LE(*got.latency_ms, whole_ms(window)) << fast;
  }
}

TEST_F(Probe, FailedAttemptsDoNotStopTheOthers) {
  // A hang costs its time limit; the held answer is the result.
  HttpServer server({CannedReply::hang(), CannedReply::held(), CannedReply::close()});
  const ProbeLimits limits{600ms, 600ms};
  constexpr auto HOLD = 80ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [&] { return probe(server.url(), limits); });
  server.release_after(1, HOLD);
  ProbeResult got = running.get();
  const auto spent = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got.reachable);
  EXPECT_GE(*got.latency_ms, 80u);
  EXPECT_LT(*got.latency_ms, 600u);
  // The hang uses its whole time limit before the held reply is answered, so the run lasts at
  // least both together.
  EXPECT_GE(spent, limits.timeout + HOLD);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(Probe, SuccessWithABodyIsNotReadBeyondTheHeaders) {
  CannedReply endless = CannedReply::with_status(200);
  endless.endless_body = true;
  HttpServer server({endless});
  // Reading the endless body would run every attempt into its limit.
  ProbeResult got = probe(server.url(), {5s, 5s});
  EXPECT_TRUE(got.reachable);
  EXPECT_LT(*got.latency_ms, 5000u);
}

TEST_F(Probe, RefusedOrUnusableUrlIsUnreachable) {
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/gen_204";
  // A refused port, an unparsable string and an empty URL must all give a default ProbeResult: not
  // reachable and with no latency.
  for (const std::string& url : {refused, std::string("::not a url::"), std::string()}) {
    EXPECT_EQ(probe(url), ProbeResult{}) << url;
  }
}

TEST_F(Probe, SendsItsUserAgentAndAccept) {
  HttpServer server({CannedReply::with_status(204)});
  probe(server.url());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/gen_204");
    EXPECT_EQ(r.header("User-Agent"), "corvane/0.1");
    EXPECT_EQ(r.header("Accept"), "*/*");
  }
}

// The local ScopedEnv sets HTTP_PROXY over the fixture's environment, and the proxy must see all
// three attempts.
TEST_F(Probe, GoesThroughTheProxyOfTheEnvironment) {
  HttpServer origin({CannedReply::with_status(204)});
  test::ForwardProxy proxy;
  test::ScopedEnv env({{"HTTP_PROXY", proxy.url()}});
  EXPECT_TRUE(probe(origin.url()).reachable);
  EXPECT_EQ(proxy.request_lines().size(), 3u);
}

}  // namespace
}  // namespace corvane
