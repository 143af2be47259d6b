#include "probe.hpp"

#include <algorithm>

namespace corvane {

HttpClientOptions client_user_agent(HttpClientOptions options) {
  options.user_agent = USER_AGENT;
  return options;
}

boost::asio::awaitable<ProbeResult> probe_gen204(std::string url, ProbeLimits limits) {
  std::optional<std::uint64_t> best;
  try {
    HttpClientOptions options;
    options.timeout = limits.timeout;
    options.connect_timeout = limits.connect_timeout;
    HttpClient client(client_user_agent(std::move(options)));
    for (int i = 0; i < PROBE_ATTEMPTS; ++i) {
      // Read before the URL is parsed: the time covers lookup, connection,
      // TLS and the wait for the answer.
      const auto t0 = std::chrono::steady_clock::now();
      try {
        HttpAnswer answer = co_await client.get(url);
        if (answer.status >= 200 && answer.status <= 299) {
          auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - t0);
          auto ms = static_cast<std::uint64_t>(elapsed.count());
          best = best ? std::min(*best, ms) : ms;
        }
      } catch (const std::exception&) {
        // A failed attempt only counts as unsuccessful.
      }
    }
  } catch (const std::exception&) {
    // No client: every attempt is a failure.
  }
  co_return ProbeResult{best.has_value(), best};
}

}  // namespace corvane
