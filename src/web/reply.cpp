/*
 * Builds Reply values and the server's standard rejections. Each constructor goes through
 * typed_reply, which sets the status, a single Content-Type header and the body. rejection also
 * logs a TRACE event before making a plain-text reply. Reply's accessors read the body in
 * whichever form it is held and look up headers by name.
 */
#include "web/reply.hpp"

#include "log.hpp"
#include "text.hpp"

namespace corvane::web {

namespace {
constexpr std::string_view REJECTION_TARGET = "http::rejection";

template <class Body>
Reply typed_reply(unsigned status, const char* type, Body body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", type);
  r.body = std::move(body);
  return r;
}
}  // namespace

// The view lives as long as the Reply holds its body: an owned or shared string, or data the
// string_view refers to.
std::string_view Reply::body_view() const {
  if (const auto* s = std::get_if<std::string>(&body)) return *s;
  if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&body)) return **shared;
  // Only the string_view alternative is left here, so std::get cannot throw.
  return std::get<std::string_view>(body);
}

std::optional<std::string_view> Reply::header(std::string_view name) const {
  // Headers are kept in wire order, so a repeated header yields its first value.
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

Reply plain_reply(unsigned status, std::string text) {
  return typed_reply(status, PLAIN_TEXT, std::move(text));
}

Reply json_reply(unsigned status, std::string body) {
  return typed_reply(status, JSON_TYPE, std::move(body));
}

Reply json_reply(unsigned status, std::shared_ptr<const std::string> body) {
  return typed_reply(status, JSON_TYPE, std::move(body));
}

Reply rejection(unsigned status, std::string text, std::string_view kind) {
  // The log event copies `text` before it is moved into the body below; swapping the two steps
  // would log an emptied text.
  log_event(REJECTION_TARGET, Level::Trace, "rejecting request",
            {{"status", std::to_string(status)},
             {"body_text", text},
             {"rejection_type", std::string(kind)}});
  return plain_reply(status, std::move(text));
}

Reply reject_json_content_type() {
  return rejection(415, "Expected request with `Content-Type: application/json`",
                   "json_content_type");
}

Reply reject_body_too_large() {
  return rejection(413, "Failed to buffer the request body: length limit exceeded",
                   "body_length_limit");
}

Reply reject_body_unreadable(std::string_view detail) {
  return rejection(400, "Failed to buffer the request body: " + std::string(detail),
                   "body_unreadable");
}

Reply reject_bodies_held() {
  return rejection(503, "too many request bodies held at once; try again later",
                   "bodies_held_limit");
}

}  // namespace corvane::web
