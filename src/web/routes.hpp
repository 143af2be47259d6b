#pragma once
// The route table: the handlers of each path, each behind one adapter that
// reads what the handler's type asks for (a JSON payload, a query, or
// nothing), around the state that every handler call gets a copy of.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "state.hpp"
#include "web/reply.hpp"

namespace corvane::web {

// What a handler gets of its request beyond the state.
struct Incoming {
  std::string_view query;
  std::string body;  // read only for an endpoint with json_body
};

// A handler behind its adapter; its input read wrong is answered with the
// reader's rejection, and the handler does not run.
struct Endpoint {
  boost::asio::awaitable<Reply> (*run)(AppState, const Incoming&) = nullptr;
  bool json_body = false;  // from the handler's type: it reads a JSON payload
  explicit operator bool() const { return run != nullptr; }
};

struct Route {
  std::string_view path;
  Endpoint get;  // also answers HEAD
  Endpoint post;
};

// The methods of the route for Allow: "GET,HEAD", "POST" or "GET,HEAD,POST".
std::string_view allow_of(const Route& route);

class Routes {
 public:
  explicit Routes(AppState state) : state_(std::move(state)) {}
  // The route of exactly this path (no decoding, case-sensitive), or nothing.
  const Route* find(std::string_view path) const;
  // Runs the endpoint on a copy of the state; an exception that escapes the
  // handler is answered 500 with its outermost message.
  boost::asio::awaitable<Reply> run(Endpoint endpoint, const Incoming& in) const;

 private:
  AppState state_;
};

using RoutesPtr = std::shared_ptr<const Routes>;

// Builds the route table around the state. Never fails.
RoutesPtr router(AppState state);

}  // namespace corvane::web
