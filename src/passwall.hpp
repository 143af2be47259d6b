#pragma once
// PassWall's nodes and TCP node, read and switched through `uci` on the router.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh.hpp"

namespace corvane {

struct Node {
  std::string id;
  std::string label;
  std::optional<std::string> host;
  std::optional<std::string> kind;
  bool operator==(const Node&) const = default;
};

struct PasswallState {
  std::vector<Node> nodes;
  std::optional<std::string> selected;
  bool operator==(const PasswallState&) const = default;
};

inline constexpr const char* SHOW_PASSWALL_CMD = "uci show passwall";
inline constexpr const char* READ_SELECTED_NODE_CMD =
    "uci -q get passwall.@global[0].tcp_node || uci -q get passwall.@global[0].node";
inline constexpr const char* REVERT_PASSWALL_CMD = "uci revert passwall";
inline constexpr int READBACK_ATTEMPTS = 3;
inline constexpr std::chrono::seconds READBACK_DELAY{2};

// Throws the runner's error, or SshError::non_zero when the show command fails.
boost::asio::awaitable<PasswallState> read_passwall_state(const RemoteShell& shell);

// The node id that READ_SELECTED_NODE_CMD printed, trimmed; nothing when it
// is not a uci section name (ASCII letters, digits and '_'; not empty).
std::optional<std::string> selected_from_output(std::string_view stdout_text);

// Parses `uci show passwall` output (no remote fallback for the selection);
// lines that fit no rule are ignored, so it never fails.
PasswallState parse_passwall_show(std::string_view output);

// One single-quoted word of the POSIX shell; each ' inside becomes '\''.
std::string shell_quote(std::string_view text);

// Sets the TCP node (and the older "node" option), commits and restarts PassWall.
std::string switch_node_command(const std::string& node_id);

// The id read back after the switch, or nothing when no read-back gave one.
// Throws the runner's error when the switch command did not run. When it
// exited non-zero, REVERT_PASSWALL_CMD runs so that a staged value does not
// pose as the running node (up to READBACK_ATTEMPTS runs, `readback_delay`
// apart, until one exits 0; none after a time-out); the switch still happened
// when a revert exits 0 and a read-back then names `node_id`, else
// SshError::non_zero (stderr trimmed) is thrown. The shell must outlive the call; the id is copied.
boost::asio::awaitable<std::optional<std::string>> switch_node(
    const RemoteShell& shell, std::string node_id,
    std::chrono::milliseconds readback_delay = READBACK_DELAY);

// The selected node's label, else its id; nothing when none is selected.
std::optional<std::string> selected_label(const PasswallState& state);
// Full Unicode lower-casing, then byte-wise order.
bool node_label_less(std::string_view a, std::string_view b);

// The outcome of PassWall's URL test of one node.
struct NodeTestOutcome {
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;
  bool operator==(const NodeTestOutcome&) const = default;
};

// "/usr/share/passwall/test.sh url_test_node " + quoted id + " urltest_node".
std::string node_test_command(const std::string& node_id);
// Throws the runner's error unchanged, and SshError::non_zero (stderr
// trimmed) when ssh itself failed (exit SSH_FAILED).
boost::asio::awaitable<NodeTestOutcome> run_node_url_test(const RemoteShell& shell,
                                                          std::string node_id);
// Reads the first "status:seconds" line; never fails (unreadable: not reachable).
NodeTestOutcome parse_url_test_output(std::string_view output);

}  // namespace corvane
