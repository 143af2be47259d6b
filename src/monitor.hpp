#pragma once
// The failover monitor loop and the daily history pruning loop.
#include <boost/asio/awaitable.hpp>

#include "state.hpp"

namespace corvane {

// Never returns; runs a cycle at once and then one per check interval.
boost::asio::awaitable<void> monitor_loop(AppState state);

// Never returns; prunes at once and then once a day.
boost::asio::awaitable<void> prune_loop(Db db);

}  // namespace corvane
