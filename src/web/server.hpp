#pragma once
// The HTTP front: what every listener of the daemon shares, and the serve
// task of one listener.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "shutdown.hpp"
#include "web/body_budget.hpp"
#include "web/connections.hpp"
#include "web/routes.hpp"

namespace corvane::web {

struct ServerLimits {
  // The request line and headers; also each chunk-size line with its
  // extensions, and the trailer section, which are read whole like a head.
  std::size_t head_bytes = 16 * 1024;
  std::chrono::milliseconds read_timeout{30'000};  // a request head, a body read, a write
  std::chrono::milliseconds idle_timeout{60'000};  // a kept-alive connection between requests
  // Open connections of all listeners of one front; 0: from the process's
  // descriptor limit, with a reserve for everything else.
  std::size_t max_connections = 0;
  // Request bodies kept at once by all connections of one front.
  std::size_t bodies_held = BODIES_HELD_LIMIT;
};

// Shared by every listener given a copy: the route table, the open
// connections under one cap, the bodies they hold under one bound, the
// limits and the stop.
struct Front {
  Front(RoutesPtr r, Stop s, ServerLimits l = {})
      : routes(std::move(r)),
        stop(std::move(s)),
        limits(l),
        open(std::make_shared<Connections>(l.max_connections)),
        bodies(std::make_shared<BodyBudget>(l.bodies_held)) {}
  RoutesPtr routes;
  Stop stop;
  ServerLimits limits;
  std::shared_ptr<Connections> open;
  std::shared_ptr<BodyBudget> bodies;
};

// Serves HTTP/1.1 on the listener, a task per connection, until the stop;
// then closes the listener and ends at once. No drain: the connections
// still open are neither closed nor waited for, and end with the runtime,
// which the daemon stops right after its stop. When every connection under
// the cap is busy, accepting waits; a failed accept is logged and accepting
// resumes a second later.
boost::asio::awaitable<void> serve_listener(boost::asio::ip::tcp::acceptor listener, Front front);

}  // namespace corvane::web
