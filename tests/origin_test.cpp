// The target, Host and Origin rules on their own, for the texts a client
// can send but the server tests do not reach.
#include "web/origin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::web {
namespace {

TEST(SplitTarget, PathAndQuery) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::string_view query;
  } cases[] = {
      {"/", "/", ""},
      {"/api/history?days=7", "/api/history", "days=7"},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/a://b?c", "/a://b", "c"},
      {"http://h", "/", ""},
      {"http://h?x=1", "/", "x=1"},
      {"HTTPS://h:1/p?q", "/p", "q"},
      {"http://h/a://b", "/a://b", ""},
      {"ftp://h/p", "ftp://h/p", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the trace names the target that failed.
    SCOPED_TRACE(c.target);
    const Target t = split_target(c.target);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.query, c.query);
  }
}

// In these cases parse_authority lower-cases the host and uses the given default port, 80 here,
// when the port is absent or empty. The port takes at most five digits, leading zeros included, so
// "00080" is 80 but "000080" is refused, as are 65536, a sign and a letter. A bracketed IPv6 host
// must close its bracket and may be followed only by ":port", and an empty host is refused.
TEST(ParseAuthority, HostAndPort) {
  struct Case {
    std::string_view text;
    std::optional<std::string> host;  // nothing: not readable
    unsigned port;
  } cases[] = {
      {"Box", "box", 80},
      {"box:8088", "box", 8088},
      {"box:", "box", 80},
      {"box:00080", "box", 80},
      {"[::1]:9", "[::1]", 9},
      {"[FE80::1]", "[fe80::1]", 80},
      {"box:000080", std::nullopt, 0},
      {"box:65536", std::nullopt, 0},
      {"box:+80", std::nullopt, 0},
      {"box:8a", std::nullopt, 0},
      {"[::1", std::nullopt, 0},
      {"[::1]x", std::nullopt, 0},
      {":80", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = parse_authority(c.text, 80);
    // ASSERT ends the test on a mismatch, so *c.host below is read only when both sides hold a
    // value.
    ASSERT_EQ(a.has_value(), c.host.has_value());
    if (!a) continue;
    EXPECT_EQ(a->host, *c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(OriginMatchesHost, SchemeHostAndPort) {
  struct Case {
    std::string_view origin;
    std::string_view host;
    bool matches;
  } cases[] = {
      {"http://box", "box:80", true},
      {"http://box:80", "box", true},
      {"HTTP://BOX:8088", "box:8088", true},
      {"https://box", "box:443", true},
      {"https://box", "box", false},  // a Host without a port means 80
      {"http://[::1]:8088", "[::1]:8088", true},
      {"http://box:8088", "box:8089", false},
      {"http://box/", "box", false},
      {"ws://box", "box", false},
      {"null", "box", false},
      {"http://", "box", false},
      {"http://box", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " | " + std::string(c.host));
    EXPECT_EQ(origin_matches_host(c.origin, c.host), c.matches);
  }
}

// In these cases lan_host accepts localhost, one-label names with or without a trailing dot, names
// ending in home, home.arpa, local, lan, internal or localdomain, a private IPv4 address, and
// bracketed link-local or IPv4-mapped private IPv6, each with an optional port. The suffix must be
// the last label and must have a label before it, so ".lan" and "evil.lan.example" fail. An octet
// over 255, an octet with a leading zero, a bracketed non-address and a bad port are all refused.
TEST(LanHost, NamesAsTheLanUsesThem) {
  struct Case {
    std::string_view host;
    bool lan;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:1", true},
      {"box", true},
      {"box.", true},
      {"local", true},
      {"10.0.0.2:8088", true},
      {"[fe80::1]", true},
      {"[::ffff:10.0.0.1]", true},
      {"nas.home.arpa", true},
      {"pi.local", true},
      {"x.lan", true},
      {"gw.internal", true},
      {"pi.localdomain", true},
      {"box.home.", true},
      {"evil.example", false},
      {"lan.evil.example", false},
      {"evil.lan.example", false},
      {".lan", false},
      {".", false},
      {"", false},
      {"[evil]", false},
      {"[]", false},
      {"10.0.0.256", false},
      {"010.0.0.2", false},
      {"box:99999", false},
      {"box:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(lan_host(c.host), c.lan);
  }
}

TEST(CrossOriginRefused, WhatABrowserSays) {
  struct Case {
    std::vector<std::string_view> origins;
    std::optional<std::string_view> fetch_site;
    std::optional<std::string_view> host;
    bool refused;
  } cases[] = {
      // Without the browser headers nothing else counts.
      {{}, std::nullopt, std::nullopt, false},
      {{}, std::nullopt, "evil.example", false},
      // A browser's request must name the daemon as the LAN does.
      {{"http://box"}, std::nullopt, std::nullopt, true},
      {{}, "same-origin", std::nullopt, true},
      {{}, "same-origin", "evil.example", true},
      // Sec-Fetch-Site decides when it is sent.
      {{}, "same-origin", "box", false},
      {{}, "SAME-ORIGIN", "box", false},
      {{}, "none", "box", false},
      {{}, "same-site", "box", true},
      {{}, "cross-site", "box", true},
      {{"http://elsewhere"}, "same-origin", "box", false},
      // Else the Origin must be the Host.
      {{"http://box:8088"}, std::nullopt, "box:8088", false},
      {{"http://box:8088"}, std::nullopt, "box", true},
      {{"http://box", "http://box"}, std::nullopt, "box", false},
      // Origins that differ are refused whatever else is sent.
      {{"http://box", "http://evil.example"}, std::nullopt, "box", true},
      {{"http://box", "http://box:80"}, "same-origin", "box", true},
  };
  for (const auto& c : cases) {
    std::string trace;
    // "-" stands for a header that was not sent, so the trace shows all three inputs.
    for (auto o : c.origins) trace += std::string(o) + " ";
    trace +=
        "| " + std::string(c.fetch_site.value_or("-")) + " | " + std::string(c.host.value_or("-"));
    SCOPED_TRACE(trace);
    // The braces build the request from the origins, then Sec-Fetch-Site, then Host, in that
    // order.
    EXPECT_EQ(cross_origin_refused({c.origins, c.fetch_site, c.host}), c.refused);
  }
}

// Method names compare by exact case: only "GET", "HEAD" and "OPTIONS" count as reads, so "get"
// and the unknown "X" are both state-changing.
TEST(StateChanging, AllButTheReadsAndThePreflight) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(state_changing(m)) << m;
  for (std::string_view m : {"POST", "PUT", "DELETE", "PATCH", "get", "X"})
    EXPECT_TRUE(state_changing(m)) << m;
}

}  // namespace
}  // namespace corvane::web
