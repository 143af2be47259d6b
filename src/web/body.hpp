#pragma once
// Answers as plain data (no HTTP library), and the readers of JSON request
// bodies and query strings with the framework's rejections.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::web {

// One HTTP answer: status, headers in wire order and a body that is either
// owned or refers to data living as long as the program.
struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::string, std::string_view> body;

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

// True for a readable media type application/json or application/*+json,
// parameters allowed; false when the header is absent.
bool is_json_content_type(std::optional<std::string_view> value);

// The framework's rejections (plain text, logged at TRACE).
Reply reject_json_content_type();                       // 415
Reply reject_body_too_large();                          // 413
Reply reject_body_unreadable(std::string_view detail);  // 400

struct SwitchPayload {
  std::string node_id;
};

struct TestNodePayload {
  std::string node_id;
};

struct AutoPayload {
  bool auto_switch_enabled = false;
  std::vector<std::string> candidate_nodes;
};

// The fifteen settings of a full save; optionals hold "no value".
struct SettingsPayload {
  std::uint64_t check_interval_min = 0;
  std::uint32_t fail_threshold = 0;
  std::uint64_t cooldown_min = 0;
  std::uint16_t ssh_port = 0;
  std::optional<std::string> ssh_user;
  std::string ssh_auth_mode;
  std::optional<std::string> ssh_password;
  std::string ssh_key_path;
  std::string gateway_override;
  std::string gen204_url;
  std::vector<std::string> candidate_nodes;
  bool auto_switch_enabled = false;
  std::string push_url;
  std::uint64_t push_interval_min = 0;
  std::optional<std::string> listen_addr;
};

// Read a JSON body into the payload: nothing on success, else the 400
// (malformed JSON) or 422 (wrong shape) rejection.
std::optional<Reply> read_json(std::string_view body, SwitchPayload& out);
std::optional<Reply> read_json(std::string_view body, TestNodePayload& out);
std::optional<Reply> read_json(std::string_view body, AutoPayload& out);
std::optional<Reply> read_json(std::string_view body, SettingsPayload& out);

struct HistoryQuery {
  std::optional<std::int64_t> days;
};

// Reads the query string (without "?"): nothing on success, else the 400
// rejection.
std::optional<Reply> read_query(std::string_view query, HistoryQuery& out);

}  // namespace corvane::web
