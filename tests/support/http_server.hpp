#pragma once
// Small local HTTP servers for the client tests, on 127.0.0.1 with a port
// chosen by the system: scripted answers (status, delay, hang, endless body,
// held until the test releases them) with every request recorded, and a
// forward proxy to loopback origins.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  // When the server had read the whole request.
  std::chrono::steady_clock::time_point received;
  // The first header of that name (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// What the scripted server does with one request.
struct CannedReply {
  enum class Kind { Answer, Hang, Close };
  Kind kind = Kind::Answer;
  int status = 204;
  std::string reason = "Scripted";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A chunked body that never ends: only a client that stops after the
  // headers gets done with it.
  bool endless_body = false;
  // Waited before the status line is written.
  std::chrono::milliseconds delay{0};
  // Not answered before the test releases it (HttpServer::release).
  bool wait_for_release = false;

  static CannedReply with_status(int status, std::chrono::milliseconds delay = {}) {
    CannedReply r;
    r.status = status;
    r.delay = delay;
    return r;
  }
  // Answers only once the test has released it.
  static CannedReply held(int status = 204) {
    CannedReply r;
    r.status = status;
    r.wait_for_release = true;
    return r;
  }
  // Reads the request and never answers.
  static CannedReply hang() {
    CannedReply r;
    r.kind = Kind::Hang;
    return r;
  }
  // Reads the request and closes the connection without a byte.
  static CannedReply close() {
    CannedReply r;
    r.kind = Kind::Close;
    return r;
  }
};

// Accepts on 127.0.0.1:0 and serves every connection in a thread of its own.
class LoopbackListener {
 public:
  using Handler = std::function<void(int fd, const LoopbackListener& listener)>;
  explicit LoopbackListener(Handler handler);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool stopping() const;
  // Waits up to `limit`; returns early (true) once stopping.
  bool wait_stop(std::chrono::milliseconds limit) const;
  // Ends the accept loop and every connection; idempotent.
  void stop();

 private:
  void accept_loop();
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// One request per connection; every answer says "Connection: close".
class HttpServer {
 public:
  using Script = std::function<CannedReply(std::size_t index, const RecordedRequest&)>;
  explicit HttpServer(Script script);
  // Reply i answers request i; the last one answers all later requests.
  explicit HttpServer(std::vector<CannedReply> replies);
  ~HttpServer();

  std::uint16_t port() const { return listener_->port(); }
  std::string url(std::string_view path = "/gen_204") const;
  std::vector<RecordedRequest> requests() const;
  // True once at least `n` requests were recorded within `limit`.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Lets the held reply to request `index` go (at once if it has not come
  // yet); returns the moment of release, before the reply is written.
  std::chrono::steady_clock::time_point release(std::size_t index);
  // Waits for request `index`, holds it `hold` from its receipt, releases it.
  std::chrono::steady_clock::time_point release_after(std::size_t index,
                                                      std::chrono::nanoseconds hold);

 private:
  void serve(int fd, const LoopbackListener& listener);
  Script script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<bool> released_;
  bool closing_ = false;
  std::unique_ptr<LoopbackListener> listener_;
};

// A forward proxy for absolute-form HTTP requests to 127.0.0.1 origins;
// records each request line as received.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  std::string url() const;
  std::vector<std::string> request_lines() const;

 private:
  void serve(int fd, const LoopbackListener& listener);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::unique_ptr<LoopbackListener> listener_;
};

// A port on 127.0.0.1 where nothing listens (connections are refused).
std::uint16_t refused_port();

// Sets or unsets environment variables for its lifetime, then restores them.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Unsets every proxy variable, so that loopback requests go direct.
std::vector<std::pair<std::string, std::optional<std::string>>> no_proxy_env();

}  // namespace corvane::test
