/*
 * Tests `HttpClient` against local scripted `HttpServer` instances. The areas covered are request
 * shape, which status phrase `status_text` shows, requests failed by options libcurl refuses,
 * unfollowed redirects, errors for requests that get no answer, proxy settings read when the
 * client is built, close-on-exec sockets, and shutdown abandoning transfers. Most tests start by
 * clearing the proxy variables with `ScopedEnv`, so settings from the host environment cannot
 * reroute the loopback requests. The `get` helper builds a new client for each call, so every call
 * sees the environment as it is at that moment.
 */
#include "http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "probe.hpp"
#include "shutdown.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedReply;
using test::HttpServer;

// The client is built inside the coroutine, so it exists only for this one request.
HttpAnswer get(HttpClientOptions options, const std::string& url) {
  return test::run_async([&](auto&) -> asio::awaitable<HttpAnswer> {
    HttpClient client(options);
    co_return co_await client.get(url);
  });
}

TEST(HttpClient, PostSendsBodyAndHeadersAndReportsTheStatusWithItsPhrase) {
  test::ScopedEnv env(test::no_proxy_env());
  HttpServer server({CannedReply::with_status(500)});
  auto answer = test::run_async([&](auto&) -> asio::awaitable<HttpAnswer> {
    // `client_user_agent({})` supplies the options whose user agent the test expects to be
    // "corvane/0.1".
    HttpClient client(client_user_agent({}));
    co_return co_await client.post(server.url("/collect"), R"({"a":1})", "application/json");
  });
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.status_text(), "500 Internal Server Error");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/collect");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), "corvane/0.1");
  EXPECT_EQ(reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, StatusWithoutStandardPhraseKeepsTheServersPhrase) {
  test::ScopedEnv env(test::no_proxy_env());
  // `with_status` sends the phrase "Scripted", which is kept because 299 has no standard phrase.
  HttpServer server({CannedReply::with_status(299)});
  EXPECT_EQ(get({}, server.url()).status_text(), "299 Scripted");
}

TEST(HttpClient, StatusTextTakesTheStandardPhraseOverTheServers) {
  test::ScopedEnv env(test::no_proxy_env());
  struct Case {
    int status;
    const char* sent;  // the server's phrase
    const char* shown;
  } cases[] = {
      {200, "Fine", "200 OK"},
      {308, "", "308 Permanent Redirect"},
      {422, "Bad JSON", "422 Unprocessable Entity"},
      {500, "Oops", "500 Internal Server Error"},
      {511, "Log In", "511 Network Authentication Required"},
      {418, "Short and stout", "418 I'm a teapot"},
      // Codes only some servers use keep their own phrase.
      {444, "No Response", "444 No Response"},
      {499, "Client Went Away", "499 Client Went Away"},
      {599, "Timed Out", "599 Timed Out"},
      {299, "", "299"},
      {999, "Last", "999 Last"},
  };
  // The single server answers with these replies in order, one per request, and the second loop
  // asks in the same order.
  std::vector<CannedReply> replies;
  for (const auto& c : cases) {
    CannedReply r = CannedReply::with_status(c.status);
    r.reason = c.sent;
    replies.push_back(r);
  }
  HttpServer server(replies);
  for (const auto& c : cases) EXPECT_EQ(get({}, server.url()).status_text(), c.shown) << c.status;
}

// An option libcurl refuses fails the request before it is sent, instead of
// sending it without the option (a refused proxy would mean going direct).
TEST(HttpClient, AnOptionLibcurlRefusesFailsTheRequest) {
  test::ScopedEnv clear(test::no_proxy_env());
  HttpServer server({CannedReply::with_status(204)});
  // libcurl takes no text option longer than 8,000,000 bytes.
  const std::string too_long(8'000'001, 'x');
  HttpClientOptions long_agent;
  long_agent.user_agent = too_long;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    HttpClientOptions options;
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", "http://" + too_long}}, {}},
      {"NO_PROXY", {{"NO_PROXY", too_long}}, {}},
      {"user agent", {}, long_agent},
  };
  for (const auto& c : cases) {
    // Applied on top of the cleared environment and undone at the end of each iteration.
    test::ScopedEnv env(c.env);
    try {
      get(c.options, server.url());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const HttpError& e) {
      // This text is libcurl's own message for a bad function argument.
      EXPECT_STREQ(e.what(), "A libcurl function was given a bad argument") << c.name;
    }
  }
  // No case reached the server, and the request that follows shows the client still works once the
  // options are valid.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(get({}, server.url()).status, 204);
}

TEST(HttpClient, RedirectIsTheAnswerAndIsNotFollowed) {
  test::ScopedEnv env(test::no_proxy_env());
  HttpServer target({CannedReply::with_status(204)});
  HttpServer server([&](std::size_t, const test::RecordedRequest&) {
    CannedReply r = CannedReply::with_status(302);
    // Points at a second live server, so following the redirect would show up in
    // `target.requests()`.
    r.headers = {{"Location", target.url()}};
    r.body = "moved";
    return r;
  });
  EXPECT_EQ(get({}, server.url()).status, 302);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, RequestsWithoutAnAnswerThrow) {
  test::ScopedEnv env(test::no_proxy_env());
  HttpServer hang({CannedReply::hang()});
  HttpServer closing({CannedReply::close()});
  HttpClientOptions limited;
  // Keeps the hanging case short; without a limit it would wait for the client's default.
  limited.timeout = 300ms;
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/";
  struct Case {
    std::string url;
    const char* what;
  } cases[] = {
      {hang.url(), "time limit"},
      {closing.url(), "closed without answer"},
      {refused, "refused"},
      {"not a url", "no scheme"},
      {"http://[::1/", "bad host"},
      {"ftp://127.0.0.1/x", "other scheme"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(get(limited, c.url), HttpError) << c.what;
  }
}

TEST(HttpClient, TakesProxiesFromTheEnvironmentWhenBuilt) {
  HttpServer origin({CannedReply::with_status(204)});
  test::ForwardProxy proxy;
  const std::string line = "GET " + origin.url() + " HTTP/1.1";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    bool via_proxy;
  } cases[] = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, true},
      {"lower-case http_proxy", {{"http_proxy", proxy.url()}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, true},
      {"HTTPS_PROXY only", {{"HTTPS_PROXY", proxy.url()}}, false},
      {"NO_PROXY", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy", {{"ALL_PROXY", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false},
  };
  // Running totals, because the proxy and the origin keep every request across cases; the origin
  // sees every request, whether direct or forwarded.
  std::size_t proxied = 0;
  std::size_t requests = 0;
  for (const auto& c : cases) {
    test::ScopedEnv clear(test::no_proxy_env());
    test::ScopedEnv env(c.env);
    EXPECT_EQ(get({}, origin.url()).status, 204) << c.name;
    if (c.via_proxy) ++proxied;
    ++requests;
    auto lines = proxy.request_lines();
    EXPECT_EQ(lines.size(), proxied) << c.name;
    if (c.via_proxy && !lines.empty()) {
      EXPECT_EQ(lines.back(), line) << c.name;
    }
    EXPECT_EQ(origin.requests().size(), requests) << c.name;
  }
}

// The variable is set after the client is built, so the request still goes direct and the proxy
// records nothing.
TEST(HttpClient, ProxyChangedAfterTheBuildIsNotSeen) {
  test::ScopedEnv clear(test::no_proxy_env());
  HttpServer origin({CannedReply::with_status(204)});
  test::ForwardProxy proxy;
  auto status = test::run_async([&](auto&) -> asio::awaitable<long> {
    HttpClient client({});
    test::ScopedEnv env({{"HTTP_PROXY", proxy.url()}});
    HttpAnswer answer = co_await client.get(origin.url());
    co_return answer.status;
  });
  EXPECT_EQ(status, 204);
  EXPECT_TRUE(proxy.request_lines().empty());
}

// The descriptors of this process that are TCP connections to `port`.
std::vector<int> connections_to(std::uint16_t port) {
  std::vector<int> fds;
  // Each entry in the Linux per-process descriptor directory is named by its number. `getpeername`
  // fails on anything that is not a connected socket, so other descriptors drop out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      fds.push_back(fd);
    }
  }
  return fds;
}

// A child started while a request is in flight must not inherit its socket.
TEST(HttpClient, ItsConnectionIsCloseOnExec) {
  test::ScopedEnv env(test::no_proxy_env());
  // Held until the descriptors are read, however long that takes.
  HttpServer server({CannedReply::held()});
  // Runs on its own thread because the held reply blocks the request until `release`.
  std::thread request([&] { EXPECT_EQ(get({}, server.url()).status, 204); });
  const bool arrived = server.wait_for_requests(1);
  // Read while the connection is still open, before the reply is released.
  auto fds = connections_to(server.port());
  // Released before the join, which would otherwise wait forever.
  server.release(0);
  request.join();
  // Checked only after the join; returning earlier would destroy a joinable thread and end the
  // process.
  ASSERT_TRUE(arrived);
  EXPECT_EQ(fds.size(), 1u);
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
}

// The shutdown cannot be undone, so it begins in a process of its own: the
// request in flight ends at once, long before its limit, and none starts.
TEST(HttpClientDeathTest, ShutdownAbandonsTheTransferInFlight) {
  // The threadsafe style re-runs the test binary for the child, which this test needs because the
  // child starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits 3 if the first request never arrived. It exits 0 only if the in-flight request
  // failed within 5 s despite its 60 s limit, and a request made after shutdown also failed
  // without reaching the server, so the server saw exactly one request.
  EXPECT_EXIT(
      {
        test::ScopedEnv env(test::no_proxy_env());
        HttpServer server({CannedReply::hang()});
        HttpClientOptions patient;
        patient.timeout = 60s;
        std::atomic<int> failures{0};
        auto request = [&] {
          // Each call made through this lambda is expected to throw, and `failures` counts the
          // calls that did.
          try {
            get(patient, server.url());
          } catch (const HttpError&) {
            ++failures;
          }
        };
        std::thread in_flight(request);
        if (!server.wait_for_requests(1)) std::_Exit(3);
        const auto t0 = std::chrono::steady_clock::now();
        begin_shutdown();
        in_flight.join();
        const bool prompt = std::chrono::steady_clock::now() - t0 < 5s;
        request();
        std::_Exit(prompt && failures == 2 && server.requests().size() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
