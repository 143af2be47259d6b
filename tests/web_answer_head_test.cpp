/*
 * Checks write_head against a table of replies that each spell out the whole head, byte for byte.
 * The cases cover three things. First, how a Vary the reply already has is merged with the
 * cross-origin one. Second, where the cross-origin headers for each layer go. Third, when
 * Content-Length and Connection are written for each HTTP version and keep-alive choice. Every
 * case reuses one output string, so the results also show that write_head replaces the string's
 * earlier content rather than adding to it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/answer_head.hpp"

namespace corvane::web {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Every layer except CrossOrigin::None adds this text to Vary. It goes after the reply's own Vary
// value, joined by ", ", or into a Vary header of its own when the reply has none.
constexpr const char* VARY =
    "origin, access-control-request-method, access-control-request-headers";

// Heads no route answers today: a reply with a Vary of its own, statuses
// without a body, and values with blanks around them.
TEST(AnswerHead, WriterTable) {
  // The two headers the Answer layer adds after the reply's own headers. The Preflight layer
  // writes Allow-Methods and Allow-Headers in place of Expose-Headers.
  const std::string answer_cors =
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: *\r\n";
  // Builds a Reply from its three parts; the body defaults to empty, so those cases expect
  // "Content-Length: 0" unless the status has no body.
  auto reply = [](unsigned status, Headers headers, std::string body = {}) {
    Reply r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
  };
  // version is 10 or 11 for HTTP/1.0 or 1.1. keep_alive decides Connection: 1.1 writes "close"
  // only when it is false, and 1.0 writes "keep-alive" only when it is true. A Connection header
  // the reply already has is not written twice.
  struct Case {
    Reply reply;
    unsigned version;
    bool keep_alive;
    CrossOrigin layer;
    std::string expected;
  } cases[] = {
      {reply(200, {{"Vary", "accept-encoding"}, {"Content-Type", "text/plain"}}, "hi"), 11, true,
       CrossOrigin::Answer,
       "HTTP/1.1 200 OK\r\nVary: accept-encoding, " + std::string(VARY) +
           "\r\nContent-Type: text/plain\r\n" + answer_cors + "Content-Length: 2\r\n\r\n"},
      {reply(200, {{"vary", "cookie"}}), 11, true, CrossOrigin::Preflight,
       "HTTP/1.1 200 OK\r\nvary: cookie, " + std::string(VARY) +
           "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: *\r\n"
           "Access-Control-Allow-Headers: *\r\nContent-Length: 0\r\n\r\n"},
      {reply(204, {{"X-A", " \tpadded\t "}}), 11, false, CrossOrigin::Answer,
       "HTTP/1.1 204 No Content\r\nX-A: padded\r\n" + answer_cors + "Vary: " + std::string(VARY) +
           "\r\nConnection: close\r\n\r\n"},
      {reply(304, {}), 10, true, CrossOrigin::None,
       "HTTP/1.0 304 Not Modified\r\nConnection: keep-alive\r\n\r\n"},
      {reply(200, {}, "abc"), 10, false, CrossOrigin::None,
       "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n"},
      {reply(400, {{"Connection", "close"}}), 11, false, CrossOrigin::None,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  // Starts with text in it so that a write_head that appended would fail every comparison.
  std::string out = "left from the last answer";
  for (const auto& c : cases) {
    // Labels failures with the status line, the text up to the first CR.
    SCOPED_TRACE(c.expected.substr(0, c.expected.find('\r')));
    write_head(out, c.reply, c.version, c.keep_alive, c.layer);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace corvane::web
