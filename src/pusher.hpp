#pragma once
// Posts the status report to the collector URL at its interval.
#include <boost/asio/awaitable.hpp>

#include "state.hpp"

namespace corvane {

// Never returns while pushes can be made.
boost::asio::awaitable<void> push_loop(AppState state);

}  // namespace corvane
