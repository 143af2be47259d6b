#include "web/session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"
#include "web/answer_head.hpp"
#include "web/api.hpp"
#include "web/assets.hpp"
#include "web/body.hpp"
#include "web/body_budget.hpp"
#include "web/origin.hpp"
#include "web/request_log.hpp"

namespace corvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_CHUNK = 16 * 1024;
constexpr std::size_t LINGER_BYTES = 1024 * 1024;
constexpr std::chrono::seconds LINGER_TIME{1};

// Each request's header fields live in an arena of its connection, emptied
// between requests, rather than one allocation per field.
using FieldAllocator = std::pmr::polymorphic_allocator<char>;
using Request = http::request<http::buffer_body, http::basic_fields<FieldAllocator>>;
using Parser = http::request_parser<http::buffer_body, FieldAllocator>;

// How a request is answered, decided from its head.
struct Plan {
  std::optional<Reply> early;  // the answer, when no handler runs
  Endpoint endpoint;
  CrossOrigin layer = CrossOrigin::Answer;
  bool head_only = false;       // HEAD: the answer's head alone
  bool refuse_framing = false;  // the body's end is unknown: answer, then close
};

// A transfer coding whose last step is not chunked leaves the body's end
// unknown; read as empty, its bytes would pass for the next request.
bool unknown_body_end(const Request& req, bool chunked) {
  return !chunked && req.find(http::field::transfer_encoding) != req.end();
}

RequestSource source_of(const Request& req) {
  RequestSource s;
  for (auto [it, end] = req.equal_range(http::field::origin); it != end; ++it)
    s.origins.push_back(it->value());
  if (auto it = req.find("Sec-Fetch-Site"); it != req.end()) s.fetch_site = it->value();
  if (auto it = req.find(http::field::host); it != req.end()) s.host = it->value();
  return s;
}

// The preflight's own headers are the head writer's.
Reply preflight(const Route* route) {
  Reply r;
  if (route) r.headers.emplace_back("Allow", allow_of(*route));
  return r;
}

Plan plan_request(const Routes& routes, std::string_view method, std::string_view path,
                  const Request& req, bool chunked) {
  Plan p;
  p.head_only = method == "HEAD";
  if (unknown_body_end(req, chunked)) {
    p.refuse_framing = true;
    p.early =
        reject_body_unreadable(beast::error_code(http::error::bad_transfer_encoding).message());
    return p;
  }
  const Route* route = routes.find(path);
  if (method == "OPTIONS") {
    p.layer = CrossOrigin::Preflight;
    p.early = preflight(route);
    return p;
  }
  if (state_changing(method) && cross_origin_refused(source_of(req))) {
    p.early = api_error(403, "cross-origin request refused");
    return p;
  }
  if (!route) {
    p.early = serve_fallback(path);
    return p;
  }
  if ((method == "GET" || method == "HEAD") && route->get) {
    p.endpoint = route->get;
  } else if (method == "POST" && route->post) {
    p.endpoint = route->post;
  } else {
    Reply r;
    r.status = 405;
    r.headers.emplace_back("Allow", allow_of(*route));
    p.early = std::move(r);
    return p;
  }
  if (p.endpoint.json_body) {
    auto ct = req.find(http::field::content_type);
    std::optional<std::string_view> value;
    if (ct != req.end()) value = ct->value();
    if (!is_json_content_type(value)) {
      p.endpoint = {};  // the body is then read past, not kept
      p.early = reject_json_content_type();
    }
  }
  return p;
}

enum class BodyEnd {
  Complete,
  TooLarge,          // a kept body past BODY_LIMIT
  NoRoom,            // a kept body past what the front may hold at once
  Broken,            // not valid chunked framing
  LineTooLong,       // a chunk-size line past the read buffer's bound
  TrailersTooLarge,  // the trailer section past the read buffer's bound
  Gone,
};

struct BodyRead {
  BodyEnd end = BodyEnd::Complete;
  BodyHold hold;  // the budget's share of `data`, given back after it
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

// Beast parses a chunk-size line, and the last chunk's line with the trailer
// section, only once it is whole in the read buffer; at the buffer's bound
// the bytes it holds tell which of the two did not fit.
BodyEnd overflow_of(const beast::flat_buffer& buffer) {
  std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (held.starts_with("\r\n")) held.remove_prefix(2);  // the end of the chunk before
  const bool last_chunk_read = held.starts_with('0') && held.find("\r\n") != held.npos;
  return last_chunk_read ? BodyEnd::TrailersTooLarge : BodyEnd::LineTooLong;
}

// Reads the body; keeps it (at most BODY_LIMIT bytes) only when `keep`, and
// only within what `bodies` has room for: a declared length is taken whole
// before the first byte is read, so that a slow sender holds its share from
// the head on; a chunked body's share grows as it arrives.
asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    Parser& parser, bool keep, const ServerLimits& limits,
                                    BodyBudget& bodies) {
  BodyRead out;
  if (parser.is_done()) co_return out;
  if (keep) {
    out.hold = BodyHold(bodies);
    if (auto len = parser.content_length()) {
      if (*len > BODY_LIMIT) {
        out.end = BodyEnd::TooLarge;
        co_return out;
      }
      if (!out.hold.cover(*len)) {
        out.end = BodyEnd::NoRoom;
        co_return out;
      }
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
      if (!out.hold.cover(out.data.size() + got)) {
        out.end = BodyEnd::NoRoom;
        out.data.clear();
        co_return out;
      }
      out.data.append(scratch.data(), got);
    }
    if (ec == http::error::buffer_overflow) {
      out.end = overflow_of(buffer);
      co_return out;
    }
    if (ec) {
      out.end = is_http_error(ec) ? BodyEnd::Broken : BodyEnd::Gone;
      out.error = ec.message();
      co_return out;
    }
  }
  co_return out;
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

struct Answer {
  Reply reply;
  bool close = false;  // the connection ends after it
};

// The answer from the plan and the body as read.
asio::awaitable<Answer> answer_request(Plan plan, BodyRead body, std::string_view query,
                                       const Routes& routes) {
  // Assigned member by member: g++ 12 mishandles a co_await inside a braced list.
  Answer a;
  a.close = plan.refuse_framing || body.end != BodyEnd::Complete;
  if (plan.refuse_framing) {
    a.reply = std::move(*plan.early);
  } else if (body.end == BodyEnd::TooLarge) {
    a.reply = reject_body_too_large();
  } else if (body.end == BodyEnd::NoRoom) {
    a.reply = reject_bodies_held();
  } else if (body.end == BodyEnd::Broken && plan.endpoint.json_body) {
    a.reply = reject_body_unreadable(body.error);
  } else if (plan.early) {
    a.reply = std::move(*plan.early);
  } else {
    Incoming in{query, std::move(body.data)};
    a.reply = co_await routes.run(plan.endpoint, in);
  }
  co_return a;
}

// Writes the answer (its head alone for `head_only`) with the connection's
// head buffer; false when the connection broke.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream, std::string& head, const Reply& reply,
                                   unsigned version, bool keep_alive, bool head_only,
                                   CrossOrigin layer, const ServerLimits& limits) {
  write_head(head, reply, std::min(version, 11u), keep_alive, layer);
  const std::string_view body = head_only ? std::string_view() : reply.body_view();
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                                  asio::buffer(body.data(), body.size())};
  stream.expires_after(limits.read_timeout);
  auto [ec, n] = co_await asio::async_write(stream, buffers, use_tuple);
  co_return !ec;
}

// The server's own answer to a request it cannot read, then the close. Its
// head names Connection first, as it always has.
asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, std::string& head,
                                       http::status status, const ServerLimits& limits) {
  Reply refusal;
  refusal.status = static_cast<unsigned>(status);
  refusal.headers.emplace_back("Connection", "close");
  if (co_await write_answer(stream, head, refusal, 11, false, false, CrossOrigin::None, limits))
    co_await linger(stream);
}

// Framing the server cannot read is refused as a head it cannot read is,
// whatever the route.
std::optional<http::status> framing_refusal(BodyEnd end) {
  if (end == BodyEnd::LineTooLong) return http::status::bad_request;
  if (end == BodyEnd::TrailersTooLarge) return http::status::request_header_fields_too_large;
  return std::nullopt;
}

// Answers one request whose head is read. False when the connection ends.
asio::awaitable<bool> serve_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    std::string& head, Parser& parser, const Routes& routes,
                                    const Connection& conn, const ServerLimits& limits,
                                    BodyBudget& bodies) {
  const Request& req = parser.get();  // HTTP/1.0 or 1.1: the parser refuses the others
  const RequestLog log(req.method_string(), req.target(), req.version());
  const auto [path, query] = split_target(req.target());

  Plan plan = plan_request(routes, req.method_string(), path, req, parser.chunked());
  const bool head_only = plan.head_only;
  const CrossOrigin layer = plan.layer;

  BodyRead body;
  if (!plan.refuse_framing)
    body = co_await read_body(stream, buffer, parser, plan.endpoint.json_body, limits, bodies);
  if (body.end == BodyEnd::Gone) co_return false;
  if (auto refusal = framing_refusal(body.end)) {
    body = {};  // nothing of it is held through the linger
    log.answered(static_cast<unsigned>(*refusal));
    co_await refuse_and_close(stream, head, *refusal, limits);
    co_return false;
  }

  Answer answer = co_await answer_request(std::move(plan), std::move(body), query, routes);
  log.answered(answer.reply.status);

  const bool keep_alive = req.keep_alive() && !answer.close && !conn.closing;
  if (!co_await write_answer(stream, head, answer.reply, req.version(), keep_alive, head_only,
                             layer, limits))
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

asio::awaitable<void> serve_requests(beast::tcp_stream& stream, const Routes& routes,
                                     Connection& conn, const ServerLimits& limits,
                                     BodyBudget& bodies) {
  // Kept across the connection's requests. Bounded, since Beast would grow
  // it without end for a chunk-size line or a trailer section that never
  // ends: at the bound those fail with buffer_overflow, while a head meets
  // the head limit first. At least READ_CHUNK for the idle read.
  beast::flat_buffer buffer(std::max(limits.head_bytes, READ_CHUNK));
  std::string head;
  std::array<std::byte, 4096> field_space;
  std::pmr::monotonic_buffer_resource fields(field_space.data(), field_space.size());
  std::optional<Parser> parser;
  for (;;) {
    if (buffer.size() == 0) {
      if (conn.closing) co_return;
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
        co_await refuse_and_close(stream, head, http::status::request_header_fields_too_large,
                                  limits);
      else if (malformed(ec))
        co_await refuse_and_close(stream, head, http::status::bad_request, limits);
      co_return;
    }
    conn.phase.store(Phase::Busy, std::memory_order_relaxed);
    if (!co_await serve_request(stream, buffer, head, *parser, routes, conn, limits, bodies))
      co_return;
    if (conn.closing) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Routes& routes, Connection& conn,
                                       const ServerLimits& limits, BodyBudget& bodies) {
  beast::tcp_stream stream(std::move(socket));
  conn.cancel = [&stream] { stream.cancel(); };
  try {
    co_await serve_requests(stream, routes, conn, limits, bodies);
  } catch (...) {
    // The connection ends; the listener goes on.
  }
  conn.cancel = nullptr;
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace corvane::web
