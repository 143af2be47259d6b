#pragma once
// A mutex for tasks.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <utility>

namespace corvane {

// A mutex whose waiters suspend (not block) and get it in arrival order;
// it may be held across suspension points.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex);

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

  boost::asio::awaitable<Guard> lock();
  // Takes the lock when it is free at once.
  bool try_lock(Guard& out);

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

}  // namespace corvane
