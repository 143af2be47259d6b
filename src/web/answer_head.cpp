/*
 * Writes an HTTP/1.x response head as text into a caller-supplied string. The order is: the status
 * line with the library's reason phrase, the reply's headers, the cross-origin block for the
 * chosen layer, Content-Length, an optional Connection header, and the closing blank line. The
 * cross-origin Vary names are added exactly once, either joined to the reply's first Vary header
 * or as a header of their own.
 */
#include "web/answer_head.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <iterator>
#include <string_view>

#include "text.hpp"

namespace corvane::web {

namespace {

constexpr std::string_view VARY =
    "origin, access-control-request-method, access-control-request-headers";
constexpr std::string_view ANSWER_HEADERS =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: *\r\n";
constexpr std::string_view PREFLIGHT_HEADERS =
    "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: *\r\n"
    "Access-Control-Allow-Headers: *\r\n";

// Header values as the HTTP library stores them: blanks and tabs trimmed.
std::string_view trim_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

void write_head(std::string& out, const Reply& reply, unsigned version, bool keep_alive,
                CrossOrigin layer) {
  namespace http = boost::beast::http;
  out.clear();
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  // The version is major*10+minor, so 11 prints "HTTP/1.1".
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} {}\r\n", version / 10, version % 10,
                 reply.status, std::string_view(reason.data(), reason.size()));
  // Starting true with no layer means no Vary is ever extended or added.
  bool vary_done = layer == CrossOrigin::None;
  bool names_connection = false;
  for (const auto& [name, value] : reply.headers) {
    out += name;
    out += ": ";
    out += trim_value(value);
    // Only the first Vary header gets the names; later duplicates are left as they are.
    if (!vary_done && ascii_iequals(name, "Vary")) {
      out += ", ";
      out += VARY;
      vary_done = true;
    }
    names_connection = names_connection || ascii_iequals(name, "Connection");
    out += "\r\n";
  }
  if (layer != CrossOrigin::None) {
    out += layer == CrossOrigin::Preflight ? PREFLIGHT_HEADERS : ANSWER_HEADERS;
    if (!vary_done) {
      out += "Vary: ";
      out += VARY;
      out += "\r\n";
    }
  }
  const unsigned s = reply.status;
  // Statuses 1xx, 204 and 304 carry no body, so they get no Content-Length; any other status
  // states the body size, 0 when empty.
  if (!(s / 100 == 1 || s == 204 || s == 304))
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", reply.body_view().size());
  if (!names_connection) {
    // HTTP/1.1 defaults to a persistent connection and 1.0 to closing one, so only a departure
    // from the default is written.
    if (version == 11 && !keep_alive) out += "Connection: close\r\n";
    if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

}  // namespace corvane::web
