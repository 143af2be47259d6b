#pragma once
// The daemon's shutdown: the signal wait of its owner, the stop it hands
// down, and the process-wide state that stops children and transfers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace corvane {

// A wait for SIGINT or SIGTERM whose handlers are set up when it is built,
// so a signal that comes before wait() is awaited is not missed.
class ShutdownWait {
 public:
  explicit ShutdownWait(boost::asio::any_io_executor ex);
  // Completes on the signal, or at once when the handlers could not be set
  // up or the signal has come already (a second call). Once the signal has
  // come, its handlers stay until the process exits, this object's end
  // included: later signals are taken and dropped.
  boost::asio::awaitable<void> wait();

 private:
  std::unique_ptr<boost::asio::signal_set> signals_;
  bool failed_ = false;
};

// The daemon's shutdown, once for the whole process: begun when the daemon
// sees its signal, never undone. From then on no child process starts and
// an outbound HTTP transfer in flight is abandoned; database work goes on.
// Safe from any thread; waits for a ShutdownHold that lives.
void begin_shutdown();
bool shutting_down();

// Keeps the shutdown from beginning while it lives, so that work begun under
// it (starting a child) is never half-way when the shutdown is seen. Hold it
// only for a short, non-blocking step.
class ShutdownHold {
 public:
  ShutdownHold();
  // False when the shutdown had begun already: do not start the work.
  bool allowed() const { return allowed_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  bool allowed_;
};

// Calls `wake` once if the shutdown begins while it lives (at once when it
// has begun already). `wake` runs on the thread that begins the shutdown,
// under a lock that the destructor also takes: it must be short and must
// not block.
class ShutdownWatch {
 public:
  explicit ShutdownWatch(std::function<void()> wake);
  ~ShutdownWatch();
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

 private:
  friend void begin_shutdown();
  std::function<void()> wake_;
};

// A stop that is requested once and seen by every copy: a wait on it
// completes at the request, or at once when it came before. Safe from any
// thread.
class Stop {
 public:
  explicit Stop(boost::asio::any_io_executor ex);
  void request() const;
  boost::asio::awaitable<void> wait() const;

 private:
  // Closed by the request: a closed channel ends every receive, later ones too.
  std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>
      ended_;
};

}  // namespace corvane
