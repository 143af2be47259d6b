#pragma once
// Runtime helpers: the blocking pool, an asynchronous FIFO mutex, the
// one-slot wake-up notifier, copy-in/copy-out guarded values, the shutdown
// signal wait and the process's shutdown state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace corvane {

namespace asio = boost::asio;

// The process's pool of blocking threads (SQLite, curl, file reads).
asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes the caller on its own
// executor. The work's exceptions pass through unchanged. (Built on a plain
// initiation, not a coroutine lambda: g++ 12 mishandles captured state there.)
template <class F>
auto run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [](auto handler, F w) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(blocking_pool(), [h = std::move(handler), w = std::move(w), ex]() mutable {
            std::exception_ptr ep;
            try {
              w();
            } catch (...) {
              ep = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
          });
        },
        asio::use_awaitable, std::move(work));
  } else {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        [](auto handler, F w) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(blocking_pool(), [h = std::move(handler), w = std::move(w), ex]() mutable {
            std::exception_ptr ep;
            std::optional<R> r;
            try {
              r.emplace(w());
            } catch (...) {
              ep = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), ep, r = std::move(r)]() mutable {
              std::move(h)(ep, r ? std::move(*r) : R{});
            });
          });
        },
        asio::use_awaitable, std::move(work));
  }
}

// A pause of `minutes` minutes of `unit` each (tests shorten the minute); a
// pause of absurd length stays within what the clock can hold (a century).
std::chrono::milliseconds pause_of(std::uint64_t minutes,
                                   std::chrono::milliseconds unit = std::chrono::minutes(1));

// A mutex whose waiters suspend (not block) and get it in arrival order;
// it may be held across suspension points.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor ex);

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();

   private:
    AsyncMutex* m_ = nullptr;
  };

  asio::awaitable<Guard> lock();
  // Takes the lock when it is free at once.
  bool try_lock(Guard& out);

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

// A wake-up notifier that keeps at most one pending notification.
class Kick {
 public:
  explicit Kick(asio::any_io_executor ex);
  // Never blocks; a pending notification absorbs further ones.
  void notify();
  // Completes at once when a notification is pending and consumes it.
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A value only copied in and out under a read/write lock; never held across
// a suspension point.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::unique_lock lock(mutex_);
    value_ = std::move(v);
  }
  // Runs f(T&) under the write lock and returns its result.
  template <class F>
  auto update(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }
  // Runs f(const T&) under the read lock and returns its result.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(static_cast<const T&>(value_));
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// A wait for SIGINT or SIGTERM whose handlers are set up when it is built,
// so a signal that comes before wait() is awaited is not missed.
class ShutdownWait {
 public:
  explicit ShutdownWait(asio::any_io_executor ex);
  // Completes on the signal, or at once when the handlers could not be set up.
  asio::awaitable<void> wait();

 private:
  asio::signal_set signals_;
  bool failed_ = false;
};

// Completes on the first SIGINT or SIGTERM after it began to wait, or at once
// when the handlers cannot be set up. Each call waits on its own.
asio::awaitable<void> shutdown_signal();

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

}  // namespace corvane
