#include "web/request_log.hpp"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <string>

#include "log.hpp"
#include "web/reply.hpp"

namespace corvane::web {

namespace {

std::string version_text(unsigned v) {
  // The version is major*10+minor: 11 gives "HTTP/1.1" and 20 gives "HTTP/2.0".
  return fmt::format("HTTP/{}.{}", v / 10, v % 10);
}

}  // namespace

// The start time is taken even when DEBUG is off, because answered may still need the latency for
// a 5xx error event.
RequestLog::RequestLog(std::string_view method, std::string_view uri, unsigned version)
    : started_(std::chrono::steady_clock::now()), method_(method), uri_(uri), version_(version) {
  if (!log_enabled(HTTP_LOG_TARGET, Level::Debug)) return;
  log_event(HTTP_LOG_TARGET, Level::Debug, "started processing request",
            {{"method", std::string(method_)},
             {"uri", std::string(uri_)},
             {"version", version_text(version_)}});
}

void RequestLog::answered(unsigned status) const {
  const bool failed = status >= 500 && status <= 599;
  const bool debug = log_enabled(HTTP_LOG_TARGET, Level::Debug);
  // Returns unless DEBUG is on, or the status is 5xx and ERROR is on. The latency and the texts
  // are built only when an event may be written.
  if (!debug && !(failed && log_enabled(HTTP_LOG_TARGET, Level::Error))) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started_)
                      .count();
  // The cast truncates, so 1.9 ms is logged as "1 ms".
  const std::string latency = fmt::format("{} ms", ms);
  const std::string method(method_);
  const std::string uri(uri_);
  const std::string version = version_text(version_);
  // Strings are built once and shared by both events.
  log_event(HTTP_LOG_TARGET, Level::Debug, "finished processing request",
            {{"latency", latency},
             {"status", std::to_string(status)},
             {"method", method},
             {"uri", uri},
             {"version", version}});
  if (!failed) return;
  // obsolete_reason gives the standard phrase for the code; 503 gives "Service Unavailable".
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  log_event(HTTP_LOG_TARGET, Level::Error, "response failed",
            {{"classification", fmt::format("Status code: {} {}", status,
                                            std::string_view(reason.data(), reason.size()))},
             {"latency", latency},
             {"method", method},
             {"uri", uri},
             {"version", version}});
}

}  // namespace corvane::web
