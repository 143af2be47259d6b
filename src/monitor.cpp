#include "monitor.hpp"

#include "sync.hpp"

namespace corvane {

boost::asio::awaitable<void> monitor_loop(AppState) {
  co_await shutdown_signal();
}
boost::asio::awaitable<void> prune_loop(Db) {
  co_await shutdown_signal();
}

}  // namespace corvane
