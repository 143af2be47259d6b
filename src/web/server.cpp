#include "web/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <list>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <thread>

#include "listen.hpp"
#include "log.hpp"
#include "text.hpp"
#include "web/api.hpp"
#include "web/assets.hpp"
#include "web/body.hpp"

namespace corvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Where a connection is in its request; read by the other threads, so atomic.
enum class Phase {
  Idle,  // waiting for the first byte of a request
  Head,  // reading a request head
  Busy,  // from a read head until its answer is written
};

struct Connection {
  asio::any_io_executor ex;
  std::atomic<Phase> phase{Phase::Idle};
  // Touched only on the connection's strand.
  beast::tcp_stream* stream = nullptr;
  bool stopping = false;
  // Guarded by the budget's mutex.
  bool evicting = false;
  std::list<std::shared_ptr<Connection>>::iterator in_budget;
  std::list<std::shared_ptr<Connection>>::iterator in_registry;
};

// Asks a connection to close: at once when it waits for a request (or, with
// `reading_too`, while it reads a head), else after its current answer.
void close_soon(const std::shared_ptr<Connection>& c, bool reading_too) {
  asio::post(c->ex, [c, reading_too] {
    c->stopping = true;
    const Phase phase = c->phase.load(std::memory_order_relaxed);
    if (c->stream && (phase == Phase::Idle || (reading_too && phase == Phase::Head)))
      c->stream->cancel();
  });
}

// The open connections of every listener, oldest first. Past the cap a new
// connection closes the oldest one that has no request in progress, so that
// slow or idle clients cannot hold every descriptor of the process.
class ConnectionBudget {
 public:
  // True when the cap is reached and every connection has a request in progress.
  bool full_of_busy(std::size_t cap) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_.size() - evicting_ < cap) return false;
    return std::none_of(live_.begin(), live_.end(), [](const auto& c) { return evictable(*c); });
  }

  // Counts the new connection; at the cap, closes the oldest evictable one.
  void admit(const std::shared_ptr<Connection>& c, std::size_t cap) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_.size() - evicting_ >= cap) {
      auto oldest = std::find_if(live_.begin(), live_.end(),
                                 [](const auto& other) { return evictable(*other); });
      if (oldest != live_.end()) {
        (*oldest)->evicting = true;
        ++evicting_;
        close_soon(*oldest, true);
      }
    }
    c->in_budget = live_.insert(live_.end(), c);
  }

  void remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->evicting) --evicting_;
    live_.erase(c->in_budget);
  }

 private:
  static bool evictable(const Connection& c) {
    return !c.evicting && c.phase.load(std::memory_order_relaxed) != Phase::Busy;
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> live_;
  std::size_t evicting_ = 0;
};

}  // namespace

class Router {
 public:
  explicit Router(AppState s) : state(std::move(s)) {}
  AppState state;
  mutable ConnectionBudget connections;
};

RouterPtr router(AppState state) {
  return std::make_shared<const Router>(std::move(state));
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr std::chrono::seconds LINGER_TIME{1};
// While every open connection is busy: short, so that room made by one is
// soon taken, yet no spin.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// After a failed accept: a persistent error is logged once a second.
constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};
constexpr const char* VARY =
    "origin, access-control-request-method, access-control-request-headers";

// Each request's header fields live in an arena of its connection, emptied
// between requests, rather than one allocation per field.
using FieldAllocator = std::pmr::polymorphic_allocator<char>;
using Request = http::request<http::buffer_body, http::basic_fields<FieldAllocator>>;
using Parser = http::request_parser<http::buffer_body, FieldAllocator>;

// What a handler gets of its request beyond the state.
struct Incoming {
  std::string_view query;
  std::string body;
};

using Handler = asio::awaitable<Reply> (*)(const Router&, const Incoming&);

template <class Payload>
std::optional<Reply> payload_of(const Incoming& in, Payload& out) {
  return read_json(in.body, out);
}

asio::awaitable<Reply> on_index(const Router&, const Incoming&) {
  co_return serve_index();
}
asio::awaitable<Reply> on_status(const Router& r, const Incoming&) {
  co_return co_await get_status(r.state);
}
asio::awaitable<Reply> on_nodes(const Router& r, const Incoming&) {
  co_return co_await get_nodes(r.state);
}
asio::awaitable<Reply> on_stats(const Router& r, const Incoming&) {
  co_return co_await get_stats(r.state);
}
asio::awaitable<Reply> on_history(const Router& r, const Incoming& in) {
  HistoryQuery query;
  if (auto rejected = read_query(in.query, query)) co_return std::move(*rejected);
  co_return co_await get_history(r.state, query);
}
asio::awaitable<Reply> on_get_settings(const Router& r, const Incoming&) {
  co_return co_await get_settings(r.state);
}
asio::awaitable<Reply> on_post_settings(const Router& r, const Incoming& in) {
  SettingsPayload p;
  if (auto rejected = payload_of(in, p)) co_return std::move(*rejected);
  co_return co_await post_settings(r.state, std::move(p));
}
asio::awaitable<Reply> on_auto(const Router& r, const Incoming& in) {
  AutoPayload p;
  if (auto rejected = payload_of(in, p)) co_return std::move(*rejected);
  co_return co_await post_auto(r.state, std::move(p));
}
asio::awaitable<Reply> on_switch(const Router& r, const Incoming& in) {
  SwitchPayload p;
  if (auto rejected = payload_of(in, p)) co_return std::move(*rejected);
  co_return co_await post_switch(r.state, std::move(p));
}
asio::awaitable<Reply> on_test_node(const Router& r, const Incoming& in) {
  TestNodePayload p;
  if (auto rejected = payload_of(in, p)) co_return std::move(*rejected);
  co_return co_await post_test_node(r.state, std::move(p));
}
asio::awaitable<Reply> on_check_now(const Router& r, const Incoming&) {
  co_return co_await post_check_now(r.state);
}
asio::awaitable<Reply> on_test_ssh(const Router& r, const Incoming&) {
  co_return co_await post_test_ssh(r.state);
}

struct Route {
  std::string_view path;
  Handler get = nullptr;  // also answers HEAD
  Handler post = nullptr;
  bool json_body = false;  // the POST handler reads a JSON body
};

const std::array<Route, 11> ROUTES{{
    {"/", on_index, nullptr, false},
    {"/api/status", on_status, nullptr, false},
    {"/api/nodes", on_nodes, nullptr, false},
    {"/api/stats", on_stats, nullptr, false},
    {"/api/history", on_history, nullptr, false},
    {"/api/settings", on_get_settings, on_post_settings, true},
    {"/api/auto", nullptr, on_auto, true},
    {"/api/switch", nullptr, on_switch, true},
    {"/api/test-node", nullptr, on_test_node, true},
    {"/api/check-now", nullptr, on_check_now, false},
    {"/api/test-ssh", nullptr, on_test_ssh, false},
}};

const Route* find_route(std::string_view path) {
  for (const Route& r : ROUTES)
    if (r.path == path) return &r;
  return nullptr;
}

std::string allow_of(const Route& r) {
  if (r.get && r.post) return "GET,HEAD,POST";
  if (r.get) return "GET,HEAD";
  return "POST";
}

// ---- the cross-origin layer and its refusal ----------------------------

struct Authority {
  std::string host;
  unsigned port = 0;
};

// "host", "host:port" or "[v6]:port"; nothing when it cannot be read.
std::optional<Authority> parse_authority(std::string_view text, unsigned default_port) {
  std::string_view host;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  unsigned port = default_port;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (!rest.empty()) {
      if (rest.size() > 5) return std::nullopt;  // "000080" is no port either
      auto read = parse_int<std::uint16_t>(rest, Plus::Refused);
      if (!read) return std::nullopt;
      port = *read;
    }
  }
  Authority a;
  a.host = ascii_to_lower(host);
  a.port = port;
  return a;
}

bool origin_matches_host(std::string_view origin, std::string_view host_header) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  unsigned default_port = 0;
  if (ascii_iequals(scheme, "http"))
    default_port = 80;
  else if (ascii_iequals(scheme, "https"))
    default_port = 443;
  else
    return false;
  std::string_view rest = origin.substr(sep + 3);
  if (rest.find('/') != std::string_view::npos) return false;
  auto from = parse_authority(rest, default_port);
  auto to = parse_authority(host_header, 80);
  return from && to && from->host == to->host && from->port == to->port;
}

bool state_changing(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// Whether a Host names the daemon as a LAN client would: an address
// literal, localhost, a name without a dot, or a name under a local-use
// suffix. A page whose public name is re-pointed at the daemon (DNS
// rebinding) sends that public name instead.
bool lan_host(std::string_view host_header) {
  auto authority = parse_authority(host_header, 80);
  if (!authority) return false;
  std::string_view host = authority->host;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
  }
  if (host.back() == '.') host.remove_suffix(1);  // the absolute form of a name
  if (host.empty()) return false;
  if (host == "localhost" || host.find('.') == std::string_view::npos) return true;
  if (parse_ipv4_strict(host)) return true;
  static constexpr std::array<std::string_view, 6> LOCAL_SUFFIXES{
      ".local", ".lan", ".home", ".home.arpa", ".internal", ".localdomain"};
  return std::any_of(LOCAL_SUFFIXES.begin(), LOCAL_SUFFIXES.end(), [&](std::string_view suffix) {
    return host.size() > suffix.size() && host.ends_with(suffix);
  });
}

// A browser that sends a state-changing request from another site, or to a
// name that is not the daemon's on the LAN, is refused; clients that send
// neither Origin nor Sec-Fetch-Site (scripts) pass.
bool cross_origin_refused(const Request& req) {
  std::optional<std::string_view> origin;
  for (auto [it, end] = req.equal_range(http::field::origin); it != end; ++it) {
    if (origin && *origin != it->value()) return true;
    origin = it->value();
  }
  const auto fetch_site = req.find("Sec-Fetch-Site");
  if (!origin && fetch_site == req.end()) return false;
  const auto host = req.find(http::field::host);
  if (host == req.end() || !lan_host(host->value())) return true;
  if (fetch_site != req.end()) {
    auto v = fetch_site->value();
    return !(ascii_iequals(v, "same-origin") || ascii_iequals(v, "none"));
  }
  return !origin_matches_host(*origin, host->value());
}

void add_vary(Reply& r) {
  for (auto& [name, value] : r.headers) {
    if (ascii_iequals(name, "Vary")) {
      value += ", ";
      value += VARY;
      return;
    }
  }
  r.headers.emplace_back("Vary", VARY);
}

Reply preflight(const Route* route) {
  Reply r;
  r.status = 200;
  if (route) r.headers.emplace_back("Allow", allow_of(*route));
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Access-Control-Allow-Methods", "*");
  r.headers.emplace_back("Access-Control-Allow-Headers", "*");
  add_vary(r);
  return r;
}

// ---- one request ---------------------------------------------------------

// How a request is answered, decided from its head.
struct Plan {
  std::optional<Reply> early;  // the answer, when no handler runs
  Handler handler = nullptr;
  bool json_body = false;
  bool preflight = false;
  bool head_only = false;       // HEAD: the answer's head alone
  bool refuse_framing = false;  // the body's end is unknown: answer, then close
};

// A transfer coding whose last step is not chunked leaves the body's end
// unknown; read as empty, its bytes would pass for the next request.
bool unknown_body_end(const Request& req, bool chunked) {
  return !chunked && req.find(http::field::transfer_encoding) != req.end();
}

Plan plan_request(std::string_view method, std::string_view path, const Request& req,
                  bool chunked) {
  Plan p;
  p.head_only = method == "HEAD";
  if (unknown_body_end(req, chunked)) {
    p.refuse_framing = true;
    p.early =
        reject_body_unreadable(beast::error_code(http::error::bad_transfer_encoding).message());
    return p;
  }
  const Route* route = find_route(path);
  if (method == "OPTIONS") {
    p.preflight = true;
    p.early = preflight(route);
    return p;
  }
  if (state_changing(method) && cross_origin_refused(req)) {
    p.early = api_error(403, "cross-origin request refused");
    return p;
  }
  if (!route) {
    p.early = serve_fallback(path);
    return p;
  }
  if ((method == "GET" || method == "HEAD") && route->get) {
    p.handler = route->get;
    return p;
  }
  if (method == "POST" && route->post) {
    if (route->json_body) {
      auto ct = req.find(http::field::content_type);
      std::optional<std::string_view> value;
      if (ct != req.end()) value = ct->value();
      if (!is_json_content_type(value)) {
        p.early = reject_json_content_type();
        return p;
      }
    }
    p.handler = route->post;
    p.json_body = route->json_body;
    return p;
  }
  Reply r;
  r.status = 405;
  r.headers.emplace_back("Allow", allow_of(*route));
  p.early = std::move(r);
  return p;
}

enum class BodyEnd { Complete, TooLarge, Broken, Gone };

struct BodyRead {
  BodyEnd end = BodyEnd::Complete;
  std::string data;
  std::string error;
};

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category();
}

bool expects_continue(const Request& req) {
  auto it = req.find(http::field::expect);
  return req.version() >= 11 && it != req.end() && ascii_iequals(it->value(), "100-continue");
}

// Reads the body; keeps it (at most BODY_LIMIT bytes) only when `keep`.
asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    Parser& parser, bool keep, const ServerLimits& limits) {
  BodyRead out;
  if (parser.is_done()) co_return out;
  if (keep) {
    if (auto len = parser.content_length(); len && *len > BODY_LIMIT) {
      out.end = BodyEnd::TooLarge;
      co_return out;
    }
  }
  if (expects_continue(parser.get())) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.expires_after(limits.read_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(CONTINUE), use_tuple);
    if (ec) {
      out.end = BodyEnd::Gone;
      co_return out;
    }
  }
  std::vector<char> scratch(READ_CHUNK);
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    stream.expires_after(limits.read_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = scratch.size() - parser.get().body().size;
    if (keep) {
      if (out.data.size() + got > BODY_LIMIT) {
        out.end = BodyEnd::TooLarge;
        out.data.clear();
        co_return out;
      }
      out.data.append(scratch.data(), got);
    }
    if (ec) {
      out.end = is_http_error(ec) ? BodyEnd::Broken : BodyEnd::Gone;
      out.error = ec.message();
      co_return out;
    }
  }
  co_return out;
}

asio::awaitable<Reply> run_handler(Handler handler, const Router& router, const Incoming& in) {
  std::exception_ptr failure;
  try {
    co_return co_await handler(router, in);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return api_error(500, top_message(failure));
}

// Lets the client read the answer before the close: no reset from unread
// bytes while it still sends.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::vector<char> sink(READ_CHUNK);
  std::size_t total = 0;
  stream.expires_after(LINGER_TIME);
  while (total < LINGER_BYTES) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    total += n;
  }
}

asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, http::status status,
                                       const ServerLimits& limits) {
  http::response<http::empty_body> res{status, 11};
  res.set(http::field::connection, "close");
  res.content_length(0);
  stream.expires_after(limits.read_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  if (!ec) co_await linger(stream);
}

// The path and the query of a request target; a target in absolute form
// ("http://host/path?query") is routed by its path.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  bool absolute = false;
  if (auto sep = target.find("://"); sep != std::string_view::npos && target.front() != '/') {
    const std::string_view scheme = target.substr(0, sep);
    if (ascii_iequals(scheme, "http") || ascii_iequals(scheme, "https")) {
      absolute = true;
      auto start = target.find_first_of("/?", sep + 3);
      target = start == std::string_view::npos ? std::string_view() : target.substr(start);
    }
  }
  std::string_view path = target;
  std::string_view query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (absolute && path.empty()) path = "/";  // "http://host" names the root
  return {path, query};
}

std::string version_text(unsigned v) {
  return fmt::format("HTTP/{}.{}", v / 10, v % 10);
}

// The request-logging events of one request, which it outlives: "started"
// when it is made, "finished" and, for a failure, "response failed" once
// the answer is known. Refers to the request's head.
class RequestLog {
 public:
  explicit RequestLog(const Request& req)
      : started_(std::chrono::steady_clock::now()),
        method_(req.method_string()),
        uri_(req.target()),
        version_(req.version()) {
    if (!log_enabled(HTTP_LOG_TARGET, Level::Debug)) return;
    log_event(HTTP_LOG_TARGET, Level::Debug, "started processing request",
              {{"method", std::string(method_)},
               {"uri", std::string(uri_)},
               {"version", version_text(version_)}});
  }

  void answered(unsigned status) const {
    const bool failed = status >= 500 && status <= 599;
    const bool debug = log_enabled(HTTP_LOG_TARGET, Level::Debug);
    if (!debug && !(failed && log_enabled(HTTP_LOG_TARGET, Level::Error))) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started_)
                        .count();
    const std::string latency = fmt::format("{} ms", ms);
    const std::string method(method_);
    const std::string uri(uri_);
    const std::string version = version_text(version_);
    log_event(HTTP_LOG_TARGET, Level::Debug, "finished processing request",
              {{"latency", latency},
               {"status", std::to_string(status)},
               {"method", method},
               {"uri", uri},
               {"version", version}});
    if (!failed) return;
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    log_event(HTTP_LOG_TARGET, Level::Error, "response failed",
              {{"classification", fmt::format("Status code: {} {}", status,
                                              std::string_view(reason.data(), reason.size()))},
               {"latency", latency},
               {"method", method},
               {"uri", uri},
               {"version", version}});
  }

 private:
  std::chrono::steady_clock::time_point started_;
  std::string_view method_;
  std::string_view uri_;
  unsigned version_;
};

struct Answer {
  Reply reply;
  bool close = false;  // the connection ends after it
};

// The answer from the plan and the body as read.
asio::awaitable<Answer> answer_request(Plan plan, BodyRead body, std::string_view query,
                                       const Router& router) {
  // Assigned member by member: g++ 12 mishandles a co_await inside a braced list.
  Answer a;
  a.close = plan.refuse_framing || body.end != BodyEnd::Complete;
  if (plan.refuse_framing) {
    a.reply = std::move(*plan.early);
  } else if (body.end == BodyEnd::TooLarge) {
    a.reply = reject_body_too_large();
  } else if (body.end == BodyEnd::Broken && plan.json_body) {
    a.reply = reject_body_unreadable(body.error);
  } else if (plan.early) {
    a.reply = std::move(*plan.early);
  } else {
    Incoming in{query, std::move(body.data)};
    a.reply = co_await run_handler(plan.handler, router, in);
  }
  co_return a;
}

// Header values as the HTTP library stores them: blanks and tabs trimmed.
std::string_view trim_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The answer's head, as the HTTP library's serializer writes it: status
// line, the reply's headers, the cross-origin headers (unless the reply is
// the preflight, which has its own), Content-Length, Connection. Replies
// never carry Content-Length or Connection themselves.
void write_head(std::string& out, const Reply& reply, unsigned version, bool keep_alive,
                bool cors) {
  static constexpr std::string_view CORS_HEADERS =
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Expose-Headers: *\r\n";
  out.clear();
  const auto reason = http::obsolete_reason(static_cast<http::status>(reply.status));
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} {}\r\n", version / 10, version % 10,
                 reply.status, std::string_view(reason.data(), reason.size()));
  bool vary_done = !cors;
  for (const auto& [name, value] : reply.headers) {
    out += name;
    out += ": ";
    out += trim_value(value);
    if (!vary_done && ascii_iequals(name, "Vary")) {
      out += ", ";
      out += VARY;
      vary_done = true;
    }
    out += "\r\n";
  }
  if (cors) {
    out += CORS_HEADERS;
    if (!vary_done) {
      out += "Vary: ";
      out += VARY;
      out += "\r\n";
    }
  }
  const unsigned s = reply.status;
  if (!(s / 100 == 1 || s == 204 || s == 304))
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", reply.body_view().size());
  if (version == 11 && !keep_alive) out += "Connection: close\r\n";
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

// Writes the answer (its head alone for HEAD) with the connection's head
// buffer; false when the connection broke.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, std::string& head, const Reply& reply,
                                   unsigned version, bool keep_alive, bool head_only, bool cors,
                                   const ServerLimits& limits) {
  write_head(head, reply, std::min(version, 11u), keep_alive, cors);
  const std::string_view body = head_only ? std::string_view() : reply.body_view();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  asio::buffer(body.data(), body.size())};
  stream.expires_after(limits.read_timeout);
  auto [ec, n] = co_await asio::async_write(stream, buffers, use_tuple);
  co_return !ec;
}

// Answers one request whose head is read: plan, read the body, answer,
// write. False when the connection ends.
asio::awaitable<bool> serve_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    std::string& head, Parser& parser, const Router& router,
                                    const Connection& conn, const ServerLimits& limits) {
  const Request& req = parser.get();
  if (req.version() < 10 || req.version() >= 20) {
    co_await refuse_and_close(stream, http::status::http_version_not_supported, limits);
    co_return false;
  }
  const RequestLog log(req);
  const auto [path, query] = split_target(req.target());

  Plan plan = plan_request(req.method_string(), path, req, parser.chunked());
  const bool head_only = plan.head_only;
  const bool cors = !plan.preflight;

  BodyRead body;
  if (!plan.refuse_framing)
    body = co_await read_body(stream, buffer, parser, plan.json_body, limits);
  if (body.end == BodyEnd::Gone) co_return false;

  Answer answer = co_await answer_request(std::move(plan), std::move(body), query, router);
  log.answered(answer.reply.status);

  const bool keep_alive = req.keep_alive() && !answer.close && !conn.stopping;
  if (!co_await write_answer(stream, head, answer.reply, req.version(), keep_alive, head_only, cors,
                             limits))
    co_return false;
  if (!keep_alive) {
    co_await linger(stream);
    co_return false;
  }
  co_return true;
}

bool malformed(const beast::error_code& ec) {
  return is_http_error(ec) && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer;
}

asio::awaitable<void> serve_connection(beast::tcp_stream& stream, const Router& router,
                                       Connection& conn, const ServerLimits& limits) {
  // Kept across the connection's requests.
  beast::flat_buffer buffer;
  std::string head;
  std::array<std::byte, 4096> field_space;
  std::pmr::monotonic_buffer_resource fields(field_space.data(), field_space.size());
  std::optional<Parser> parser;
  for (;;) {
    if (buffer.size() == 0) {
      if (conn.stopping) co_return;
      conn.phase.store(Phase::Idle, std::memory_order_relaxed);
      stream.expires_after(limits.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(READ_CHUNK), use_tuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    conn.phase.store(Phase::Head, std::memory_order_relaxed);
    parser.reset();
    fields.release();
    parser.emplace(std::piecewise_construct, std::make_tuple(),
                   std::make_tuple(FieldAllocator(&fields)));
    parser->header_limit(static_cast<std::uint32_t>(limits.head_bytes));
    parser->body_limit(boost::none);  // kept bodies are bounded by read_body
    stream.expires_after(limits.read_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
    if (ec) {
      if (ec == http::error::header_limit)
        co_await refuse_and_close(stream, http::status::request_header_fields_too_large, limits);
      else if (malformed(ec))
        co_await refuse_and_close(stream, http::status::bad_request, limits);
      co_return;
    }
    conn.phase.store(Phase::Busy, std::memory_order_relaxed);
    if (!co_await serve_request(stream, buffer, head, *parser, router, conn, limits)) co_return;
    if (conn.stopping) co_return;
  }
}

// The open connections of one listener, so that a stop can reach them.
class Registry {
 public:
  explicit Registry(asio::any_io_executor ex) : empty_(std::move(ex), 1) {}

  std::shared_ptr<Connection> add(asio::any_io_executor ex) {
    auto c = std::make_shared<Connection>();
    c->ex = std::move(ex);
    std::lock_guard<std::mutex> lock(mutex_);
    c->stopping = stopping_;
    c->in_registry = live_.insert(live_.end(), c);
    return c;
  }

  void remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(c->in_registry);
    if (stopping_ && live_.empty()) empty_.try_send(boost::system::error_code{});
  }

  // Idle connections close at once, busy ones after their current answer.
  void stop_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (const auto& c : live_) close_soon(c, false);
    if (live_.empty()) empty_.try_send(boost::system::error_code{});
  }

  asio::awaitable<void> wait_empty() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (live_.empty()) co_return;
    }
    co_await empty_.async_receive(use_tuple);
  }

 private:
  std::mutex mutex_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Connection>> live_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> empty_;
};

asio::awaitable<void> session(tcp::socket socket, RouterPtr routes,
                              std::shared_ptr<Registry> registry, std::shared_ptr<Connection> conn,
                              ServerLimits limits) {
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  try {
    co_await serve_connection(stream, *routes, *conn, limits);
  } catch (...) {
    // The connection ends; the listener goes on.
  }
  conn->stream = nullptr;
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
  registry->remove(conn);
  routes->connections.remove(conn);
}

// A connection that ended before it was accepted: skipped without a word.
bool skipped_accept_error(int err) {
  return err == ECONNREFUSED || err == ECONNABORTED || err == ECONNRESET || err == EPROTO;
}

// One waiting connection, close-on-exec from the start (asio's own accept
// leaves a window in which a starting child inherits the socket); -1 with
// errno set when there is none or accepting failed.
int accept_cloexec(int listen_fd) {
#if defined(SOCK_CLOEXEC)
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  // Without accept4 the children are started with every other descriptor closed.
  int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

asio::awaitable<void> pause(tcp::acceptor& listener, std::chrono::milliseconds length) {
  asio::steady_timer timer(listener.get_executor(), length);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> pause_after_error(tcp::acceptor& listener, const std::string& text) {
  log_event(LOG_TARGET, Level::Error, "accept error: " + text);
  co_await pause(listener, ACCEPT_ERROR_PAUSE);
}

// Open connections of all listeners together: half the descriptor limit, or
// all but 1024 of a large one. The rest stays for the probe, the push, the
// router commands and the database.
std::size_t connection_cap(const ServerLimits& limits) {
  if (limits.max_connections != 0) return limits.max_connections;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  const auto n = static_cast<std::size_t>(rl.rlim_cur);
  return std::max<std::size_t>({n / 2, n > 1024 ? n - 1024 : 0, 1});
}

// The listener is non-blocking: accept until none is waiting, then wait for
// the next one.
asio::awaitable<void> accept_loop(tcp::acceptor& listener, RouterPtr routes,
                                  std::shared_ptr<Registry> registry, ServerLimits limits) {
  for (;;) {
    // The descriptor limit is read each time: it may be changed from outside.
    const std::size_t cap = connection_cap(limits);
    if (routes->connections.full_of_busy(cap)) {
      co_await pause(listener, ACCEPT_PAUSE);
      continue;
    }
    const int fd = accept_cloexec(listener.native_handle());
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) co_await pause_after_error(listener, ec.message());
      } else if (!skipped_accept_error(err)) {
        co_await pause_after_error(
            listener, boost::system::error_code(err, boost::system::system_category()).message());
      }
      continue;
    }
    asio::any_io_executor strand = asio::make_strand(listener.get_executor());
    tcp::socket socket(strand);
    boost::system::error_code ec;
    socket.assign(listener.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    auto conn = registry->add(strand);
    routes->connections.admit(conn, cap);
    asio::co_spawn(strand, session(std::move(socket), routes, registry, conn, limits),
                   asio::detached);
  }
}

asio::awaitable<void> serve_on_strand(tcp::acceptor listener, RouterPtr routes,
                                      asio::awaitable<void> stop, ServerLimits limits) {
  auto registry = std::make_shared<Registry>(co_await asio::this_coro::executor);
  // Accepting reads the native handle until it would block.
  boost::system::error_code nb;
  listener.native_non_blocking(true, nb);
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (accept_loop(listener, routes, registry, limits) || std::move(stop));
  } catch (...) {
    // Either way the listener stops here.
  }
  boost::system::error_code ec;
  listener.close(ec);
  registry->stop_all();
  co_await registry->wait_empty();
}

}  // namespace

unsigned usable_cores() {
#if defined(__linux__)
  // Grows the set until it holds every CPU the kernel knows.
  for (int n = 1024; n <= 1 << 20; n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

tcp::acceptor open_listener(const asio::any_io_executor& ex, const tcp::endpoint& addr) {
  tcp::acceptor acceptor(ex);
#if defined(SOCK_CLOEXEC)
  const int fd = ::socket(addr.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw boost::system::system_error(
        boost::system::error_code(errno, boost::system::system_category()));
  }
  acceptor.assign(addr.protocol(), fd);
#else
  acceptor.open(addr.protocol());
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
  acceptor.set_option(asio::socket_base::reuse_address(true));
  if (addr.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
  acceptor.bind(addr);
  acceptor.listen(asio::socket_base::max_listen_connections);
  acceptor.native_non_blocking(true);
  return acceptor;
}

asio::awaitable<void> serve_until(tcp::acceptor listener, RouterPtr routes,
                                  asio::awaitable<void> stop, ServerLimits limits) {
  asio::any_io_executor strand = asio::make_strand(listener.get_executor());
  co_await asio::co_spawn(
      strand, serve_on_strand(std::move(listener), std::move(routes), std::move(stop), limits),
      asio::use_awaitable);
}

asio::awaitable<void> serve_listener(tcp::acceptor listener, RouterPtr routes) {
  co_await serve_until(std::move(listener), std::move(routes), shutdown_signal());
}

}  // namespace corvane::web
