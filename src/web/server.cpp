#include "web/server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>

#include "log.hpp"
#include "sockets.hpp"
#include "web/session.hpp"

namespace corvane::web {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// While every open connection is busy: short, so that room made by one is
// soon taken, yet no spin.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// After a failed accept: a persistent error is logged once a second.
constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};

asio::awaitable<void> session(tcp::socket socket, Front front, std::shared_ptr<Connection> conn) {
  co_await serve_connection(std::move(socket), *front.routes, *conn, front.limits, *front.bodies);
  front.open->remove(conn);
}

// A connection that ended before it was accepted: skipped without a word.
bool skipped_accept_error(int err) {
  return err == ECONNREFUSED || err == ECONNABORTED || err == ECONNRESET || err == EPROTO;
}

asio::awaitable<void> pause(tcp::acceptor& listener, std::chrono::milliseconds length) {
  asio::steady_timer timer(listener.get_executor(), length);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> pause_after_error(tcp::acceptor& listener, const std::string& text) {
  log_event(LOG_TARGET, Level::Error, "accept error: " + text);
  co_await pause(listener, ACCEPT_ERROR_PAUSE);
}

// The listener is non-blocking: accept until none is waiting, then wait for
// the next one.
asio::awaitable<void> accept_loop(tcp::acceptor& listener, const Front& front) {
  for (;;) {
    if (front.open->full_of_busy()) {
      co_await pause(listener, ACCEPT_PAUSE);
      continue;
    }
    const int fd = accept_cloexec(listener.native_handle());
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) co_await pause_after_error(listener, ec.message());
      } else if (!skipped_accept_error(err)) {
        co_await pause_after_error(
            listener, boost::system::error_code(err, boost::system::system_category()).message());
      }
      continue;
    }
    asio::any_io_executor strand = asio::make_strand(listener.get_executor());
    tcp::socket socket(strand);
    boost::system::error_code ec;
    socket.assign(listener.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(strand, session(std::move(socket), front, front.open->admit(strand)),
                   asio::detached);
  }
}

asio::awaitable<void> serve_on_strand(tcp::acceptor listener, Front front) {
  // Accepting reads the native handle until it would block.
  boost::system::error_code nb;
  listener.native_non_blocking(true, nb);
  try {
    using namespace asio::experimental::awaitable_operators;
    co_await (accept_loop(listener, front) || front.stop.wait());
  } catch (...) {
    // Either way the listener stops here.
  }
  boost::system::error_code ec;
  listener.close(ec);
}

}  // namespace

asio::awaitable<void> serve_listener(tcp::acceptor listener, Front front) {
  asio::any_io_executor strand = asio::make_strand(listener.get_executor());
  co_await asio::co_spawn(strand, serve_on_strand(std::move(listener), std::move(front)),
                          asio::use_awaitable);
}

}  // namespace corvane::web
