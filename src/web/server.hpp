#pragma once
// The HTTP front: the route table and the serve task of one listener.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "state.hpp"

namespace corvane::web {

class Router;
using RouterPtr = std::shared_ptr<const Router>;

// Builds the route table around the state. Never fails.
RouterPtr router(AppState state);

// Serves HTTP/1.1 on the listener, a task per connection, until the
// shutdown signal; then stops accepting and lets open connections finish.
boost::asio::awaitable<void> serve_listener(boost::asio::ip::tcp::acceptor listener,
                                            RouterPtr routes);

}  // namespace corvane::web
