#include "report.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "sockets.hpp"
#include "text.hpp"

namespace corvane {

namespace {

constexpr const char* LAN_IP_PROBE_ADDR = "192.0.2.1";
constexpr std::uint16_t LAN_IP_PROBE_PORT = 80;
constexpr const char* UNKNOWN_MACHINE_NAME = "unknown";

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

class LanProbeSocket {
 public:
  LanProbeSocket() : fd_(cloexec_socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~LanProbeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LanProbeSocket(const LanProbeSocket&) = delete;
  LanProbeSocket& operator=(const LanProbeSocket&) = delete;

  // Dissolves the association, which also drops the chosen source address
  // and the automatic port, so that the next connect picks them afresh.
  bool dissolve() {
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    return fd_ >= 0 && ::connect(fd_, &unspec, sizeof unspec) == 0;
  }

  std::optional<std::string> local_address() {
    if (fd_ < 0) return std::nullopt;
    // Connecting a UDP socket only picks the route and the local address.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(LAN_IP_PROBE_PORT);
    if (::inet_pton(AF_INET, LAN_IP_PROBE_ADDR, &peer.sin_addr) != 1) return std::nullopt;
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      return std::nullopt;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    if (local.ss_family != AF_INET) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
  }

 private:
  int fd_;
};

// The IPv4 address the system would send from towards the LAN, or nothing.
std::optional<std::string> local_lan_ip() {
#if defined(__linux__)
  // One socket per thread, dissolved and connected again per report: three
  // system calls instead of five.
  thread_local LanProbeSocket socket;
  if (!socket.dissolve()) return std::nullopt;
  return socket.local_address();
#else
  // BSD-derived systems report an error from the dissolving connect even
  // when it worked: a fresh socket per report there.
  LanProbeSocket socket;
  return socket.local_address();
#endif
}

std::string machine_name() {
  // The buffer's size is fixed for the process; the name itself is asked
  // for every time.
  static const std::size_t size =
      static_cast<std::size_t>(std::max(255L, ::sysconf(_SC_HOST_NAME_MAX))) + 1;
  thread_local std::vector<char> buf(size, '\0');
  std::fill(buf.begin(), buf.end(), '\0');
  if (::gethostname(buf.data(), size - 1) != 0) return UNKNOWN_MACHINE_NAME;
  std::string name(buf.data());
  if (!is_valid_utf8(name)) return UNKNOWN_MACHINE_NAME;
  return name;
}

}  // namespace

boost::asio::awaitable<StatusReport> build_status_report(AppState state) {
  MonitorStatus status = state.status->get();
  auto gateway = state.gateway->get();

  StatusReport r;
  if (status.last_probe) {
    r.gen204_ping_ms = status.last_probe->latency_ms;
    r.healthy = status.last_probe->reachable;
  }
  if (status.passwall_state) {
    r.selected_label = selected_label(*status.passwall_state);
    r.selected_node = status.passwall_state->selected;
    r.hosts = std::move(status.passwall_state->nodes);
  }
  r.updated_at = std::move(status.updated_at);
  r.note = std::move(status.note);
  r.lan_ip = local_lan_ip();
  r.machine_name = machine_name();
  if (gateway) r.gateway_ip = gateway->to_string();
  r.generated_at = rfc3339_now();
  co_return r;
}

nlohmann::ordered_json node_json(const Node& node) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = node.id;
  j["label"] = node.label;
  j["host"] = or_null(node.host);
  j["kind"] = or_null(node.kind);
  return j;
}

nlohmann::ordered_json report_json(const StatusReport& r) {
  nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
  for (const auto& n : r.hosts) hosts.push_back(node_json(n));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["lan_ip"] = or_null(r.lan_ip);
  j["machine_name"] = r.machine_name;
  j["gateway_ip"] = or_null(r.gateway_ip);
  j["gen204_ping_ms"] = or_null(r.gen204_ping_ms);
  j["healthy"] = r.healthy;
  j["hosts"] = std::move(hosts);
  j["selected_node"] = or_null(r.selected_node);
  j["selected_label"] = or_null(r.selected_label);
  j["updated_at"] = or_null(r.updated_at);
  j["note"] = or_null(r.note);
  j["generated_at"] = r.generated_at;
  return j;
}

}  // namespace corvane
