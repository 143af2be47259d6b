#pragma once
// Where a request goes and where it comes from: the path and query of its
// target, and the Host and Origin rules that refuse a browser's
// state-changing request from another site. Pure functions of the header
// texts; none throws.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::web {

struct Target {
  std::string_view path;
  std::string_view query;  // without the "?"
};

// The path and the query of a request target; a target in absolute form
// ("http://host/path?query") is routed by its path ("/" when it has none).
Target split_target(std::string_view target);

struct Authority {
  std::string host;  // ASCII lower case; an IPv6 literal keeps its brackets
  unsigned port = 0;
};

// "host", "host:port" or "[v6]:port"; `default_port` when no port is
// given; nothing when it cannot be read.
std::optional<Authority> parse_authority(std::string_view text, unsigned default_port);

// Whether an Origin ("http://host[:port]" or https) names the same host and
// port as a Host header.
bool origin_matches_host(std::string_view origin, std::string_view host_header);

// Whether a Host names the daemon as a LAN client would: an address
// literal, localhost, a name without a dot, or a name under a local-use
// suffix. A page whose public name is re-pointed at the daemon (DNS
// rebinding) sends that public name instead.
bool lan_host(std::string_view host_header);

// Methods other than GET, HEAD and OPTIONS.
bool state_changing(std::string_view method);

// The headers of a request that tell where a browser sent it from.
struct RequestSource {
  std::vector<std::string_view> origins;       // every Origin field, in order
  std::optional<std::string_view> fetch_site;  // the first Sec-Fetch-Site
  std::optional<std::string_view> host;        // the first Host
};

// A browser's request from another site, or to a name that is not the
// daemon's on the LAN, is refused; clients that send neither Origin nor
// Sec-Fetch-Site (scripts) pass. Several Origin fields that differ are
// refused whatever they say.
bool cross_origin_refused(const RequestSource& source);

}  // namespace corvane::web
