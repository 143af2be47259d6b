/*
 * Drives a running web server over raw TCP connections and checks its HTTP/1.x behaviour down to
 * the bytes. It covers routing, allowed methods and cross-origin headers, JSON body rejections,
 * body and head size limits, Transfer-Encoding and chunk framing, cross-origin refusals,
 * keep-alive, timeouts, the connection cap and request logging. Most tests use the WebServer
 * fixture, which opens a database in a temporary directory and starts a TestServer on it; the
 * WebServerLimits tests build their own server with lowered ServerLimits. Requests are built with
 * request_bytes or http_request and answers parsed through HttpConnection, so a test can pipeline
 * requests, send a head in pieces or see the server close the socket. Two helpers read /proc to
 * inspect this process's own sockets.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "async_mutex.hpp"
#include "log.hpp"
#include "support/async.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "web/server.hpp"

namespace corvane::web {
namespace {

using test::Headers;
using test::http_request;
using test::HttpConnection;
using test::post_json;
using test::request_bytes;

// The Vary value expected on ordinary answers and on the preflight alike; expect_cors and the
// byte-exact heads compare it verbatim, so any change in order or spacing fails them.
constexpr const char* VARY =
    "origin, access-control-request-method, access-control-request-headers";

using test::LogCapture;

// Fixture for the tests that run with the server's default limits; each test gets a fresh database
// file and a fresh server.
class WebServer : public ::testing::Test {
 protected:
  // Asked of the server on every call rather than cached.
  std::uint16_t port() const { return server->port(); }

  // Declared before server so the directory exists when the database is opened, and, since members
  // are destroyed in reverse order, so it outlives the server holding that file.
  test::TempDir dir;
  // Started for each test on a database in the temporary directory; held behind a pointer so tests
  // reach port, state, stop and wait_stopped through it.
  std::unique_ptr<test::TestServer> server =
      std::make_unique<test::TestServer>(open_db(dir.file("s.db")));
};

// The three headers expected on ordinary answers, errors and refusals included; the preflight
// carries no Expose-Headers and is checked on its own.
void expect_cors(const test::HttpResponse& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "*");
  EXPECT_EQ(r.header("Vary"), VARY);
}

// Lowercase get counts as a method of its own and is refused, so methods are matched
// case-sensitively; Allow lists the route's methods in a fixed order.
TEST_F(WebServer, WrongMethodIs405WithAllowAndEmptyBody) {
  struct Case {
    std::string_view method;
    std::string_view path;
    std::string_view allow;
  } cases[] = {
      {"POST", "/", "GET,HEAD"},
      {"GET", "/api/switch", "POST"},
      {"HEAD", "/api/check-now", "POST"},
      {"DELETE", "/api/settings", "GET,HEAD,POST"},
      {"PUT", "/api/settings", "GET,HEAD,POST"},
      {"get", "/api/status", "GET,HEAD"},
      {"POST", "/api/stats", "GET,HEAD"},
  };
  // A fresh connection per case keeps one case's answer from being read as another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    HttpConnection conn(port());
    conn.send(request_bytes(port(), c.method, c.path));
    // The flag is true only for HEAD, whose answer carries a Content-Length but no body to wait
    // for.
    auto r = conn.read_response(c.method == "HEAD");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Allow"), c.allow);
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(r.body, "");
    // An empty 405 carries no Content-Type at all.
    EXPECT_FALSE(r.header("Content-Type"));
    expect_cors(r);
  }
}

TEST_F(WebServer, HeadAnswersLikeGetWithoutBody) {
  // The GET comes first so its headers and body length are the reference the HEAD is held to.
  auto get = http_request(port(), "GET", "/api/settings");
  ASSERT_EQ(get.status, 200);
  HttpConnection conn(port());
  conn.send(request_bytes(port(), "HEAD", "/api/settings"));
  auto head = conn.read_response(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers, get.headers);
  // For HEAD the Content-Length is the length the GET body has, even though no body follows.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  // Reusing the connection checks that HEAD sent no body: stray bytes would be read as the start
  // of this next answer.
  conn.send(request_bytes(port(), "GET", "/api/nodes"));
  EXPECT_EQ(conn.read_response().header("Content-Type"), "application/json");
}

TEST_F(WebServer, RoutingIsExactAndCaseSensitive) {
  // The query string plays no part in routing: /api/status?x=1 still reaches the JSON handler.
  auto status = http_request(port(), "GET", "/api/status?x=1");
  EXPECT_EQ(status.header("Content-Type"), "application/json");
  // A trailing slash, other letter case, a percent-encoded letter or an unknown path each miss the
  // API and fall back to the HTML page with 200, so paths are compared as raw bytes without
  // decoding.
  for (std::string_view path : {"/api/status/", "/API/status", "/api/%73tatus", "/api/nothing"}) {
    auto r = http_request(port(), "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("Content-Type"), "text/html") << path;
  }
}

TEST_F(WebServer, OptionsIsThePreflightOnAnyPath) {
  // A preflight on a routed path: 200 with no body, Allow taken from the route, wildcards for
  // methods and headers, and none of Max-Age, Allow-Credentials or Expose-Headers.
  auto routed = http_request(
      port(), "OPTIONS", "/api/switch",
      {{"Origin", "http://elsewhere.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(routed.status, 200);
  EXPECT_EQ(routed.body, "");
  EXPECT_EQ(routed.header("Allow"), "POST");
  EXPECT_EQ(routed.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(routed.header("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(routed.header("Access-Control-Allow-Headers"), "*");
  EXPECT_EQ(routed.header("Vary"), VARY);
  EXPECT_FALSE(routed.header("Access-Control-Max-Age"));
  EXPECT_FALSE(routed.header("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(routed.header("Access-Control-Expose-Headers"));

  // Sent without Origin or Access-Control-Request-Method, OPTIONS is still answered as a
  // preflight, with the settings route's three methods.
  auto settings = http_request(port(), "OPTIONS", "/api/settings");
  EXPECT_EQ(settings.header("Allow"), "GET,HEAD,POST");

  // A path outside the route table gets the same preflight, only without Allow.
  auto unrouted = http_request(port(), "OPTIONS", "/app.js");
  EXPECT_EQ(unrouted.status, 200);
  EXPECT_EQ(unrouted.body, "");
  EXPECT_FALSE(unrouted.header("Allow"));
  EXPECT_EQ(unrouted.header("Vary"), VARY);
}

// A read, a static file, a 422 for a missing field, a 415 for a missing Content-Type and a 503
// from the handler: the headers appear whichever layer answers.
TEST_F(WebServer, EveryAnswerCarriesTheCrossOriginHeaders) {
  expect_cors(http_request(port(), "GET", "/api/status"));
  expect_cors(http_request(port(), "GET", "/tailwind.css"));
  expect_cors(post_json(port(), "/api/switch", "{}"));
  expect_cors(http_request(port(), "POST", "/api/switch"));
  expect_cors(post_json(port(), "/api/switch", R"({"node_id":"x"})"));
}

// The 415 and 422 texts are matched whole; the 400 for unparsable JSON is matched only by its
// prefix.
TEST_F(WebServer, JsonBodyRejections) {
  constexpr std::string_view PARSE = "Failed to parse the request body as JSON: ";
  struct Case {
    Headers headers;
    std::string body;
    int status;
    std::string text;  // prefix for 400
  } cases[] = {
      {{}, R"({"node_id":"x"})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "text/plain"}},
       R"({"node_id":"x"})",
       415,
       "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "application/json"}}, "{", 400, std::string(PARSE)},
      {{{"Content-Type", "application/json"}},
       "{}",
       422,
       "Failed to deserialize the JSON body into the target type: missing field `node_id` at line "
       "1 column 2"},
      {{{"Content-Type", "application/json"}},
       "[]",
       422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected "
       "struct SwitchPayload with 1 element at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = http_request(port(), "POST", "/api/switch", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    // Every rejection, whatever its status, is plain text with a utf-8 charset.
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    if (c.status == 400)
      EXPECT_EQ(r.body.substr(0, c.text.size()), c.text) << r.body;
    else
      EXPECT_EQ(r.body, c.text);
  }
  // With a charset parameter the body is read and reaches the handler.
  auto ok = http_request(port(), "POST", "/api/switch",
                         {{"Content-Type", "application/json; charset=utf-8"}}, R"(["hk2"])");
  // 503 rather than 415 shows the media type is matched without its parameters, and that an array
  // of one string is accepted as the payload before the handler finds no gateway.
  EXPECT_EQ(ok.status, 503);
}

// Whether a route reads a JSON body follows from its handler: exactly the
// payload routes refuse a body of another type.
TEST_F(WebServer, OnlyThePayloadRoutesAskForJson) {
  // json is true where a text/plain body must be refused with 415, false where the route reads no
  // body and answers otherwise.
  struct Case {
    std::string_view path;
    bool json;
  } cases[] = {
      {"/api/settings", true},  {"/api/auto", true},       {"/api/switch", true},
      {"/api/test-node", true}, {"/api/check-now", false}, {"/api/test-ssh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = http_request(port(), "POST", c.path, {{"Content-Type", "text/plain"}}, "{}");
    // Only 415 is looked for, so the other routes may answer with any other status.
    EXPECT_EQ(r.status == 415, c.json) << r.status << " " << r.body;
  }
}

// The request body limit: 2097152 bytes.
constexpr std::size_t TWO_MIB = 2 * 1024 * 1024;

// Builds a switch payload exactly size bytes long: the 22-byte prefix, size - 24 letters a, then
// the closing quote and brace; for TWO_MIB that is 2097128 letters. size must be at least 24.
std::string padded_switch_body(std::size_t size) {
  std::string body = R"({"node_id":"n","pad":")";
  body += std::string(size - body.size() - 2, 'a');
  body += "\"}";
  return body;
}

TEST_F(WebServer, BodyLimitIsTwoMebibytes) {
  auto at_limit = post_json(port(), "/api/switch", padded_switch_body(TWO_MIB));
  EXPECT_EQ(at_limit.status, 503) << at_limit.body;  // read, then no gateway

  // One byte over the limit is refused before the handler sees it, with a fixed plain-text reason.
  auto over = post_json(port(), "/api/switch", padded_switch_body(TWO_MIB + 1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(over.header("Content-Type"), "text/plain; charset=utf-8");

  // A chunked body is counted as it arrives.
  const std::string big = padded_switch_body(TWO_MIB + 1);
  std::string chunked;
  // Splits the 2097153-byte body into 64 KiB chunks, 32 of hex size 10000 and one of size 1, so no
  // Content-Length announces the total in advance.
  for (std::size_t at = 0; at < big.size(); at += 65536) {
    auto piece = big.substr(at, 65536);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  // The zero-size last chunk with an empty trailer section ends the body.
  chunked += "0\r\n\r\n";
  auto over_chunked = http_request(
      port(), "POST", "/api/switch",
      {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}, chunked);
  // Refused once the running total of chunk data passes the limit.
  EXPECT_EQ(over_chunked.status, 413);
}

TEST_F(WebServer, UnreadableBodyIs400AndClosesTheConnection) {
  HttpConnection conn(port());
  // zz is not a hexadecimal chunk size, so the body cannot be framed; the server answers 400 and
  // closes because it no longer knows where the next request starts.
  conn.send(request_bytes(port(), "POST", "/api/switch",
                          {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                          "zz\r\n{}\r\n0\r\n\r\n"));
  auto r = conn.read_response();
  EXPECT_EQ(r.status, 400);
  // 35 is the length of the fixed prefix; the test also requires some reason after it.
  EXPECT_EQ(r.body.substr(0, 35), "Failed to buffer the request body: ") << r.body;
  EXPECT_GT(r.body.size(), 35u);
  EXPECT_TRUE(conn.closed_by_server());
}

TEST_F(WebServer, RejectedBodiesLeaveTheConnectionUsable) {
  HttpConnection conn(port());
  // 3 MiB exceeds the body limit, yet neither answer is 413: the 415 is decided from the head, and
  // check-now keeps no body. The third request on the same connection succeeding shows both bodies
  // were skipped rather than parsed as new requests.
  const std::string big(3 * 1024 * 1024, 'x');
  conn.send(request_bytes(port(), "POST", "/api/switch", {{"Content-Type", "text/plain"}}, big));
  EXPECT_EQ(conn.read_response().status, 415);
  conn.send(request_bytes(port(), "POST", "/api/check-now", {}, big));
  EXPECT_EQ(conn.read_response().status, 200);
  conn.send(request_bytes(port(), "GET", "/api/nodes"));
  EXPECT_EQ(conn.read_response().status, 200);
}

TEST_F(WebServer, QueryRejectionIsPlainText400) {
  // days=abc fails number parsing; the query rejection is plain text and still carries the
  // cross-origin headers.
  auto r = http_request(port(), "GET", "/api/history?days=abc");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Failed to deserialize query string: invalid digit found in string");
  expect_cors(r);
}

TEST_F(WebServer, NoGatewayAnswerIsThe52ByteError) {
  // The fixture configures no gateway or SSH, so a well-formed switch gets this 503; other tests
  // use the same status as proof that a body reached the handler.
  auto r = post_json(port(), "/api/switch", R"({"node_id":"hk1"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.reason, "Service Unavailable");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), "52");
  EXPECT_EQ(r.body, R"({"error":"no gateway/ssh configured yet","ok":false})");
}

TEST_F(WebServer, CrossOriginBrowserRequestsAreRefused) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port());
  // Refused: a foreign Origin, the loopback address without the port, the null origin, cross-site
  // or same-site fetches, on other unsafe methods and unrouted paths too. Passing: the exact
  // origin with its scheme in any case, localhost once Host names it, an IPv6 literal, a portless
  // origin against a Host on port 80, same-origin or none, and no browser headers. The localhost
  // Origin is refused against the default Host, which matches self.
  struct Case {
    std::string_view method;
    std::string_view path;
    Headers headers;
    int status;
  } cases[] = {
      {"POST", "/api/check-now", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/check-now", {{"Origin", "http://127.0.0.1"}}, 403},
      {"POST", "/api/check-now", {{"Origin", "null"}}, 403},
      {"POST", "/api/check-now", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/api/check-now", {{"Sec-Fetch-Site", "same-site"}, {"Origin", self}}, 403},
      {"DELETE", "/api/settings", {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/app.js", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      // Same origin, user-initiated, and requests without the browser headers pass.
      {"POST", "/api/check-now", {{"Origin", self}}, 200},
      {"POST", "/api/check-now", {{"Origin", "HTTP://127.0.0.1:" + std::to_string(port())}}, 200},
      {"POST",
       "/api/check-now",
       {{"Origin", "http://localhost:" + std::to_string(port())},
        {"Host", "LocalHost:" + std::to_string(port())}},
       200},
      {"POST", "/api/check-now", {{"Origin", "http://localhost:" + std::to_string(port())}}, 403},
      {"POST",
       "/api/check-now",
       {{"Origin", "http://[::1]:" + std::to_string(port())},
        {"Host", "[::1]:" + std::to_string(port())}},
       200},
      {"POST", "/api/check-now", {{"Origin", "http://box"}, {"Host", "box:80"}}, 200},
      {"POST", "/api/check-now", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", self}}, 200},
      {"POST", "/api/check-now", {{"Sec-Fetch-Site", "none"}}, 200},
      {"POST", "/api/check-now", {}, 200},
      // Reads and the preflight are not refused.
      {"GET",
       "/api/status",
       {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       200},
      {"HEAD", "/api/status", {{"Origin", "http://evil.example"}}, 200},
      {"OPTIONS",
       "/api/switch",
       {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       200},
  };
  for (const auto& c : cases) {
    // The first header's value is added to the trace to tell cases on the same route apart.
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + " " +
                 (c.headers.empty() ? "" : c.headers[0].second));
    HttpConnection conn(port());
    conn.send(request_bytes(port(), c.method, c.path, c.headers));
    auto r = conn.read_response(c.method == "HEAD");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"cross-origin request refused","ok":false})");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      expect_cors(r);
    }
  }
  // The refusal comes before the body is read.
  auto refused =
      http_request(port(), "POST", "/api/settings",
                   {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(refused.status, 403);
}

TEST_F(WebServer, ABodyWhoseEndIsUnknownIsRefusedAndTheConnectionClosed) {
  // The body is a request of its own: it must never be answered.
  const std::string smuggled = "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n";
  // In every case the final coding is something other than chunked, so the body's end cannot be
  // known; the last case gives two separate Transfer-Encoding fields, read as one list.
  struct Case {
    std::string_view method;
    std::vector<std::string> codings;  // one Transfer-Encoding field each
  } cases[] = {
      {"POST", {"identity"}},        {"POST", {"gzip"}},
      {"POST", {"chunked, gzip"}},   {"GET", {"identity"}},
      {"POST", {"gzip", "deflate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.codings[0]);
    // The head is written by hand so the Transfer-Encoding lines appear exactly as given.
    std::string head = std::string(c.method) + " /api/check-now HTTP/1.1\r\nHost: x\r\n";
    for (const auto& coding : c.codings) head += "Transfer-Encoding: " + coding + "\r\n";
    HttpConnection conn(port());
    // The smuggled request follows the head directly; refusing and closing is what keeps it from
    // being parsed as the next request.
    conn.send(head + "\r\n" + smuggled);
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Failed to buffer the request body: bad Transfer-Encoding");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Connection"), "close");
    expect_cors(r);
    EXPECT_TRUE(conn.closed_by_server());
  }
  // With chunked as the last coding the body is read as chunks.
  HttpConnection chunked(port());
  // The zero chunk ends the POST body, then a real request follows in the same write; both are
  // answered, in order.
  chunked.send(
      "POST /api/check-now HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
      "0\r\n\r\n" +
      request_bytes(port(), "GET", "/api/nodes"));
  EXPECT_EQ(chunked.read_response().body, R"({"ok":true})");
  EXPECT_EQ(chunked.read_response().header("Content-Type"), "application/json");
}

TEST_F(WebServer, AbsoluteFormTargetsAreRoutedByTheirPath) {
  const std::string authority = "http://127.0.0.1:" + std::to_string(port());
  // The scheme is matched in any case and the authority ignored: routing uses the path alone, and
  // a target with no path, with or without a query, routes like /.
  struct Case {
    std::string method;
    std::string target;
    std::string_view content_type;
    std::string body_start;
  } cases[] = {
      {"GET", authority + "/api/status", "application/json", "{"},
      {"GET", "HTTPS://router.lan/api/nodes?x=1", "application/json", "{"},
      {"GET", authority + "/api/history?days=abc", "text/plain; charset=utf-8",
       "Failed to deserialize query string"},
      {"POST", authority + "/api/check-now", "application/json", R"({"ok":true})"},
      {"GET", authority + "/app.js", "text/javascript", ""},
      {"GET", authority, "text/html", "<!"},
      {"GET", authority + "?days=1", "text/html", "<!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = http_request(port(), c.method, c.target);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start);
  }
}

TEST_F(WebServer, BrowserRequestsMustNameTheDaemonAsTheLanDoes) {
  // Accepted Hosts here are IP literals, localhost, single-label names and names under lan,
  // home.arpa, internal, localdomain, local or home, with letter case and a trailing dot ignored.
  // A name that only contains such a label, an empty label before lan or a bracketed non-address
  // is refused, even when Origin and Sec-Fetch-Site agree with it.
  struct Case {
    std::string_view method;
    Headers headers;
    int status;
  } cases[] = {
      // The dashboard on its own address, on localhost and under LAN names.
      {"POST", {{"Host", "192.168.1.2:8088"}, {"Origin", "http://192.168.1.2:8088"}}, 200},
      {"POST",
       {{"Host", "localhost:8088"},
        {"Origin", "http://localhost:8088"},
        {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"POST", {{"Host", "router.lan:8088"}, {"Origin", "http://router.lan:8088"}}, 200},
      {"POST", {{"Host", "ROUTER.LAN:8088"}, {"Origin", "http://router.lan:8088"}}, 200},
      {"POST", {{"Host", "router.lan."}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", {{"Host", "nas.home.arpa"}, {"Origin", "http://nas.home.arpa"}}, 200},
      {"POST", {{"Host", "gw.internal"}, {"Origin", "http://gw.internal"}}, 200},
      {"POST", {{"Host", "pi.localdomain"}, {"Sec-Fetch-Site", "none"}}, 200},
      {"POST", {{"Host", "pi.local"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", {{"Host", "box.home"}, {"Origin", "http://box.home"}}, 200},
      {"POST", {{"Host", "box"}, {"Origin", "http://box"}}, 200},
      {"POST", {{"Host", "[fe80::1]:8088"}, {"Origin", "http://[fe80::1]:8088"}}, 200},
      {"POST",
       {{"Host", "10.0.0.2"}, {"Origin", "http://10.0.0.2"}, {"Origin", "http://10.0.0.2"}},
       200},
      // A page re-pointed at the daemon by DNS: its own name, a matching origin.
      {"POST",
       {{"Host", "evil.example:8088"},
        {"Origin", "http://evil.example:8088"},
        {"Sec-Fetch-Site", "same-origin"}},
       403},
      {"POST", {{"Host", "evil.example:8088"}, {"Origin", "http://evil.example:8088"}}, 403},
      {"DELETE", {{"Host", "evil.example"}, {"Sec-Fetch-Site", "none"}}, 403},
      {"POST", {{"Host", "lan.evil.example"}, {"Origin", "http://lan.evil.example"}}, 403},
      {"POST", {{"Host", "evil.local.example"}, {"Origin", "http://evil.local.example"}}, 403},
      {"POST", {{"Host", ".lan"}, {"Origin", "http://.lan"}}, 403},
      {"POST", {{"Host", "[evil]"}, {"Origin", "http://[evil]"}}, 403},
      // Every Origin counts: the daemon's own first does not cover a foreign one.
      {"POST",
       {{"Host", "10.0.0.2"}, {"Origin", "http://10.0.0.2"}, {"Origin", "http://evil.example"}},
       403},
      {"POST",
       {{"Host", "10.0.0.2"}, {"Origin", "http://evil.example"}, {"Origin", "http://10.0.0.2"}},
       403},
      // Without the browser headers, and for reads, the Host does not matter.
      {"POST", {{"Host", "evil.example:8088"}}, 200},
      {"GET",
       {{"Host", "evil.example:8088"},
        {"Origin", "http://evil.example:8088"},
        {"Sec-Fetch-Site", "same-origin"}},
       200},
  };
  for (const auto& c : cases) {
    std::string trace(c.method);
    // Every header goes into the trace, since many cases differ only after the first.
    for (const auto& [n, v] : c.headers) trace += " " + n + "=" + v;
    SCOPED_TRACE(trace);
    // Reads go to /api/nodes; writes go to /api/check-now, which answers 200 without needing a
    // body.
    const std::string_view path = c.method == "GET" ? "/api/nodes" : "/api/check-now";
    auto r = http_request(port(), c.method, path, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"cross-origin request refused","ok":false})");
    }
  }
}

TEST_F(WebServer, AnswerHeadsByteForByte) {
  const std::string cors =
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: *\r\nVary: " +
      std::string(VARY) + "\r\n";
  // Each head, status line through the blank line, is compared as one string, so field order
  // matters: Content-Type, then any Cache-Control, the cross-origin block, Content-Length, and
  // Connection last when present. HTTP/1.0 is answered in its own version with keep-alive echoed,
  // and a 413 closes the connection.
  struct Case {
    std::string request;
    bool head;
    std::string expected;  // "{n}" stands for the body's length
  } cases[] = {
      {request_bytes(port(), "GET", "/api/nodes"), false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + cors +
           "Content-Length: {n}\r\n\r\n"},
      {request_bytes(port(), "HEAD", "/app.js"), true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nCache-Control: no-cache\r\n" + cors +
           "Content-Length: " +
           std::to_string(std::filesystem::file_size(CORVANE_SOURCE_DIR "/web/app.js")) +
           "\r\n\r\n"},
      {"GET /api/nodes HTTP/1.0\r\n\r\n", false,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + cors +
           "Content-Length: {n}\r\n\r\n"},
      {"GET /api/nodes HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n" + cors +
           "Content-Length: {n}\r\nConnection: keep-alive\r\n\r\n"},
      {request_bytes(port(), "GET", "/api/nodes", {{"Connection", "close"}}), false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + cors +
           "Content-Length: {n}\r\nConnection: close\r\n\r\n"},
      {request_bytes(port(), "PUT", "/api/settings"), false,
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD,POST\r\n" + cors +
           "Content-Length: 0\r\n\r\n"},
      {request_bytes(port(), "OPTIONS", "/api/switch"), false,
       "HTTP/1.1 200 OK\r\nAllow: POST\r\nAccess-Control-Allow-Origin: *\r\n"
       "Access-Control-Allow-Methods: *\r\nAccess-Control-Allow-Headers: *\r\nVary: " +
           std::string(VARY) + "\r\nContent-Length: 0\r\n\r\n"},
      {request_bytes(port(), "POST", "/api/switch", {{"Content-Type", "application/json"}},
                     R"({"node_id":"a"})"),
       false,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n" + cors +
           "Content-Length: 52\r\n\r\n"},
      {request_bytes(port(), "POST", "/api/switch", {{"Content-Type", "application/json"}},
                     padded_switch_body(TWO_MIB + 1)),
       false,
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n" + cors +
           "Content-Length: {n}\r\nConnection: close\r\n\r\n"},
      // The server's own refusals of what it cannot read: no cross-origin
      // headers, and Connection before Content-Length.
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", false,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {request_bytes(port(), "GET", "/", {{"X-Pad", std::string(17 * 1024, 'p')}}), false,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    HttpConnection conn(port());
    conn.send(c.request);
    auto r = conn.read_response(c.head);
    std::string expected = c.expected;
    // Puts the length actually read in place of {n}; a body of 143 bytes turns Content-Length: {n}
    // into Content-Length: 143. Heads without the marker are compared unchanged.
    if (auto n = expected.find("{n}"); n != std::string::npos)
      expected.replace(n, 3, std::to_string(r.body.size()));
    EXPECT_EQ(r.head, expected);
  }
}

TEST_F(WebServer, KeepAlivePipeliningAndClose) {
  HttpConnection conn(port());
  // Three requests in one write must come back in order as three answers.
  conn.send(request_bytes(port(), "GET", "/api/nodes") + request_bytes(port(), "GET", "/app.js") +
            request_bytes(port(), "POST", "/api/check-now"));
  EXPECT_EQ(conn.read_response().header("Content-Type"), "application/json");
  EXPECT_EQ(conn.read_response().header("Content-Type"), "text/javascript");
  auto third = conn.read_response();
  EXPECT_EQ(third.body, R"({"ok":true})");
  // HTTP/1.1 stays open by default, so a kept-alive answer needs no Connection field.
  EXPECT_FALSE(third.header("Connection"));

  // Asking to close: the answer says so and the server ends the connection after it.
  conn.send(request_bytes(port(), "GET", "/", {{"Connection", "close"}}));
  auto last = conn.read_response();
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_TRUE(conn.closed_by_server());

  HttpConnection old(port());
  // HTTP/1.0 without keep-alive is answered in its own version and then closed.
  old.send("GET /api/nodes HTTP/1.0\r\n\r\n");
  auto r = old.read_response();
  EXPECT_EQ(r.head.substr(0, 9), "HTTP/1.0 ");
  EXPECT_TRUE(old.closed_by_server());
}

TEST_F(WebServer, ExpectContinueGetsAnInterimAnswer) {
  HttpConnection conn(port());
  // Only the head goes out, announcing two bytes and asking to continue.
  conn.send(
      "POST /api/switch HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 arrives before any body is sent; only then does the client write the two
  // bytes.
  auto interim = conn.read_response();
  EXPECT_EQ(interim.status, 100);
  conn.send("{}");
  // {} lacks node_id, so the 422 shows the body sent after the interim answer was read and parsed.
  EXPECT_EQ(conn.read_response().status, 422);
}

TEST_F(WebServer, MalformedRequestsAre400ThenClosed) {
  // A bad request line, a header line without a colon, a non-numeric length and a control byte in
  // the target: each is 400 followed by a close, since the stream's framing is lost.
  for (std::string_view bytes : {std::string_view("GARBAGE\r\n\r\n"),
                                 std::string_view("GET / HTTP/1.1\r\nNo colon here\r\n\r\n"),
                                 std::string_view("GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"),
                                 std::string_view("GET /\x01 HTTP/1.1\r\n\r\n")}) {
    SCOPED_TRACE(bytes);
    HttpConnection conn(port());
    conn.send(bytes);
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(conn.closed_by_server());
  }
  // An HTTP/2 connection preface is not HTTP/1.x; any status from 400 up is accepted, but the
  // connection must close.
  HttpConnection h2(port());
  h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_GE(h2.read_response().status, 400);
  EXPECT_TRUE(h2.closed_by_server());
}

TEST_F(WebServer, RequestHeadIsLimitedTo16KiB) {
  // A GET whose single padding field holds value_size bytes, on top of the rest of the head.
  auto with_header = [&](std::size_t value_size) {
    return request_bytes(port(), "GET", "/api/nodes", {{"X-Pad", std::string(value_size, 'p')}});
  };
  HttpConnection fits(port());
  // 15 KiB of padding leaves room for the rest of the head under 16 KiB.
  fits.send(with_header(15 * 1024));
  EXPECT_EQ(fits.read_response().status, 200);

  HttpConnection big(port());
  // 17 KiB passes the bound whatever else the head holds.
  big.send(with_header(17 * 1024));
  EXPECT_EQ(big.read_response().status, 431);
  EXPECT_TRUE(big.closed_by_server());
}

// Beast holds a chunk-size line and the trailer section whole before it
// parses them: each is read within the head's 16 KiB, counted with the line
// end of the chunk before it, and past that the request is refused as an
// unreadable head is, whatever the route, and its connection closed.
TEST_F(WebServer, ChunkLinesAndTrailersAreBoundedLikeTheHead) {
  // The same 16384-byte bound the request head has.
  constexpr std::size_t BOUND = 16 * 1024;
  // A chunk-size line of one byte with an extension: `size` bytes with its CRLF.
  auto line = [](std::size_t size) {
    // 4 bytes of 1;a=, size - 6 letters b, then CRLF: line(16384) is 16384 bytes and announces one
    // byte of data.
    std::string l = "1;a=";
    return l + std::string(size - l.size() - 2, 'b') + "\r\n";
  };
  // The last chunk's line and the trailer section: `size` bytes with the final CRLF.
  auto trailers = [](std::size_t size) {
    // 8 bytes of the last chunk's line and X-T: , size - 12 letters t, then two CRLFs:
    // trailers(16384) is 16384 bytes.
    std::string t = "0\r\nX-T: ";
    return t + std::string(size - t.size() - 4, 't') + "\r\n\r\n";
  };
  // A complete chunk carrying x; the CRLF after its data counts toward the next line, which is why
  // later cases use BOUND - 2.
  const std::string chunk = "1\r\nx\r\n";
  const std::string end = "x\r\n0\r\n\r\n";  // the line's byte of data, then the last chunk
  const Headers json = {{"Content-Type", "application/json"}};
  // Each pair puts one input exactly at the bound and one byte past it: a chunk line past it is
  // 400, trailers past it 431. The last case splits {"node_id":"n1"} into chunks of 6 and hex A
  // bytes with two trailer fields; its 503 shows it was reassembled and handed on.
  struct Case {
    std::string name;
    std::string_view path;
    std::string body;
    int status;
  } cases[] = {
      {"first chunk line at the bound", "/api/check-now", line(BOUND) + end, 200},
      {"first chunk line past it", "/api/check-now", line(BOUND + 1) + end, 400},
      {"later chunk line at the bound", "/api/check-now", chunk + line(BOUND - 2) + end, 200},
      {"later chunk line past it", "/api/check-now", chunk + line(BOUND - 1) + end, 400},
      {"trailers at the bound", "/api/check-now", trailers(BOUND), 200},
      {"trailers past it", "/api/check-now", trailers(BOUND + 1), 431},
      {"trailers after a chunk at the bound", "/api/check-now", chunk + trailers(BOUND - 2), 200},
      {"trailers after a chunk past it", "/api/check-now", chunk + trailers(BOUND - 1), 431},
      // A kept body: its own refusal text is not given, and nothing reaches the handler.
      {"kept body, chunk line past it", "/api/switch", line(BOUND + 1) + end, 400},
      {"kept body, trailers past it", "/api/switch", "2\r\n{}\r\n" + trailers(BOUND + 1), 431},
      {"kept body, small trailer", "/api/switch",
       "6\r\n{\"node\r\nA\r\n_id\":\"n1\"}\r\n0\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the switch route gets a JSON Content-Type, since it is the one that reads its body.
    Headers headers = {{"Transfer-Encoding", "chunked"}};
    if (c.path == "/api/switch") headers.insert(headers.end(), json.begin(), json.end());
    HttpConnection conn(port());
    conn.send(request_bytes(port(), "POST", c.path, headers, c.body));
    auto r = conn.read_response();
    EXPECT_EQ(r.status, c.status);
    // Refusals are the server's own bare heads: no cross-origin headers and no body.
    if (c.status == 400 || c.status == 431) {
      EXPECT_EQ(r.head, c.status == 400 ? "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
                                          "Content-Length: 0\r\n\r\n"
                                        : "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                          "Connection: close\r\nContent-Length: 0\r\n\r\n");
      EXPECT_TRUE(conn.closed_by_server());
      continue;
    }
    // Read whole: the handler's own answer.
    EXPECT_EQ(r.body, c.status == 200 ? R"({"ok":true})"
                                      : R"({"error":"no gateway/ssh configured yet","ok":false})");
    // The connection goes on with the next request.
    conn.send(request_bytes(port(), "GET", "/api/nodes"));
    EXPECT_EQ(conn.read_response().status, 200);
  }
}

TEST(WebServerLimits, SlowHeadsAndIdleConnectionsAreClosed) {
  test::TempDir dir;
  ServerLimits limits;
  // A head left unfinished is closed after 200 ms; after an answer, or before any request, the
  // connection is closed after 300 ms of silence.
  limits.read_timeout = std::chrono::milliseconds(200);
  limits.idle_timeout = std::chrono::milliseconds(300);
  test::TestServer server(open_db(dir.file("l.db")), Settings{}, limits);

  HttpConnection slow(server.port());
  // The head lacks its final blank line, so it never completes.
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(slow.closed_by_server());

  HttpConnection idle(server.port());
  idle.send(request_bytes(server.port(), "GET", "/api/nodes"));
  EXPECT_EQ(idle.read_response().status, 200);
  EXPECT_TRUE(idle.closed_by_server());

  HttpConnection silent(server.port());
  // Connected but nothing ever sent: the connection is still closed.
  EXPECT_TRUE(silent.closed_by_server());
}

// Whether each socket of this process whose own end is on `port` is
// close-on-exec. Read from /proc alone, without touching the descriptors,
// which the server may be closing meanwhile.
std::vector<bool> close_on_exec_of_sockets_on(std::uint16_t port) {
  std::set<std::string> inodes;  // of the TCP sockets bound to `port`
  // Both the IPv4 and IPv6 tables, so the sockets are found whichever family the server uses.
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The ten leading columns in order; local is hex address:hex port and inode is the tenth.
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      // The port after the colon is hex, e.g. 1F90 is 8080. Only the local side is matched, so the
      // test's own client sockets, whose local port differs, are left out.
      if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::vector<bool> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Only descriptors whose link reads socket:[inode] are sockets; a descriptor gone meanwhile
    // fails read_symlink and is skipped.
    if (ec || !target.starts_with("socket:[")) continue;
    // Drops the 8 characters socket:[ and the closing bracket, leaving the inode as the tables
    // list it.
    if (!inodes.contains(target.substr(8, target.size() - 9))) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    // Skips key and value pairs up to the flags entry.
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:") continue;  // closed meanwhile
    // flags is printed in octal; O_CLOEXEC is tested as one bit of it.
    out.push_back((std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0);
  }
  return out;
}

TEST_F(WebServer, ListenerAndAcceptedSocketsAreCloseOnExec) {
  // Both connections are answered first, so the server has accepted them before /proc is read.
  HttpConnection first(port());
  HttpConnection second(port());
  for (HttpConnection* c : {&first, &second}) {
    c->send(request_bytes(port(), "GET", "/api/nodes"));
    EXPECT_EQ(c->read_response().status, 200);
  }
  auto flags = close_on_exec_of_sockets_on(port());
  EXPECT_EQ(flags.size(), 3u);  // the listener and the two accepted connections
  for (bool cloexec : flags) EXPECT_TRUE(cloexec);
}

// The listening socket of this process on `port`, or -1.
int listener_on(std::uint16_t port) {
  // Tries every open descriptor; getsockname fails on those that are not sockets, so they are
  // passed over.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in a{};
    socklen_t n = sizeof a;
    int listening = 0;
    socklen_t len = sizeof listening;
    // Only IPv4 addresses are compared; SO_ACCEPTCONN tells the listener apart from accepted
    // sockets that share its local port.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) {
      return fd;
    }
  }
  return -1;
}

// A listener shut down under the server fails every accept ("Invalid
// argument"): the loop goes on, logging about one ERROR a second.
TEST_F(WebServer, APersistentAcceptErrorIsLoggedAboutOnceASecond) {
  // Captures lines at error level only.
  LogCapture log("error");
  const int fd = listener_on(port());
  ASSERT_GE(fd, 0);
  // Shutting down the listener's read side leaves the descriptor open but makes every later accept
  // fail.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  // 3.5 s at about one error a second gives three or four lines; bounds of 2 and 6 leave room for
  // scheduling while still catching a loop that spins or one that stays silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const std::size_t errors = log.count("ERROR corvane: accept error: Invalid argument");
  EXPECT_GE(errors, 2u) << log.text();
  EXPECT_LE(errors, 6u) << log.text();
}

TEST(WebServerLimits, AtTheCapTheOldestConnectionWithoutARequestMakesRoom) {
  test::TempDir dir;
  ServerLimits limits;
  // Three connections fill the cap: busy, idle and slow.
  limits.max_connections = 3;
  test::TestServer server(open_db(dir.file("c.db")), Settings{}, limits);
  const auto port = server.port();
  // Debug capture lets the test see when the switch request has started.
  LogCapture log("debug");

  // The oldest connection has a request in progress: a manual switch that
  // waits for the switch lock, which the test holds.
  AsyncMutex::Guard held;
  // Nothing else holds the lock yet, so try_lock takes it at once; held keeps it until release.
  ASSERT_TRUE(server.state().switch_lock->try_lock(held));
  HttpConnection busy(port);
  busy.send(request_bytes(port, "POST", "/api/switch", {{"Content-Type", "application/json"}},
                          R"({"node_id":"n1"})"));
  // Waiting for the start line makes sure busy's request is in progress before the other
  // connections open.
  ASSERT_TRUE(
      log.wait_for({"started processing request", "uri=/api/switch"}, std::chrono::seconds(5)));
  // Connected, no request yet. (A kept-alive connection counts as busy
  // until the server is back from writing its answer, which a test cannot see.)
  HttpConnection idle(port, std::chrono::seconds(5));
  HttpConnection slow(port, std::chrono::seconds(5));
  // A head still unfinished counts as no request in progress.
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");

  // Each new client past the cap is served, and the oldest connection
  // without a request in progress is closed for it.
  HttpConnection fresh(port, std::chrono::seconds(5));
  fresh.send(request_bytes(port, "GET", "/api/status"));
  EXPECT_EQ(fresh.read_response().status, 200);
  // idle, the oldest connection without a request in progress, is the one closed.
  EXPECT_TRUE(idle.closed_by_server());

  HttpConnection second(port, std::chrono::seconds(5));
  second.send(request_bytes(port, "GET", "/api/status"));
  EXPECT_EQ(second.read_response().status, 200);
  // Then slow, the next oldest; busy survives both.
  EXPECT_TRUE(slow.closed_by_server());

  held.release();
  // With the lock released the switch proceeds and fails for lack of a gateway.
  EXPECT_EQ(busy.read_response().status, 503);
  // fresh is still open, so the cap made room by closing idle and slow, not by refusing newcomers.
  fresh.send(request_bytes(port, "GET", "/api/nodes"));
  EXPECT_EQ(fresh.read_response().status, 200);
}

// The bound on bodies held at once, lowered to three bodies' worth.
TEST(WebServerLimits, BodiesHeldAtOnceAreBoundedAcrossConnections) {
  // 1000-byte bodies against a 3000-byte bound.
  constexpr std::size_t BODY = 1000;
  test::TempDir dir;
  ServerLimits limits;
  limits.bodies_held = 3 * BODY;
  test::TestServer server(open_db(dir.file("b.db")), Settings{}, limits);
  const auto port = server.port();
  // A JSON object of `size` bytes without the payload's field.
  const auto padded = [](std::size_t size) {
    // The 8-byte prefix, size - 10 letters a, then the 2-byte close: padded(1000) holds 990
    // letters.
    return R"({"pad":")" + std::string(size - 10, 'a') + R"("})";
  };
  const std::string body = padded(BODY);
  ASSERT_EQ(body.size(), BODY);
  const Headers json = {{"Content-Type", "application/json"}};
  const std::string request = request_bytes(port, "POST", "/api/switch", json, body);
  // The body read and handed to the payload's reader.
  const auto expect_read = [](const test::HttpResponse& r) {
    // 422 because the body lacks node_id, which shows it was read and parsed.
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body.substr(0, 58), "Failed to deserialize the JSON body into the target type: ")
        << r.body;
  };
  // The over-bound refusal: 503 with a fixed text, and a close since its body is left unread.
  const auto expect_refused = [](HttpConnection& conn) {
    auto r = conn.read_response();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "too many request bodies held at once; try again later");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.closed_by_server());
  };

  // Three slow senders, each short of its body's last byte, hold their
  // declared length from the head on.
  std::vector<std::unique_ptr<HttpConnection>> held;
  // Each sends all but the last byte; the full Content-Length is counted from the head, so three
  // give 3000.
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<HttpConnection>(port));
    held.back()->send(std::string_view(request).substr(0, request.size() - 1));
  }
  // Polled until all three heads have been read and counted.
  ASSERT_TRUE(test::wait_until([&] { return server.bodies_held() == 3 * BODY; }))
      << server.bodies_held();

  // A fourth body, sent whole, would pass the bound.
  HttpConnection over(port);
  // 3000 held plus 1000 would pass the 3000 bound, so this one is refused.
  over.send(request);
  expect_refused(over);
  // Requests that keep no body still pass: none, one read past and
  // dropped, one refused for its type before it is read.
  EXPECT_EQ(http_request(port, "GET", "/api/nodes").status, 200);
  EXPECT_EQ(http_request(port, "POST", "/api/check-now", {}, std::string(5 * BODY, 'x')).status,
            200);
  EXPECT_EQ(
      http_request(port, "POST", "/api/switch", {{"Content-Type", "text/plain"}}, body).status,
      415);

  // A held body that ends is given back once answered; room for a new one.
  held[0]->send(request.substr(request.size() - 1));
  expect_read(held[0]->read_response());
  EXPECT_EQ(server.bodies_held(), 2 * BODY);
  {
    // 2000 plus 1000 reaches the bound exactly and is allowed; leaving the scope closes the
    // connection.
    HttpConnection again(port);
    again.send(request);
    expect_read(again.read_response());
  }
  // A client gone mid-body gives its share back too.
  held[1].reset();
  ASSERT_TRUE(test::wait_until([&] { return server.bodies_held() == BODY; }))
      << server.bodies_held();

  // A chunked body's share grows as its chunks arrive: one that fits the
  // room left is read, one that outgrows it is refused.
  Headers chunked = json;
  chunked.emplace_back("Transfer-Encoding", "chunked");
  // Splits padded(size) into size / 2 and the rest: 2000 becomes two chunks of hex 3e8; with no
  // length declared, the share grows chunk by chunk.
  const auto in_two_chunks = [&](std::size_t size) {
    const std::string whole = padded(size);
    const std::size_t half = size / 2;
    return request_bytes(port, "POST", "/api/switch", chunked,
                         fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", half,
                                     whole.substr(0, half), size - half, whole.substr(half)));
  };
  {
    HttpConnection fits(port);
    // 1000 held plus 2000 comes to 3000, within the bound.
    fits.send(in_two_chunks(2 * BODY));
    expect_read(fits.read_response());
  }
  HttpConnection outgrows(port);
  // The second chunk of 1001 takes the total to 3001, so the body is refused partway.
  outgrows.send(in_two_chunks(2 * BODY + 1));
  expect_refused(outgrows);
  // Only held[2] is counted: the refused chunked body's share went back with it.
  EXPECT_EQ(server.bodies_held(), BODY);

  // The last held body completes and the count returns to zero.
  held[2]->send(request.substr(request.size() - 1));
  expect_read(held[2]->read_response());
  EXPECT_EQ(server.bodies_held(), 0u);
}

TEST_F(WebServer, RequestLogUnderDefaultFilterHoldsOnlyFailures) {
  LogCapture log(DEFAULT_LOG_FILTER);
  EXPECT_EQ(http_request(port(), "GET", "/api/nodes").status, 200);
  EXPECT_EQ(post_json(port(), "/api/switch", "{}").status, 422);
  // Neither a 200 nor a client error such as 422 is logged under the default filter; a 5xx is, as
  // one ERROR line with its status and latency.
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(post_json(port(), "/api/switch", R"({"node_id":"a"})").status, 503);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR http::request: response failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("classification=Status code: 503 Service Unavailable"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" ms"), std::string::npos);
}

TEST_F(WebServer, RequestLogAtDebug) {
  LogCapture log("debug");
  EXPECT_EQ(http_request(port(), "GET", "/api/nodes?x=1").status, 200);
  // Waits for the finish line, which may come after the answer is read.
  ASSERT_TRUE(log.wait_for({"finished processing request"}, std::chrono::seconds(5)));
  auto lines = log.lines();
  // One start and one finish line for the request; the uri keeps its query string.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG http::request: started processing request"), std::string::npos);
  EXPECT_NE(lines[0].find("method=GET"), std::string::npos);
  EXPECT_NE(lines[0].find("uri=/api/nodes?x=1"), std::string::npos);
  EXPECT_NE(lines[0].find("version=HTTP/1.1"), std::string::npos);
  EXPECT_NE(lines[1].find("status=200"), std::string::npos);
  EXPECT_NE(lines[1].find("latency="), std::string::npos);
}

TEST_F(WebServer, RejectionsAreLoggedAtTraceOnly) {
  LogCapture log("trace");
  EXPECT_EQ(post_json(port(), "/api/switch", "{}").status, 422);
  // The rejection line appears at trace level and names the status and the rejection type.
  ASSERT_TRUE(
      log.wait_for({"TRACE http::rejection: rejecting request", "status=422", "rejection_type="},
                   std::chrono::seconds(5)));
}

// The stop ends the serve task at once, busy connection or not: the open
// connections are left to the runtime, which the daemon stops right after.
TEST_F(WebServer, TheStopClosesTheListenerAtOnceAndLeavesOpenConnectionsToTheRuntime) {
  LogCapture log("debug");
  // A connection kept alive after a finished answer.
  HttpConnection idle(port());
  idle.send(request_bytes(port(), "GET", "/api/nodes"));
  EXPECT_EQ(idle.read_response().status, 200);

  // A manual switch waits for the switch lock, which the test holds.
  AsyncMutex::Guard held;
  ASSERT_TRUE(server->state().switch_lock->try_lock(held));
  HttpConnection busy(port());
  busy.send(request_bytes(port(), "POST", "/api/switch", {{"Content-Type", "application/json"}},
                          R"({"node_id":"n1"})"));
  ASSERT_TRUE(
      log.wait_for({"started processing request", "uri=/api/switch"}, std::chrono::seconds(5)));

  // stop and wait_stopped complete while busy's handler still waits for the lock, so the serve
  // task does not wait for connections.
  server->stop();
  EXPECT_TRUE(server->wait_stopped(std::chrono::seconds(5)));
  // The listener is closed: new connections are refused.
  EXPECT_TRUE(test::connection_refused(port()));

  held.release();
  // The busy connection still gets its answer after the stop, 503 as no gateway is configured.
  EXPECT_EQ(busy.read_response().status, 503);
  // The idle kept-alive connection is still served after the stop.
  idle.send(request_bytes(port(), "GET", "/api/nodes"));
  EXPECT_EQ(idle.read_response().status, 200);
}

}  // namespace
}  // namespace corvane::web
