#pragma once
// The JSON API handlers and the API's error answer.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

#include "settings.hpp"
#include "state.hpp"
#include "web/json_body.hpp"
#include "web/query.hpp"
#include "web/reply.hpp"

namespace corvane::web {

// Status, Content-Type "application/json" and {"error":message,"ok":false}.
Reply api_error(unsigned status, std::string_view message);

// The fifteen keys of the view in byte-wise order; never fails.
nlohmann::json settings_view_to_json(const SettingsView& view);

// None of the handlers throws: failures are api_error answers.
boost::asio::awaitable<Reply> get_status(AppState state);
boost::asio::awaitable<Reply> get_nodes(AppState state);
// 500 with the database's message.
boost::asio::awaitable<Reply> get_stats(AppState state);
boost::asio::awaitable<Reply> get_history(AppState state, HistoryQuery query);

boost::asio::awaitable<Reply> get_settings(AppState state);
// Both saves hold save_lock from their copy of the settings to the
// replacement. 500 when the save failed; a failed gateway detection empties
// the gateway.
boost::asio::awaitable<Reply> post_settings(AppState state, SettingsPayload payload);
boost::asio::awaitable<Reply> post_auto(AppState state, AutoPayload payload);

// Holds switch_lock for the whole request; 503 without gateway, 502 when the
// switch command did not run.
boost::asio::awaitable<Reply> post_switch(AppState state, SwitchPayload payload);
// 503 without gateway, 502 when the test command did not run.
boost::asio::awaitable<Reply> post_test_node(AppState state, TestNodePayload payload);
// 503 without gateway, 502 when the node list could not be read.
boost::asio::awaitable<Reply> post_test_ssh(AppState state);
boost::asio::awaitable<Reply> post_check_now(AppState state);

}  // namespace corvane::web
