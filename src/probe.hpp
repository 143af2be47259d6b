#pragma once
// The connectivity probe of the gen_204 URL.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http_client.hpp"

namespace corvane {

inline constexpr const char* USER_AGENT = "corvane/0.1";
inline constexpr int PROBE_ATTEMPTS = 3;
inline constexpr std::chrono::seconds PROBE_TIMEOUT{6};
inline constexpr std::chrono::seconds PROBE_CONNECT_TIMEOUT{4};

struct ProbeResult {
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;
  bool operator==(const ProbeResult&) const = default;
};

// Limits of one attempt; the product keeps the defaults, tests shorten them.
struct ProbeLimits {
  std::chrono::milliseconds timeout = PROBE_TIMEOUT;
  std::chrono::milliseconds connect_timeout = PROBE_CONNECT_TIMEOUT;
};

// The options with USER_AGENT as the user agent.
HttpClientOptions client_user_agent(HttpClientOptions options);

// Three GETs of the URL on a client of its own, the best 2xx time in whole
// milliseconds; never fails (no answer, or none in 200-299, is unreachable).
boost::asio::awaitable<ProbeResult> probe_gen204(std::string url, ProbeLimits limits = {});

}  // namespace corvane
