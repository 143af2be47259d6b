#pragma once
// One accepted connection served to its end, its requests one after
// another, each read top to bottom: plan, read the body, answer, write.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/body_budget.hpp"
#include "web/connections.hpp"
#include "web/routes.hpp"
#include "web/server.hpp"

namespace corvane::web {

// Runs on `conn`'s strand and never throws; the socket is closed when it
// ends. A request that cannot be read as HTTP/1.x (its head, a chunk-size
// line or its trailers past the head limit) is answered with its error
// status and the connection closed. A body kept for a handler takes its
// share of `bodies` while it is held; with no room, the request is answered
// 503 and the connection closed.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              const Routes& routes, Connection& conn,
                                              const ServerLimits& limits, BodyBudget& bodies);

}  // namespace corvane::web
