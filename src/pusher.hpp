#pragma once
// Posts the status report to the collector URL at its interval.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "http_client.hpp"
#include "state.hpp"

namespace corvane {

inline constexpr std::chrono::seconds PUSH_TIMEOUT{10};
inline constexpr std::string_view PUSHER_TARGET = "corvane::pusher";

// The push client's build: a 10 s limit per request and USER_AGENT.
HttpClientOptions push_client_options();

// One turn: reads push_url (trimmed) and push_interval_min under the settings
// read lock, posts the report when the URL is not blank and logs the outcome.
// Returns the pause before the next turn in minutes (0 counts as 1). Never fails.
boost::asio::awaitable<std::uint64_t> push_turn(HttpClient& client, AppState state);

// Runs a turn at once and then after every pause; never returns, except at
// once (with "build push client" and the error on standard error) when its
// client cannot be built.
boost::asio::awaitable<void> push_loop(AppState state);

}  // namespace corvane
