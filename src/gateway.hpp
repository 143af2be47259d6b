#pragma once
// Finds the LAN gateway's IPv4 address.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr std::chrono::seconds COMMAND_TIMEOUT{5};
inline constexpr const char* PROC_NET_ROUTE = "/proc/net/route";

struct RouteCandidate {
  std::string interface;
  boost::asio::ip::address_v4 gateway;
  std::uint32_t metric = 0;
  bool operator==(const RouteCandidate&) const = default;
};

// Where detection looks; tests point it elsewhere and shorten the limit.
struct GatewaySources {
  std::string route_file = PROC_NET_ROUTE;
  std::chrono::milliseconds command_limit = COMMAND_TIMEOUT;
};

// The override when set, else the best non-tunnel default route.
// Throws Error with one of the two detection messages.
boost::asio::awaitable<boost::asio::ip::address_v4> detect_gateway(std::string override_text);
boost::asio::awaitable<boost::asio::ip::address_v4> detect_gateway(std::string override_text,
                                                                   GatewaySources sources);

// Runs a local program found through PATH, sharing the daemon's standard
// input; its standard output, decoded lossily (exit status and standard error
// are not looked at). Throws Error "{program} timed out" or Error with the
// operating system's message; a timed-out program is left running and reaped.
boost::asio::awaitable<std::string> run_command(std::string program, std::vector<std::string> args,
                                                std::chrono::milliseconds limit = COMMAND_TIMEOUT);

// The candidates of the "default" lines of `ip route` output, in line order.
std::vector<RouteCandidate> parse_default_routes(std::string_view text);
// The candidates of `ip route get` output (any line with "via" and "dev").
std::vector<RouteCandidate> parse_route_lookup(std::string_view text);
// The default routes through a gateway in /proc/net/route text (header skipped).
std::vector<RouteCandidate> parse_proc_net_route(std::string_view text);

// Names are compared after ASCII lower-casing, by prefix.
bool is_tunnel_interface(std::string_view name);
int interface_rank(std::string_view name);  // 0 wired, 1 wireless, 2 bridge, 3 other

bool route_candidate_less(const RouteCandidate& a, const RouteCandidate& b);
// The first by a stable sort on route_candidate_less; nothing for an empty list.
std::optional<RouteCandidate> pick_best_route(std::vector<RouteCandidate> candidates);

}  // namespace corvane
