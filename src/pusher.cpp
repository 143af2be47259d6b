#include "pusher.hpp"

namespace corvane {

boost::asio::awaitable<void> push_loop(AppState) {
  co_await shutdown_signal();
}

}  // namespace corvane
