#include "probe.hpp"

namespace corvane {
// Placeholder until the monitor issue lands.
boost::asio::awaitable<ProbeResult> probe_gen204(std::string) {
  co_return ProbeResult{};
}
}  // namespace corvane
