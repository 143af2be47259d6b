/*
 * Splits request targets, reads Host and Origin authorities, and decides whether a browser's
 * state-changing request is refused as coming from another site. parse_authority is the shared
 * reader. origin_matches_host compares two authorities read by it, lan_host judges the Host's
 * name, and cross_origin_refused combines both with Sec-Fetch-Site. Every function works on views
 * of header text and keeps no state between calls.
 */
#include "web/origin.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "listen.hpp"
#include "text.hpp"

namespace corvane::web {

Target split_target(std::string_view target) {
  bool absolute = false;
  // A target that starts with '/' stays in origin form even when "://" occurs later in it, for
  // example inside its query. Only an http or https scheme makes it absolute.
  if (auto sep = target.find("://"); sep != std::string_view::npos && target.front() != '/') {
    const std::string_view scheme = target.substr(0, sep);
    if (ascii_iequals(scheme, "http") || ascii_iequals(scheme, "https")) {
      absolute = true;
      auto start = target.find_first_of("/?", sep + 3);
      target = start == std::string_view::npos ? std::string_view() : target.substr(start);
    }
  }
  Target out{target, {}};
  if (auto q = out.path.find('?'); q != std::string_view::npos) {
    out.query = out.path.substr(q + 1);
    out.path = out.path.substr(0, q);
  }
  if (absolute && out.path.empty()) out.path = "/";  // "http://host" names the root
  return out;
}

std::optional<Authority> parse_authority(std::string_view text, unsigned default_port) {
  std::string_view host;
  std::string_view rest;
  // A bracketed IPv6 literal keeps its brackets, so its own colons are never taken for the port
  // separator.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    auto colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  // Refuses "" and ":80", so every Authority returned has a non-empty host.
  if (host.empty()) return std::nullopt;
  unsigned port = default_port;
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    // "host:" with nothing after the colon keeps the default port.
    if (!rest.empty()) {
      if (rest.size() > 5) return std::nullopt;  // "000080" is no port either
      auto read = parse_int<std::uint16_t>(rest, Plus::Refused);
      if (!read) return std::nullopt;
      port = *read;
    }
  }
  Authority a;
  // Lower-casing here is what makes the host comparison in origin_matches_host ignore case.
  a.host = ascii_to_lower(host);
  a.port = port;
  return a;
}

bool origin_matches_host(std::string_view origin, std::string_view host_header) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  unsigned default_port = 0;
  if (ascii_iequals(scheme, "http"))
    default_port = 80;
  else if (ascii_iequals(scheme, "https"))
    default_port = 443;
  else
    return false;
  std::string_view rest = origin.substr(sep + 3);
  if (rest.find('/') != std::string_view::npos) return false;
  auto from = parse_authority(rest, default_port);
  auto to = parse_authority(host_header, 80);
  return from && to && from->host == to->host && from->port == to->port;
}

bool lan_host(std::string_view host_header) {
  auto authority = parse_authority(host_header, 80);
  if (!authority) return false;
  std::string_view host = authority->host;
  // parse_authority never yields an empty host, so front and back are in range. A bracketed host
  // always ends in ']', and a size under 3 refuses "[]".
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    // inet_pton needs a NUL-terminated string, hence the copy of the part inside the brackets.
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
  }
  if (host.back() == '.') host.remove_suffix(1);  // the absolute form of a name
  if (host.empty()) return false;
  // A single-label name such as "nas" counts as a LAN name.
  if (host == "localhost" || host.find('.') == std::string_view::npos) return true;
  if (parse_ipv4_strict(host)) return true;
  static constexpr std::array<std::string_view, 6> LOCAL_SUFFIXES{
      ".local", ".lan", ".home", ".home.arpa", ".internal", ".localdomain"};
  return std::any_of(LOCAL_SUFFIXES.begin(), LOCAL_SUFFIXES.end(), [&](std::string_view suffix) {
    // The size test requires a label before the suffix: "nas.local" passes, ".local" alone does
    // not.
    return host.size() > suffix.size() && host.ends_with(suffix);
  });
}

bool state_changing(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool cross_origin_refused(const RequestSource& source) {
  const auto& origins = source.origins;
  // Differing Origin fields refuse the request before any other header is looked at.
  if (std::any_of(origins.begin(), origins.end(),
                  [&](std::string_view o) { return o != origins.front(); }))
    return true;
  // Neither Origin nor Sec-Fetch-Site marks a non-browser client, which passes without a Host
  // check.
  if (origins.empty() && !source.fetch_site) return false;
  if (!source.host || !lan_host(*source.host)) return true;
  // When Sec-Fetch-Site is present it decides alone; the Origin is then not compared to the Host.
  if (source.fetch_site) {
    const std::string_view v = *source.fetch_site;
    return !(ascii_iequals(v, "same-origin") || ascii_iequals(v, "none"));
  }
  // Reached only when at least one Origin was sent, since the empty case returned above.
  return !origin_matches_host(origins.front(), *source.host);
}

}  // namespace corvane::web
