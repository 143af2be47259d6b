/*
 * Tests LAN gateway detection: parsing `ip` route output and the /proc/net/route table, classing
 * and ranking interfaces, choosing among candidates, and the order in which detect_gateway tries
 * its sources. A fake `ip` script on a temporary PATH logs every call, so each case checks both
 * the result and which commands ran. run_command is checked for captured output, its time limit
 * and a program that cannot be started.
 */
#include "gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "support/async.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using test::run_async;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an expected candidate; the metric defaults to 0, which is also what the parsers yield
// when a metric is absent or unreadable.
RouteCandidate route(std::string dev, const char* gw, std::uint32_t metric = 0) {
  return RouteCandidate{std::move(dev), make_address_v4(gw), metric};
}

TEST(ParseDefaultRoutes, Lines) {
  struct Case {
    const char* text;
    std::vector<RouteCandidate> routes;
  };
  // Tunnel devices are dropped. A metric is decimal with at most one leading plus and must fit 32
  // bits, so 4294967296 and "++7" both give 0. A gateway must be a strict dotted quad, so 300 or a
  // leading zero drops the line. A repeated keyword keeps its last value. Lines without a leading
  // default are skipped, and each line of multi-line text is parsed.
  const std::vector<Case> cases = {
      {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100",
       {route("eth0", "192.168.1.1", 100)}},
      {"  default via 10.0.0.1 dev wlan0\n", {route("wlan0", "10.0.0.1")}},
      {"default dev wg0 scope link", {}},
      {"default via 10.0.0.1 dev utun4", {}},
      {"default via 10.0.0.1 dev PPP0", {}},
      {"default via 10.0.0.1 dev tailscale0 metric 5", {}},
      {"default via 10.0.0.1 dev eth1 metric fast", {route("eth1", "10.0.0.1")}},
      {"default via 10.0.0.1 dev eth1 metric", {route("eth1", "10.0.0.1")}},
      {"default via 10.0.0.1 dev eth1 metric 4294967296", {route("eth1", "10.0.0.1")}},
      {"default via 10.0.0.1 dev eth1 metric +7", {route("eth1", "10.0.0.1", 7)}},
      {"default via 10.0.0.1 dev eth1 metric 4294967295", {route("eth1", "10.0.0.1", 4294967295)}},
      {"default via 10.0.0.1 dev eth1 metric ++7", {route("eth1", "10.0.0.1")}},
      {"default via 10.0.0.1 dev eth1 metric +", {route("eth1", "10.0.0.1")}},
      {"default via 10.0.0.1 dev eth1 metric 1a", {route("eth1", "10.0.0.1")}},
      {"default via 300.1.1.1 dev eth0", {}},
      {"default via 010.0.0.1 dev eth0", {}},
      {"default via 10.0.0.1 via 10.0.0.2 dev eth0 dev eth1", {route("eth1", "10.0.0.2")}},
      {"default via dev eth0", {}},  // "dev" is the gateway's value, then a keyword itself
      {"default via 10.0.0.1 dev", {}},
      {"10.0.0.0/8 via 10.0.0.1 dev eth0", {}},
      {"unreachable default", {}},
      {"default via 10.0.0.1 dev eth0 metric 9\n10.1.0.0/16 dev eth0\n"
       "default via 10.0.0.2 dev wlan0 metric 3\n",
       {route("eth0", "10.0.0.1", 9), route("wlan0", "10.0.0.2", 3)}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_default_routes(c.text), c.routes) << c.text;
}

TEST(ParseRouteLookup, Lines) {
  // Output of a route lookup: the `cache` line is ignored and the route needs a `via` gateway.
  EXPECT_THAT(parse_route_lookup("1.1.1.1 via 192.168.1.1 dev eth0 src 192.168.1.20 uid 0 \n"
                                 "    cache \n"),
              ElementsAre(route("eth0", "192.168.1.1")));
  // No gateway and a tunnel device each yield nothing.
  EXPECT_THAT(parse_route_lookup("1.1.1.1 dev wg0 table 51820 src 10.6.0.2 uid 0\n    cache\n"),
              IsEmpty());
  EXPECT_THAT(parse_route_lookup("1.1.1.1 via 10.6.0.1 dev tun0 src 10.6.0.2\n"), IsEmpty());
}

TEST(Interfaces, TunnelsAndRanks) {
  // Tunnel names are matched by prefix regardless of case, so "tun0" and "TUNNEL" match but the
  // shorter "tu" does not.
  for (const char* name : {"utun4", "tun0", "ppp0", "PPP0", "wg0", "tap1", "ipsec0", "gpd0",
                           "tailscale0", "zt7abc", "gif0", "stf0", "TUNNEL"}) {
    EXPECT_TRUE(is_tunnel_interface(name)) << name;
  }
  for (const char* name : {"eth0", "en0", "wlan0", "br-lan", "lo", "docker0", "tu"}) {
    EXPECT_FALSE(is_tunnel_interface(name)) << name;
  }
  struct Case {
    const char* name;
    int rank;
  };
  // Ranks, case-insensitive: 0 for wired names (eth, en), 1 for wireless (wl), 2 for bridges (br),
  // 3 for anything else, including the single letter "e".
  for (auto c : {Case{"eth0", 0}, Case{"EN0", 0}, Case{"enp3s0", 0}, Case{"eno1", 0},
                 Case{"wlan0", 1}, Case{"wlp2s0", 1}, Case{"WL0", 1}, Case{"br-lan", 2},
                 Case{"bridge0", 2}, Case{"lo", 3}, Case{"docker0", 3}, Case{"e", 3}}) {
    EXPECT_EQ(interface_rank(c.name), c.rank) << c.name;
  }
}

TEST(PickBestRoute, MetricThenRankThenLineOrder) {
  struct Case {
    const char* name;
    std::vector<RouteCandidate> routes;
    std::optional<RouteCandidate> best;
  };
  // Lower metric wins first, then lower interface rank, then the earlier line; no candidates gives
  // nullopt.
  const std::vector<Case> cases = {
      {"metric before rank",
       {route("eth0", "10.0.0.1", 100), route("wlan0", "10.0.0.2", 50)},
       route("wlan0", "10.0.0.2", 50)},
      {"rank on equal metrics",
       {route("wlan0", "10.0.0.2"), route("eth0", "10.0.0.1")},
       route("eth0", "10.0.0.1")},
      {"line order on equal rank",
       {route("eth0", "10.0.0.1"), route("eth1", "10.0.0.2")},
       route("eth0", "10.0.0.1")},
      {"bridge before other",
       {route("vmnet1", "10.0.0.9"), route("br-lan", "10.0.0.8")},
       route("br-lan", "10.0.0.8")},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_best_route(c.routes), c.best) << c.name;
  // Metric outweighs rank: "x" ranks 3 but its metric 1 beats eth0's 2.
  EXPECT_TRUE(route_candidate_less(route("x", "1.1.1.1", 1), route("eth0", "1.1.1.1", 2)));
  // Equal metric and rank compare as not less, which leaves the earlier line first.
  EXPECT_FALSE(route_candidate_less(route("eth0", "1.1.1.1"), route("eth1", "1.1.1.1")));
}

// The table's header line, which the parser always skips.
constexpr const char* HEADER =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string proc_line(const char* iface, const char* dest, const char* gw, const char* flags,
                      const char* metric) {
  // Eleven tab-separated fields, with RefCnt, Use, Mask, MTU, Window and IRTT fixed at zero.
  return std::string(iface) + "\t" + dest + "\t" + gw + "\t" + flags + "\t0\t0\t" + metric +
         "\t00000000\t0\t0\t0\n";
}

TEST(ParseProcNetRoute, Lines) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<RouteCandidate> routes;
  };
  // The gateway is hex in little-endian byte order: 0101A8C0 holds the bytes C0 A8 01 01, so it
  // reads as 192.168.1.1. Flags are hex and must include the gateway bit 2 (3 has it, 1 does not).
  // The destination must be all zero. The metric is decimal, so "1F" and "-1" give 0. Fewer than
  // eleven fields, or a gateway longer than eight hex digits, drop the line.
  const std::vector<Case> cases = {
      {"gateway bytes, least significant first",
       proc_line("eth0", "00000000", "0101A8C0", "0003", "100"),
       {route("eth0", "192.168.1.1", 100)}},
      {"lower-case hex and a plus",
       proc_line("eth0", "00000000", "+0101a8c0", "+3", "0"),
       {route("eth0", "192.168.1.1")}},
      {"no gateway flag", proc_line("eth0", "00000000", "0101A8C0", "0001", "100"), {}},
      {"zero gateway", proc_line("eth0", "00000000", "00000000", "0003", "100"), {}},
      {"not a default route", proc_line("eth0", "0001A8C0", "0101A8C0", "0003", "0"), {}},
      {"tunnel", proc_line("wg0", "00000000", "0100000A", "0003", "0"), {}},
      {"unreadable flags", proc_line("eth0", "00000000", "0101A8C0", "0x3", "0"), {}},
      {"gateway wider than 32 bits", proc_line("eth0", "00000000", "10101A8C0", "0003", "0"), {}},
      {"gateway with a sign only", proc_line("eth0", "00000000", "+", "0003", "0"), {}},
      {"hex metric is no metric",
       proc_line("eth0", "00000000", "0101A8C0", "0003", "1F"),
       {route("eth0", "192.168.1.1")}},
      {"unreadable metric",
       proc_line("eth0", "00000000", "0101A8C0", "0003", "-1"),
       {route("eth0", "192.168.1.1")}},
      {"too few fields", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_net_route(HEADER + c.line), c.routes) << c.name;

  // The first line is never a route, whatever it holds.
  auto route_line = proc_line("eth9", "00000000", "0101A8C0", "0003", "1");
  // A single line is taken as the header, so it yields nothing; the same line given twice yields
  // one route.
  EXPECT_THAT(parse_proc_net_route(route_line), IsEmpty());
  EXPECT_THAT(parse_proc_net_route(route_line + route_line),
              ElementsAre(route("eth9", "192.168.1.1", 1)));
}

// Sets PATH for one scope.
class ScopedPath {
 public:
  // Keeps the previous PATH, if any, so the destructor can put it back.
  explicit ScopedPath(const std::string& path) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  // Restores the saved value, or removes PATH if none was set before.
  ~ScopedPath() { old_ ? ::setenv("PATH", old_->c_str(), 1) : ::unsetenv("PATH"); }

 private:
  std::optional<std::string> old_;
};

// A folder holding a fake `ip` that logs its arguments and answers from a script.
struct FakeIp {
  // Declared before `log`, since members initialise in declaration order and `log` needs the
  // folder.
  TempDir dir;
  std::string log = dir.file("ip.log");

  explicit FakeIp(const std::string& body) {
    // The script appends all its arguments, joined by spaces, to the log before running the body,
    // and is then made executable so a PATH lookup finds it.
    std::ofstream(dir.file("ip")) << "#!/bin/sh\necho \"$*\" >> " << log << "\n" << body << "\n";
    ::chmod(dir.file("ip").c_str(), 0755);
  }
  // One entry per run of the script; empty when it never ran, because the log file is then absent.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

std::string detect(std::string override_text, GatewaySources sources) {
  // Runs the detection to completion and renders the address as text.
  return run_async([&](auto&) { return detect_gateway(override_text, sources); }).to_string();
}

// Returns the message of an Error thrown by detection, or "no error" when an address came back.
std::string detect_error(std::string override_text, GatewaySources sources) {
  try {
    detect(std::move(override_text), std::move(sources));
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

const std::string NO_GATEWAY =
    "could not auto-detect a LAN gateway (all default routes are tunnels or unparseable); set a "
    "manual gateway in Settings";

TEST(DetectGateway, OverrideIsTakenOrRefusedWithoutLookingAtRoutes) {
  FakeIp ip("echo 'default via 10.9.9.9 dev eth0'");
  ScopedPath path(ip.dir.path().string());
  // Spaces, tabs, a no-break space and a newline around the override are trimmed.
  EXPECT_EQ(detect(" \t192.168.50.1\u00a0\n", {}), "192.168.50.1");
  // Each malformed override is refused, and the message quotes the trimmed text.
  for (const char* bad :
       {"192.168.1.256", "010.0.0.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "1.2.3.4:22", "+1.2.3.4"}) {
    EXPECT_EQ(detect_error(std::string(" ") + bad + " ", {}),
              std::string("gateway_override is not a valid IPv4 address: ") + bad);
  }
  // The script logged no call, so a given override skips every route source.
  EXPECT_THAT(ip.calls(), IsEmpty());
}

TEST(DetectGateway, StepsInOrder) {
  TempDir files;
  std::string table = files.file("route");
  std::ofstream(table) << HEADER << proc_line("eth0", "00000000", "0101A8C0", "0003", "0");
  const std::string missing = files.file("no-such-route-file");

  struct Case {
    const char* name;
    const char* ip_body;  // nullptr: no ip on PATH
    std::string route_file;
    std::string result;  // an address or an error text
    std::vector<std::string> calls;
  };
  const std::vector<std::string> both = {"-4 route show default", "route get 1.1.1.1"};
  // A usable default route stops after one call. Output is parsed even on a non-zero exit. A run
  // that outlasts the limit falls through to the next source.
  const std::vector<Case> cases = {
      {"default route",
       "[ \"$1\" = -4 ] && echo 'default via 10.1.2.3 dev eth0 metric 5'",
       missing,
       "10.1.2.3",
       {"-4 route show default"}},
      {"non-zero exit is still read",
       "echo 'default via 10.1.2.4 dev eth0'; exit 2",
       missing,
       "10.1.2.4",
       {"-4 route show default"}},
      {"tunnel default, then the lookup",
       "if [ \"$1\" = -4 ]; then echo 'default dev wg0 scope link'; else "
       "echo '1.1.1.1 via 10.5.5.5 dev eth0 src 10.5.5.6 uid 0'; echo '    cache'; fi",
       missing, "10.5.5.5", both},
      {"nothing from ip, then the table", "exit 1", table, "192.168.1.1", both},
      {"slow ip, then the table", "exec /bin/sleep 2", table, "192.168.1.1", both},
      {"no ip, then the table", nullptr, table, "192.168.1.1", {}},
      {"nothing anywhere", "echo 'default via 10.0.0.1 dev utun3'", missing, NO_GATEWAY, both},
      {"no ip and no table", nullptr, missing, NO_GATEWAY, {}},
  };
  for (const auto& c : cases) {
    // Built even when no `ip` is wanted, so calls() reads an empty log.
    FakeIp ip(c.ip_body != nullptr ? c.ip_body : "");
    TempDir empty;
    // With an empty folder as PATH, no `ip` can be found.
    ScopedPath path(c.ip_body != nullptr ? ip.dir.path().string() : empty.path().string());
    // The route table path and a 300 ms limit, short enough for the sleeping script to time out.
    GatewaySources sources{c.route_file, 300ms};
    std::string got;
    try {
      got = detect("", sources);
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.name;
    EXPECT_EQ(ip.calls(), c.calls) << c.name;
  }
}

TEST(RunCommand, OutputTimeLimitAndFailures) {
  auto run = [](std::string program, std::vector<std::string> args,
                std::chrono::milliseconds limit = 10s) {
    return run_async([&](auto&) { return run_command(program, args, limit); });
  };
  // Only standard output is returned; standard error and the exit status of 3 are ignored.
  EXPECT_EQ(run("sh", {"-c", "echo out; echo err >&2; exit 3"}), "out\n");
  // The invalid byte \377 becomes U+FFFD in the returned text.
  EXPECT_EQ(run("printf", {"a\\377b"}), "a\uFFFDb");
  try {
    run("sleep", {"2"}, 200ms);
    FAIL() << "no time-out";
  } catch (const Error& e) {
    // A time-out error names the program.
    EXPECT_STREQ(e.what(), "sleep timed out");
  }
  try {
    run("corvane-test-no-such-program", {});
    FAIL() << "no error";
  } catch (const Error& e) {
    // A program that cannot be started surfaces the system's error text.
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

}  // namespace
}  // namespace corvane
