#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "text.hpp"

namespace corvane::test {

namespace {

// No wait lasts longer than this before the stop flag is read again, which bounds how long stop()
// waits for each thread.
constexpr int POLL_MS = 20;

// In listen mode a failure throws; in connect mode a refused connection returns -1, which the
// proxy turns into a 502. `bound` receives the port actually used.
int loopback_socket(std::uint16_t port, bool do_listen, std::uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (do_listen) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      throw std::runtime_error("bind/listen failed");
    }
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound != nullptr) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *bound = ntohs(addr.sin_port);
  }
  return fd;
}

// Waits for `events` on fd; false when stopping or on error/hang-up.
bool wait_fd(int fd, short events, const LoopbackListener& l) {
  for (;;) {
    if (l.stopping()) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, POLL_MS);
    if (n < 0 && errno != EINTR) return false;
    // A hang-up or error counts as failure only when the awaited event is not also reported, so
    // data the peer sent before closing can still be read.
    if (n > 0) return (p.revents & events) != 0 || (p.revents & (POLLHUP | POLLERR)) == 0;
  }
}

bool send_all(int fd, std::string_view data, const LoopbackListener& l) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, l)) return false;
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process; short sends are finished by the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `buf` until it holds `until` (or `count` bytes when until is empty).
bool recv_until(int fd, std::string& buf, std::string_view until, std::size_t count,
                const LoopbackListener& l) {
  for (;;) {
    // Checked before reading, so bytes already in `buf` count; with an empty `until` and a count
    // of 0 this returns at once.
    if (!until.empty() ? buf.find(until) != std::string::npos : buf.size() >= count) return true;
    if (!wait_fd(fd, POLLIN, l)) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // The peer closing before the goal is met returns false.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one request head and its Content-Length body.
std::optional<RecordedRequest> read_request(int fd, const LoopbackListener& l) {
  std::string buf;
  // `buf` may already hold body bytes past the blank line; they are kept below.
  if (!recv_until(fd, buf, "\r\n\r\n", 0, l)) return std::nullopt;
  auto head_end = buf.find("\r\n\r\n");
  std::string_view head(buf.data(), head_end);
  RecordedRequest req;
  auto line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  // The method ends at the first space and the version starts after the last, so "GET /a HTTP/1.1"
  // gives GET, /a and HTTP/1.1; a line with a single space is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(first.substr(sp2 + 1));
  std::size_t length = 0;
  // When the head is only the request line, the header loop does not run.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    // Header lines without a colon are dropped.
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string value(trim_ows(line.substr(colon + 1)));
      if (ascii_iequals(name, "Content-Length"))
        length = parse_int<std::size_t>(value, Plus::Refused).value_or(0);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = end + 2;
  }
  // The body starts with whatever arrived together with the head, and bytes beyond `length` are
  // cut off below.
  std::string body = buf.substr(head_end + 4);
  if (!recv_until(fd, body, {}, length, l)) return std::nullopt;
  req.body = body.substr(0, length);
  return req;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

LoopbackListener::LoopbackListener(Handler handler) : handler_(std::move(handler)) {
  // The port is known before the acceptor starts, so port() is valid as soon as construction
  // returns.
  listen_fd_ = loopback_socket(0, true, &port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
  stop();
}

bool LoopbackListener::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool LoopbackListener::wait_stop(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return stop_; });
}

void LoopbackListener::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call returns here once the first has joined the acceptor.
    if (stop_ && !acceptor_.joinable()) return;
    stop_ = true;
  }
  // Wakes handlers sleeping in wait_stop, such as hanging or delayed replies.
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  // No thread is added once the acceptor has ended.
  for (auto& t : connections_) t.join();
  connections_.clear();
  // Closing the listening socket last lets connection attempts made during stop reach a backlog
  // that is never accepted.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void LoopbackListener::accept_loop() {
  while (!stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A time-out or poll error just loops back to check the stop flag.
    if (::poll(&p, 1, POLL_MS) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The thread closes the connection after the handler, so handlers must not close `fd`
    // themselves.
    connections_.emplace_back([this, fd] {
      handler_(fd, *this);
      ::close(fd);
    });
  }
}

HttpServer::HttpServer(Script script)
    : script_(std::move(script)),
      listener_(std::make_unique<LoopbackListener>(
          [this](int fd, const LoopbackListener& l) { serve(fd, l); })) {}

HttpServer::HttpServer(std::vector<CannedReply> replies)
    : HttpServer([replies = std::move(replies)](std::size_t i, const RecordedRequest&) {
        // An empty list answers with a default CannedReply; with two replies, request 5 gets
        // replies[1].
        return replies.empty() ? CannedReply{} : replies[std::min(i, replies.size() - 1)];
      }) {}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    // A held reply waits on this server's condition variable, which the listener's stop does not
    // wake; setting closing_ first lets those threads end before stop joins them.
    closing_ = true;
  }
  cv_.notify_all();
  listener_->stop();
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::chrono::steady_clock::time_point HttpServer::release(std::size_t index) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    // The flag vector grows as needed, so a release may come before its request.
    if (released_.size() <= index) released_.resize(index + 1);
    released_[index] = true;
  }
  cv_.notify_all();
  return now;
}

std::chrono::steady_clock::time_point HttpServer::release_after(std::size_t index,
                                                                std::chrono::nanoseconds hold) {
  if (!wait_for_requests(index + 1)) throw std::runtime_error("the request never came");
  // sleep_until returns at once when the hold has already passed since receipt.
  std::this_thread::sleep_until(requests()[index].received + hold);
  return release(index);
}

void HttpServer::serve(int fd, const LoopbackListener& l) {
  auto req = read_request(fd, l);
  if (!req) return;
  // Stamped after the whole body was read.
  req->received = std::chrono::steady_clock::now();
  std::size_t index;
  {
    std::lock_guard lock(mutex_);
    // The index follows the order in which requests were fully read, not the order in which
    // connections were accepted.
    index = requests_.size();
    requests_.push_back(*req);
  }
  cv_.notify_all();
  // The script runs outside the lock.
  CannedReply reply = script_(index, *req);
  if (reply.wait_for_release) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closing_ || (index < released_.size() && released_[index]); });
    if (closing_) return;
  }
  if (reply.kind == CannedReply::Kind::Close) return;
  if (reply.kind == CannedReply::Kind::Hang) {
    // A hanging reply keeps the connection open until the listener stops.
    l.wait_stop(std::chrono::hours(1));
    return;
  }
  // wait_stop returns true only when stopping, in which case nothing is written.
  if (reply.delay.count() > 0 && l.wait_stop(reply.delay)) return;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  head += "Connection: close\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.endless_body) {
    head += "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (!send_all(fd, head, l)) return;
    // Each chunk announces 4000 in hex, which is 16384 bytes, and carries that many 'x' bytes;
    // sending goes on until the client closes or the listener stops.
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    while (send_all(fd, chunk, l)) {
    }
    return;
  }
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
  // The result is ignored because the connection is closed right after.
  send_all(fd, head + reply.body, l);
}

ForwardProxy::ForwardProxy()
    : listener_(std::make_unique<LoopbackListener>(
          [this](int fd, const LoopbackListener& l) { serve(fd, l); })) {}

ForwardProxy::~ForwardProxy() {
  listener_->stop();
}

std::string ForwardProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(listener_->port());
}

std::vector<std::string> ForwardProxy::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void ForwardProxy::serve(int fd, const LoopbackListener& l) {
  auto req = read_request(fd, l);
  if (!req) return;
  {
    std::lock_guard lock(mutex_);
    // The line is recorded before forwarding, so a request that ends in a 502 is still recorded.
    lines_.push_back(req->method + " " + req->target + " " + req->version);
  }
  // Only loopback origins: "http://127.0.0.1:PORT/path".
  constexpr std::string_view prefix = "http://127.0.0.1:";
  std::string_view target = req->target;
  int origin = -1;
  std::string path = "/";
  if (target.starts_with(prefix)) {
    auto rest = target.substr(prefix.size());
    auto slash = rest.find('/');
    auto port = parse_int<std::uint16_t>(rest.substr(0, slash), Plus::Refused);
    if (slash != std::string_view::npos) path = std::string(rest.substr(slash));
    // Port 0, an unreadable port or a refused connection leaves origin at -1 and produces the 502
    // below.
    if (port && *port > 0) origin = loopback_socket(*port, false, nullptr);
  }
  if (origin < 0) {
    send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", l);
    return;
  }
  // The request is rewritten to origin form; all headers except Proxy-Connection pass through as
  // received.
  std::string out = req->method + " " + path + " " + req->version + "\r\n";
  for (const auto& [name, value] : req->headers) {
    if (ascii_iequals(name, "Proxy-Connection")) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n" + req->body;
  if (send_all(origin, out, l)) {
    char chunk[4096];
    // The relay ends when the origin closes, fails or the listener stops.
    while (wait_fd(origin, POLLIN, l)) {
      ssize_t n = ::recv(origin, chunk, sizeof chunk, 0);
      if (n <= 0 || !send_all(fd, std::string_view(chunk, static_cast<std::size_t>(n)), l)) break;
    }
  }
  ::close(origin);
}

std::uint16_t refused_port() {
  std::uint16_t port = 0;
  // The socket listens only long enough to learn a kernel-chosen port; after close, nothing
  // listens there until some other socket takes it.
  int fd = loopback_socket(0, true, &port);
  ::close(fd);
  return port;
}

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> changes) {
  for (auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    // Each name's old value, or its absence, is saved before it is changed.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse means that a name changed twice ends with the value saved first, its
  // value from before the object existed.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

std::vector<std::pair<std::string, std::optional<std::string>>> no_proxy_env() {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                           "all_proxy", "NO_PROXY", "no_proxy"}) {
    // A nullopt value makes ScopedEnv unset the name; upper- and lower-case spellings are both
    // listed.
    out.emplace_back(name, std::nullopt);
  }
  return out;
}

}  // namespace corvane::test
