#pragma once
// The wake-up notifier of the monitor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace corvane {

// A wake-up notifier that keeps at most one pending notification.
class Kick {
 public:
  explicit Kick(boost::asio::any_io_executor ex);
  // Never blocks; a pending notification absorbs further ones.
  void notify();
  // Completes at once when a notification is pending and consumes it.
  boost::asio::awaitable<void> wait();
  // Whether a notification is pending, without consuming it.
  bool pending() const;

 private:
  mutable boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace corvane
