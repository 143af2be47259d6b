#pragma once
// The connectivity probe of the gen_204 URL.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

inline constexpr const char* USER_AGENT = "corvane/0.1";
inline constexpr int PROBE_ATTEMPTS = 3;

struct ProbeResult {
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;
  bool operator==(const ProbeResult&) const = default;
};

// Three GETs of the URL; never fails.
boost::asio::awaitable<ProbeResult> probe_gen204(std::string url);

}  // namespace corvane
