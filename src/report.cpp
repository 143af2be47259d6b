#include "report.hpp"

namespace corvane {
// Placeholder until the monitor issue lands.
boost::asio::awaitable<StatusReport> build_status_report(AppState) {
  co_return StatusReport{};
}
nlohmann::ordered_json report_json(const StatusReport&) {
  return nlohmann::ordered_json::object();
}
nlohmann::ordered_json node_json(const Node&) {
  return nlohmann::ordered_json::object();
}
}  // namespace corvane
