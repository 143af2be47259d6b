#pragma once
// One accepted connection served to its end, its requests one after
// another, each read top to bottom: plan, read the body, answer, write.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/connections.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace corvane::web {

// Runs on `conn`'s strand and never throws; the socket is closed when it
// ends. A request that cannot be read as HTTP/1.x is answered with its error
// status and the connection closed.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              const Routes& routes, Connection& conn,
                                              const ServerLimits& limits);

}  // namespace corvane::web
