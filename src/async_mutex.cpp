/*
 * Implements the task mutex as a channel of capacity one that holds a single token. lock and
 * try_lock receive the token, and a guard's release sends it back.
 */
#include "async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace corvane {

AsyncMutex::AsyncMutex(boost::asio::any_io_executor ex) : token_(std::move(ex), 1) {
  // Puts the one token in, so the mutex starts free.
  token_.try_send(boost::system::error_code{});
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await token_.async_receive(boost::asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncMutex::try_lock(Guard& out) {
  bool got = token_.try_receive([](boost::system::error_code) {});
  if (got) out = Guard(this);
  return got;
}

void AsyncMutex::Guard::release() {
  if (m_ != nullptr) {
    m_->token_.try_send(boost::system::error_code{});
    m_ = nullptr;
  }
}

}  // namespace corvane
