/*
 * Posts the status report to the configured collector URL at its interval. push_loop builds one
 * HTTP client and then loops: push_turn copies the trimmed URL and interval out of the settings,
 * posts the report as JSON when the URL is set, and returns the interval, which pause_of turns
 * into the timer's wait. The settings are read anew each turn, so an edit takes effect from the
 * next push.
 */
#include "pusher.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "json_text.hpp"
#include "log.hpp"
#include "pause.hpp"
#include "report.hpp"
#include "shutdown.hpp"
#include "text.hpp"

namespace corvane {

HttpClientOptions push_client_options() {
  HttpClientOptions options;
  options.timeout = PUSH_TIMEOUT;
  return client_user_agent(std::move(options));
}

boost::asio::awaitable<std::uint64_t> push_turn(HttpClient& client, AppState state) {
  // Only copies leave the lambda, so nothing from the settings is held while the post below waits
  // on the network.
  auto [url, minutes] = state.settings->read([](const Settings& s) {
    return std::pair{std::string(trim(s.push_url)),
                     std::max<std::uint64_t>(s.push_interval_min, 1)};
  });
  // A blank URL skips the post, but the loop still waits and rereads the settings on the next
  // turn.
  if (url.empty()) co_return minutes;
  try {
    StatusReport report = co_await build_status_report(state);
    std::string body = json_text(report_json(report));
    std::string content_type = "application/json";
    HttpAnswer answer = co_await client.post(url, std::move(body), std::move(content_type));
    log_event(PUSHER_TARGET, Level::Debug, "pushed status report",
              {{"status", answer.status_text()}, {"url", url}});
  } catch (const std::exception& e) {
    // A push abandoned by the shutdown did not fail.
    if (!shutting_down()) {
      log_event(PUSHER_TARGET, Level::Warn, "failed to push status report",
                {{"error", e.what()}, {"url", url}});
    }
  }
  co_return minutes;
}

boost::asio::awaitable<void> push_loop(AppState state) {
  std::optional<HttpClient> client;
  try {
    client.emplace(push_client_options());
  } catch (const std::exception& e) {
    std::string line = std::string("build push client: ") + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    std::uint64_t minutes = co_await push_turn(*client, state);
    timer.expires_after(pause_of(minutes));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace corvane
