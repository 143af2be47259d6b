#pragma once
// Answers as plain data (no HTTP library), and the server's standard
// rejections of a request it cannot hand to a handler.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::web {

// One HTTP answer: status, headers in wire order and a body that is owned,
// shared with other answers (a kept answer, sent to many clients at once
// without a copy each), or refers to data living as long as the program.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::string, std::string_view, std::shared_ptr<const std::string>> body;

  std::string_view body_view() const;
  // The first header of that name (ASCII case ignored), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

inline constexpr std::size_t BODY_LIMIT = 2 * 1024 * 1024;
inline constexpr const char* PLAIN_TEXT = "text/plain; charset=utf-8";
inline constexpr const char* JSON_TYPE = "application/json";
// Target of the request-logging events (outside the program's own target).
inline constexpr std::string_view HTTP_LOG_TARGET = "http::request";

Reply plain_reply(unsigned status, std::string text);
Reply json_reply(unsigned status, std::string body);
Reply json_reply(unsigned status, std::shared_ptr<const std::string> body);

// A plain-text rejection, logged at TRACE with its `kind`; every rejection
// of the server and of the body and query readers is made here.
Reply rejection(unsigned status, std::string text, std::string_view kind);

// The server's standard rejections (plain text, logged at TRACE).
Reply reject_json_content_type();                       // 415
Reply reject_body_too_large();                          // 413
Reply reject_body_unreadable(std::string_view detail);  // 400
Reply reject_bodies_held();                             // 503

}  // namespace corvane::web
