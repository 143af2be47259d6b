#pragma once
// The status report: served at /api/status and pushed to the collector.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "passwall.hpp"
#include "state.hpp"

namespace corvane {

struct StatusReport {
  std::optional<std::string> lan_ip;
  std::string machine_name;
  std::optional<std::string> gateway_ip;
  std::optional<std::uint64_t> gen204_ping_ms;
  bool healthy = false;
  std::vector<Node> hosts;
  std::optional<std::string> selected_node;
  std::optional<std::string> selected_label;
  std::optional<std::string> updated_at;
  std::optional<std::string> note;
  std::string generated_at;
};

// Copies the live status, then the gateway (never both locks at once); the
// LAN address (a connected UDP socket, no datagram sent) and the host name
// are short blocking calls on the calling thread. Never fails.
boost::asio::awaitable<StatusReport> build_status_report(AppState state);

// The eleven keys in declared order, absent values as null.
nlohmann::ordered_json report_json(const StatusReport& report);
// A node in declared key order: id, label, host, kind.
nlohmann::ordered_json node_json(const Node& node);

}  // namespace corvane
