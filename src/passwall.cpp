#include "passwall.hpp"

namespace corvane {
// Placeholder until the router link lands.
boost::asio::awaitable<PasswallState> read_passwall_state(const RemoteShell&) {
  throw Error("not built yet");
  co_return PasswallState{};
}
std::string shell_quote(std::string_view t) {
  return "'" + std::string(t) + "'";
}
boost::asio::awaitable<std::optional<std::string>> switch_node(const RemoteShell&,
                                                               const std::string&,
                                                               std::chrono::milliseconds) {
  throw Error("not built yet");
  co_return std::nullopt;
}
std::optional<std::string> selected_label(const PasswallState&) {
  return std::nullopt;
}
std::string node_test_command(const std::string& id) {
  return id;
}
boost::asio::awaitable<NodeTestOutcome> run_node_url_test(const RemoteShell&, const std::string&) {
  throw Error("not built yet");
  co_return NodeTestOutcome{};
}
NodeTestOutcome parse_url_test_output(std::string_view) {
  return {};
}
}  // namespace corvane
