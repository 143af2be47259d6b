#include "web/server.hpp"

namespace corvane::web {

class Router {
 public:
  explicit Router(AppState s) : state(std::move(s)) {}
  AppState state;
};

RouterPtr router(AppState state) {
  return std::make_shared<Router>(std::move(state));
}

boost::asio::awaitable<void> serve_listener(boost::asio::ip::tcp::acceptor listener,
                                            RouterPtr routes) {
  (void)routes;
  co_await shutdown_signal();
  listener.close();
}

}  // namespace corvane::web
