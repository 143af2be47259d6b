#include "gateway.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "blocking.hpp"
#include "error.hpp"
#include "listen.hpp"
#include "process.hpp"
#include "text.hpp"

namespace corvane {
namespace {

constexpr const char* NO_GATEWAY =
    "could not auto-detect a LAN gateway (all default routes are tunnels or unparseable); set a "
    "manual gateway in Settings";

// Matched as prefixes of the lowercased interface name; any route over such an interface is
// dropped.
constexpr std::array<std::string_view, 11> TUNNEL_PREFIXES = {
    "utun", "tun", "ppp", "wg", "tap", "ipsec", "gpd", "tailscale", "zt", "gif", "stf"};

bool has_prefix(std::string_view lowered, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return lowered.starts_with(p); });
}

// Splits on space, tab, CR, VT and FF and drops empty tokens, so runs of blanks and a trailing
// '\r' add no fields.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// Splits at '\n': a last line without one is kept, a trailing '\n' adds no empty line, and empty
// text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// "via", "dev" and "metric" each take the next token; the last one counts.
std::optional<RouteCandidate> route_from_tokens(const std::vector<std::string_view>& tokens) {
  std::optional<boost::asio::ip::address_v4> via;
  std::optional<std::string> dev;
  std::uint32_t metric = 0;
  // Stops one token before the end so each key has a value; a trailing "via" alone is ignored.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const auto& value = tokens[i + 1];
    if (tokens[i] == "via") {
      via = parse_ipv4_strict(value);
    } else if (tokens[i] == "dev") {
      dev = std::string(value);
    } else if (tokens[i] == "metric") {
      // An unparseable metric counts as 0, which ranks the route first.
      metric = parse_int<std::uint32_t>(value).value_or(0);
    }
  }
  // A route needs a valid gateway and a device, and its device must not be a tunnel.
  if (!via || !dev || is_tunnel_interface(*dev)) return std::nullopt;
  return RouteCandidate{*dev, *via, metric};
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> from_command(
    std::vector<std::string> args, std::chrono::milliseconds limit,
    std::vector<RouteCandidate> (*parse)(std::string_view)) {
  std::string text;
  try {
    text = co_await run_command("ip", std::move(args), limit);
  } catch (const Error&) {
    co_return std::nullopt;  // a missing, failing or slow `ip` only skips this step
  }
  // The best candidate of this source wins; an empty parse falls through to the next source.
  if (auto best = pick_best_route(parse(text))) co_return best->gateway;
  co_return std::nullopt;
}

}  // namespace

bool is_tunnel_interface(std::string_view name) {
  auto lowered = ascii_to_lower(name);
  return std::any_of(TUNNEL_PREFIXES.begin(), TUNNEL_PREFIXES.end(),
                     [&](std::string_view p) { return lowered.starts_with(p); });
}

int interface_rank(std::string_view name) {
  auto lowered = ascii_to_lower(name);
  // "en" already covers "eno", "enp" and "ens", and "wl" covers "wlan". For example, "eth0" ranks
  // 0, "wlp2s0" 1, "br0" 2 and "lo" 3.
  if (has_prefix(lowered, {"en", "eth", "eno", "enp", "ens"})) return 0;
  if (has_prefix(lowered, {"wl", "wlan"})) return 1;
  if (has_prefix(lowered, {"bridge", "br"})) return 2;
  return 3;
}

// Lower metric first, then lower rank; candidates equal in both compare equal, so stable_sort
// keeps their source order.
bool route_candidate_less(const RouteCandidate& a, const RouteCandidate& b) {
  if (a.metric != b.metric) return a.metric < b.metric;
  return interface_rank(a.interface) < interface_rank(b.interface);
}

std::optional<RouteCandidate> pick_best_route(std::vector<RouteCandidate> candidates) {
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(), route_candidate_less);
  return std::move(candidates.front());
}

std::vector<RouteCandidate> parse_default_routes(std::string_view text) {
  std::vector<RouteCandidate> out;
  for (auto line : lines_of(text)) {
    auto tokens = split_blanks(line);
    if (tokens.empty() || !tokens.front().starts_with("default")) continue;
    if (auto c = route_from_tokens(tokens)) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<RouteCandidate> parse_route_lookup(std::string_view text) {
  std::vector<RouteCandidate> out;
  for (auto line : lines_of(text)) {
    if (auto c = route_from_tokens(split_blanks(line))) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<RouteCandidate> parse_proc_net_route(std::string_view text) {
  std::vector<RouteCandidate> out;
  auto lines = lines_of(text);
  // Starts at 1 because the first line is a header.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto f = split_blanks(lines[i]);
    if (f.size() < 8) continue;
    auto flags = parse_int<std::uint32_t>(f[3], Plus::Allowed, 16);
    // Keeps only lines with flag bit 0x2 set, an all-zero destination, a non-tunnel interface and
    // a nonzero gateway.
    if (!flags || (*flags & 0x2u) == 0) continue;
    if (f[1] != "00000000") continue;
    if (is_tunnel_interface(f[0])) continue;
    auto gw = parse_int<std::uint32_t>(f[2], Plus::Allowed, 16);
    if (!gw || *gw == 0) continue;
    // The kernel writes the address in host order of a little-endian word:
    // the first octet is the least significant byte.
    boost::asio::ip::address_v4::bytes_type bytes = {
        static_cast<unsigned char>(*gw & 0xff), static_cast<unsigned char>((*gw >> 8) & 0xff),
        static_cast<unsigned char>((*gw >> 16) & 0xff),
        static_cast<unsigned char>((*gw >> 24) & 0xff)};
    // Example: gateway field "0101A8C0" parses to 0x0101A8C0, whose bytes taken low to high give
    // 192.168.1.1. The metric field is read as decimal, and 0 when unparseable.
    out.push_back(RouteCandidate{std::string(f[0]), boost::asio::ip::address_v4(bytes),
                                 parse_int<std::uint32_t>(f[6]).value_or(0)});
  }
  return out;
}

boost::asio::awaitable<std::string> run_command(std::string program, std::vector<std::string> args,
                                                std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdin_null = false;
  spec.timeout = limit;
  ProcessOutput out;
  try {
    out = co_await run_process(std::move(spec));
  } catch (const ProcessTimeout&) {
    // Rethrown as an Error naming the program, which from_command treats as a skipped step.
    throw Error(program + " timed out");
  }
  co_return utf8_lossy(out.stdout_bytes);
}

boost::asio::awaitable<boost::asio::ip::address_v4> detect_gateway(std::string override_text) {
  GatewaySources sources;  // named: see run_blocking on g++ 12 and temporaries
  co_return co_await detect_gateway(std::move(override_text), std::move(sources));
}

boost::asio::awaitable<boost::asio::ip::address_v4> detect_gateway(std::string override_text,
                                                                   GatewaySources sources) {
  // A non-blank override must parse as IPv4; an invalid one throws rather than falling back to
  // detection.
  auto manual = trim(override_text);
  if (!manual.empty()) {
    if (auto ip = parse_ipv4_strict(manual)) co_return *ip;
    throw Error("gateway_override is not a valid IPv4 address: " + std::string(manual));
  }
  std::vector<std::string> default_routes = {"-4", "route", "show", "default"};
  if (auto gw =
          co_await from_command(default_routes, sources.command_limit, parse_default_routes)) {
    co_return *gw;
  }
  std::vector<std::string> lookup = {"route", "get", "1.1.1.1"};
  if (auto gw = co_await from_command(lookup, sources.command_limit, parse_route_lookup)) {
    co_return *gw;
  }
  // Named: g++ 12 frees a capturing lambda twice when it is a temporary of a co_await.
  auto read = [path = sources.route_file] { return read_text_file(path); };
  // A missing or unreadable file gives no text, which leads to the final error.
  auto text = co_await run_blocking(std::move(read));
  if (text) {
    if (auto best = pick_best_route(parse_proc_net_route(*text))) co_return best->gateway;
  }
  throw Error(NO_GATEWAY);
}

}  // namespace corvane
