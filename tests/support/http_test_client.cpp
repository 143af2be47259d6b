/*
 * A test HTTP client and an in-process server for talking to the daemon's HTTP front.
 * HttpConnection writes raw request bytes to a blocking loopback socket and reads answers through
 * buffer_, which keeps any bytes past one answer for the next, so pipelined or kept-alive answers
 * can be read in order. request_bytes builds the wire text that http_request and post_json send on
 * a fresh connection. TestServer binds the front to a free loopback port and runs it on two
 * threads. Its destructor stops serving, joins the threads and drains the blocking pool before it
 * destroys the AppState.
 */
#include "support/http_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "listen.hpp"
#include "support/async.hpp"
#include "text.hpp"

namespace corvane::test {

namespace asio = boost::asio;

namespace {

// Returns -1 rather than throwing when connect fails, so callers can inspect errno; only a
// socket() failure throws.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    // Restores connect's errno after close, so the constructor's strerror and connection_refused's
    // ECONNREFUSED test see the connect failure rather than anything close set.
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  fd_ = connect_loopback(port);
  if (fd_ < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has gone into an EPIPE error, which throws here,
    // instead of a SIGPIPE. A partial send loops on the rest of the bytes.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HttpConnection::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

std::size_t HttpConnection::fill() {
  pollfd p{fd_, POLLIN, 0};
  // The timeout applies to each fill, not to a whole answer, so a slow but steady answer can take
  // longer than timeout_ in total.
  int r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (r == 0) throw std::runtime_error("read timed out");
  if (r < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0) {
    // A reset is reported like an orderly close (0 bytes), so callers treat both as the end of the
    // stream.
    if (errno == ECONNRESET) return 0;
    throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

HttpResponse HttpConnection::read_response(bool head_request) {
  std::size_t end;
  // Reads until the blank line that ends the head. Bytes that arrive after it stay in buffer_ for
  // the body or the next answer.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (fill() == 0) throw std::runtime_error("connection closed before an answer: " + buffer_);
  }
  HttpResponse r;
  r.head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);

  std::string_view head = r.head;
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  auto sp1 = status_line.find(' ');
  auto sp2 = status_line.find(' ', sp1 + 1);
  // For "HTTP/1.1 404 Not Found", sp1 is 8 and sp2 is 12, so status is 404 and reason is "Not
  // Found". For "HTTP/1.1 204", sp2 is npos, so the substring runs to the end and reason is empty.
  r.status = std::stoi(std::string(status_line.substr(sp1 + 1, sp2 - sp1 - 1)));
  r.reason = sp2 == std::string_view::npos ? "" : std::string(status_line.substr(sp2 + 1));
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty() && rest.substr(0, 2) != "\r\n") {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    rest.remove_prefix(e + 2);
  }

  // These answers carry no body, so buffer_ is left untouched after the head.
  if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (r.header("Transfer-Encoding")) throw std::runtime_error("unexpected chunked answer");
  auto length = r.header("Content-Length");
  if (!length) throw std::runtime_error("answer without Content-Length");
  // Exactly n bytes become the body; anything beyond them stays buffered for the next
  // read_response.
  const std::size_t n = std::stoull(*length);
  while (buffer_.size() < n) {
    if (fill() == 0) throw std::runtime_error("connection closed inside a body");
  }
  r.body = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return r;
}

bool HttpConnection::closed_by_server() {
  // Bytes still buffered mean unread data, so the connection does not count as closed. Otherwise
  // one fill decides, and it throws if nothing arrives within the timeout.
  if (!buffer_.empty()) return false;
  return fill() == 0;
}

std::string request_bytes(std::uint16_t port, std::string_view method, std::string_view target,
                          const Headers& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  bool has_length = false;
  for (const auto& [n, v] : headers) {
    has_host = has_host || ascii_iequals(n, "Host");
    has_length =
        has_length || ascii_iequals(n, "Content-Length") || ascii_iequals(n, "Transfer-Encoding");
  }
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  // A caller's Transfer-Encoding also suppresses this header. A POST with an empty body still gets
  // "Content-Length: 0".
  if (!has_length && (!body.empty() || method == "POST"))
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const Headers& headers, std::string_view body) {
  // The connection is closed when this returns, after exactly one answer is read.
  HttpConnection c(port);
  c.send(request_bytes(port, method, target, headers, body));
  return c.read_response(method == "HEAD");
}

HttpResponse post_json(std::uint16_t port, std::string_view target, std::string_view body) {
  return http_request(port, "POST", target, {{"Content-Type", "application/json"}}, body);
}

bool connection_refused(std::uint16_t port) {
  // Refused means nothing listens there; a connect that succeeds is closed at once.
  int fd = connect_loopback(port);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

TestServer::TestServer(Db db, Settings settings, web::ServerLimits limits)
    : stop_(io_.get_executor()) {
  // state_ is built before the router that refers to it, and is reset last in the destructor.
  state_.emplace(std::move(db), std::move(settings), io_.get_executor());
  const web::Front front(web::router(*state_), stop_, limits);
  bodies_ = front.bodies;
  auto acceptor = open_listener(io_.get_executor(),
                                asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  ended_future_ = ended_.get_future();
  asio::co_spawn(io_, web::serve_listener(std::move(acceptor), front),
                 [this](std::exception_ptr) { ended_.set_value(); });
  // Threads start only after the task is spawned, so io_.run() has work and does not return at
  // once.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

void TestServer::stop() {
  stop_.request();
}

bool TestServer::wait_stopped(std::chrono::milliseconds limit) {
  return ended_future_.wait_for(limit) == std::future_status::ready;
}

TestServer::~TestServer() {
  stop();
  wait_stopped(std::chrono::seconds(5));
  io_.stop();
  // Threads are joined before drain_blocking_pool and state_.reset, so no handler still runs
  // against the state being destroyed.
  for (auto& t : threads_) t.join();
  // The connections still open end with io_, as in the daemon; a handler's
  // database work must not post to it after that.
  drain_blocking_pool();
  state_.reset();
}

}  // namespace corvane::test
