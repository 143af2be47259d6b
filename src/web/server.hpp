#pragma once
// The HTTP front: the route table and the serve task of one listener.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "state.hpp"

namespace corvane::web {

class Router;
using RouterPtr = std::shared_ptr<const Router>;

// Builds the route table around the state. Never fails.
RouterPtr router(AppState state);

// The cores this process may run on (its CPU affinity as the calling
// thread sees it), else the machine's count; at least 1. Sizes the runtime.
unsigned usable_cores();

// A listener bound to `addr` whose socket is close-on-exec from its creation,
// so no child process inherits it; address reuse on, IPv6 only for an IPv6
// address. Throws boost::system::system_error with the system's error code.
boost::asio::ip::tcp::acceptor open_listener(const boost::asio::any_io_executor& ex,
                                             const boost::asio::ip::tcp::endpoint& addr);

// Limits of one connection.
struct ServerLimits {
  std::size_t head_bytes = 16 * 1024;              // request line and headers
  std::chrono::milliseconds read_timeout{30'000};  // a request head, or a body read
  std::chrono::milliseconds idle_timeout{60'000};  // a kept-alive connection between requests
  // Open connections of all listeners of one route table; 0: from the
  // process's descriptor limit, with a reserve for everything else.
  std::size_t max_connections = 0;
};

// Serves HTTP/1.1 on the listener, a task per connection, until the
// shutdown signal; then stops accepting and closes idle connections. The
// daemon stops its runtime right after the signal, so a request being
// answered then is dropped with its connection.
// At the connection cap a new client closes the oldest connection that has
// no request in progress; when all are busy, accepting waits.
boost::asio::awaitable<void> serve_listener(boost::asio::ip::tcp::acceptor listener,
                                            RouterPtr routes);

// serve_listener with the end of `stop` in place of the shutdown signal.
boost::asio::awaitable<void> serve_until(boost::asio::ip::tcp::acceptor listener, RouterPtr routes,
                                         boost::asio::awaitable<void> stop,
                                         ServerLimits limits = {});

}  // namespace corvane::web
