#pragma once
// A small HTTP/1.1 client over a plain TCP socket (raw bytes in and out), and
// an in-process server on 127.0.0.1:0 with a real database.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db.hpp"
#include "settings.hpp"
#include "shutdown.hpp"
#include "state.hpp"
#include "web/server.hpp"

namespace corvane::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::string head;  // status line and headers, blank line included
  int status = 0;
  std::string reason;
  Headers headers;  // in wire order
  std::string body;

  // The first header of that name (ASCII case ignored), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// One client connection. Every read waits at most `timeout`; a read that
// waits longer throws.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send(std::string_view bytes);
  // The next answer; `head_request` when it answers a HEAD (no body follows).
  // Throws when the connection ends before a whole answer.
  HttpResponse read_response(bool head_request = false);
  // True when the server closed the connection with nothing more to read.
  bool closed_by_server();
  void shutdown_send();

 private:
  std::size_t fill();  // reads more into the buffer; 0 at end of stream
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// A request's bytes: request line, Host (unless given), Content-Length when
// there is a body or the method is POST, the headers, the body.
std::string request_bytes(std::uint16_t port, std::string_view method, std::string_view target,
                          const Headers& headers = {}, std::string_view body = {});

// One request on a fresh connection.
HttpResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                          const Headers& headers = {}, std::string_view body = {});
// A POST with Content-Type "application/json".
HttpResponse post_json(std::uint16_t port, std::string_view target, std::string_view body);

// Whether nothing listens on 127.0.0.1:port any more.
bool connection_refused(std::uint16_t port);

// The daemon's HTTP front on an io_context run by two threads, bound to
// 127.0.0.1:0, with an AppState over the given database.
class TestServer {
 public:
  explicit TestServer(Db db, Settings settings = {}, web::ServerLimits limits = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  AppState& state() { return *state_; }
  boost::asio::io_context& io() { return io_; }
  // Bytes of request bodies the server holds at this moment.
  std::size_t bodies_held() const { return bodies_->held(); }

  // Ends serving as the daemon's stop does.
  void stop();
  // True when the serve task ended within `limit`.
  bool wait_stopped(std::chrono::milliseconds limit);

 private:
  boost::asio::io_context io_;
  std::optional<AppState> state_;
  Stop stop_;
  std::promise<void> ended_;
  std::future<void> ended_future_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::shared_ptr<web::BodyBudget> bodies_;
};

}  // namespace corvane::test
