/*
 * A one-slot channel holds the notification: notify's try_send fails quietly when the slot is
 * full, wait receives from it, and pending tests it.
 */
#include "kick.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace corvane {

Kick::Kick(boost::asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

void Kick::notify() {
  slot_.try_send(boost::system::error_code{});
}

boost::asio::awaitable<void> Kick::wait() {
  co_await slot_.async_receive(boost::asio::use_awaitable);
}

bool Kick::pending() const {
  return slot_.ready();
}

}  // namespace corvane
