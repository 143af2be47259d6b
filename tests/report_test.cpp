/*
 * Tests build_status_report, which fills a StatusReport from AppState's live status and gateway
 * plus the host name, LAN address and a generation time. It also tests report_json, which writes a
 * report with fixed key order and explicit nulls. The build helper seeds a fresh AppState through
 * a callback on its own event loop and awaits one report. Further tests check the shape of the
 * timestamp and that repeated reports leave no file descriptors open. Inside a private network
 * namespace, one test also checks that the LAN address follows route changes from one report to
 * the next.
 */
#include "report.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

// The callback runs before the report is built, so it decides the gateway and status the report
// sees.
StatusReport build(const std::function<void(AppState&)>& prepare) {
  return test::run_async([&](asio::io_context& io) -> asio::awaitable<StatusReport> {
    AppState state(nullptr, Settings{}, io.get_executor());
    prepare(state);
    co_return co_await build_status_report(state);
  });
}

std::string host_name() {
  char buf[1024] = {};
  // Passing one byte less than the buffer keeps a terminating zero even if the name is cut off. A
  // failed call gives "unknown".
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : "unknown";
}

// YYYY-MM-DDTHH:MM:SS, then "." and 1-9 digits not ending in 0 when present, then Z.
bool is_rfc3339(const std::string& t) {
  // In the shape, each 'd' must be a digit and every other character must match exactly.
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  // At least 20 characters are needed: the 19 of the shape plus the Z, e.g.
  // "2024-05-01T10:00:00Z", which leaves frac empty.
  if (t.size() < shape.size() + 1 || t.back() != 'Z') return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i])
      return false;
  }
  // frac is whatever lies between the seconds and the final Z.
  std::string frac = t.substr(shape.size(), t.size() - shape.size() - 1);
  if (frac.empty()) return true;
  // "." plus one to nine digits makes a length of 2 to 10. A trailing zero is rejected, so ".5"
  // passes and ".50" fails.
  if (frac[0] != '.' || frac.size() < 2 || frac.size() > 10 || frac.back() == '0') return false;
  return std::all_of(frac.begin() + 1, frac.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

TEST(StatusReport, BeforeTheFirstCycle) {
  StatusReport r = build([](AppState&) {});
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.gen204_ping_ms, std::nullopt);
  EXPECT_TRUE(r.hosts.empty());
  EXPECT_EQ(r.selected_node, std::nullopt);
  EXPECT_EQ(r.selected_label, std::nullopt);
  EXPECT_EQ(r.updated_at, std::nullopt);
  EXPECT_EQ(r.note, std::nullopt);
  EXPECT_EQ(r.gateway_ip, std::nullopt);
  EXPECT_EQ(r.machine_name, host_name());
  EXPECT_TRUE(is_rfc3339(r.generated_at)) << r.generated_at;
  // A host with no usable route may report no LAN address, so the address is only checked as
  // dotted IPv4 when present.
  if (r.lan_ip) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, r.lan_ip->c_str(), &a), 1) << *r.lan_ip;
  }
}

TEST(StatusReport, FromTheLiveStatusAndGateway) {
  const std::vector<Node> nodes{{"a", "Alpha", "1.2.3.4", "Xray"}, {"b", "Beta", {}, {}}};
  struct Case {
    std::optional<std::string> selected;
    std::optional<std::string> label;
  } cases[] = {{"b", "Beta"}, {"gone", "gone"}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    StatusReport r = build([&](AppState& s) {
      s.gateway->set(asio::ip::make_address_v4("192.168.8.1"));
      s.status->update([&](MonitorStatus& st) {
        // A reachable probe with a latency of 42 makes the report healthy with gen204_ping_ms 42.
        st.last_probe = ProbeResult{true, 42};
        st.passwall_state = PasswallState{nodes, c.selected};
        st.updated_at = "2024-05-01T10:00:00.5Z";
        st.note = "healthy (42 ms)";
        st.consecutive_failures = 0;
      });
    });
    EXPECT_EQ(r.gateway_ip, "192.168.8.1");
    EXPECT_TRUE(r.healthy);
    EXPECT_EQ(r.gen204_ping_ms, 42u);
    EXPECT_EQ(r.hosts, nodes);
    EXPECT_EQ(r.selected_node, c.selected);
    EXPECT_EQ(r.selected_label, c.label);
    EXPECT_EQ(r.updated_at, "2024-05-01T10:00:00.5Z");
    EXPECT_EQ(r.note, "healthy (42 ms)");
  }
  // A probe whose attempts all failed.
  StatusReport r = build([](AppState& s) {
    // A default ProbeResult, from a probe whose attempts all failed, gives an unhealthy report
    // with no ping.
    s.status->update([](MonitorStatus& st) { st.last_probe = ProbeResult{}; });
  });
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.gen204_ping_ms, std::nullopt);
}

TEST(StatusReport, JsonKeepsDeclaredOrderAndWritesNulls) {
  StatusReport empty;
  empty.machine_name = "box";
  empty.generated_at = "2024-05-01T10:00:00Z";
  // Empty optionals are written as null, empty hosts as [], and the keys come in the struct's
  // declared order.
  EXPECT_EQ(report_json(empty).dump(),
            R"({"lan_ip":null,"machine_name":"box","gateway_ip":null,"gen204_ping_ms":null,)"
            R"("healthy":false,"hosts":[],"selected_node":null,"selected_label":null,)"
            R"("updated_at":null,"note":null,"generated_at":"2024-05-01T10:00:00Z"})");

  StatusReport full;
  full.lan_ip = "192.168.8.20";
  full.machine_name = "box";
  full.gateway_ip = "192.168.8.1";
  full.gen204_ping_ms = 35;
  full.healthy = true;
  full.hosts = {{"b", "Beta", std::nullopt, "ss"}, {"a", "Alpha", "1.2.3.4", std::nullopt}};
  full.selected_node = "a";
  full.selected_label = "Alpha";
  full.updated_at = "2024-05-01T10:00:00.25Z";
  full.note = "switched b -> Alpha";
  // An empty generated_at is written as it is; report_json does not fill it in.
  full.generated_at = "";
  EXPECT_EQ(
      report_json(full).dump(),
      R"({"lan_ip":"192.168.8.20","machine_name":"box","gateway_ip":"192.168.8.1",)"
      R"("gen204_ping_ms":35,"healthy":true,"hosts":[)"
      R"({"id":"b","label":"Beta","host":null,"kind":"ss"},)"
      R"({"id":"a","label":"Alpha","host":"1.2.3.4","kind":null}],)"
      R"("selected_node":"a","selected_label":"Alpha","updated_at":"2024-05-01T10:00:00.25Z",)"
      R"("note":"switched b -> Alpha","generated_at":""})");
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator's own directory descriptor is counted too, but it is there in both calls, so it
  // cancels out in the comparison.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Three rounds of 20 reports each, every round on a fresh AppState, must leave the descriptor
// count where it started once each state is destroyed.
TEST(StatusReport, KeptSocketLeavesNoDescriptorBehind) {
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    test::run_async(
        [&](asio::io_context& io) -> asio::awaitable<int> {
          AppState state(nullptr, Settings{}, io.get_executor());
          std::optional<std::string> first;
          for (int i = 0; i < 20; ++i) {
            StatusReport r = co_await build_status_report(state);
            if (i == 0) first = r.lan_ip;
            // Within one state the LAN address stays the same from report to report.
            EXPECT_EQ(r.lan_ip, first);
            EXPECT_EQ(r.machine_name, host_name());
          }
          co_return 0;
        },
        4);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// In a network namespace of its own, the LAN address follows the routes from
// one report to the next (and is null without a route).
TEST(StatusReport, LanAddressFollowsTheRoutesAtOnce) {
  std::string skipped;
  // unshare affects only the calling thread, so the namespace is made on a separate thread and the
  // test process keeps its own network.
  std::thread isolated([&] {
    // Without the needed privilege unshare fails. The skip is recorded and issued after join,
    // because GTEST_SKIP inside the lambda would only leave the lambda.
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = "no network namespace here";
      return;
    }
    test::run_async(
        [&](asio::io_context& io) -> asio::awaitable<int> {
          AppState state(nullptr, Settings{}, io.get_executor());
          EXPECT_EQ((co_await build_status_report(state)).lan_ip, std::nullopt);
          EXPECT_EQ(std::system("ip link set lo up && ip addr add 10.7.7.7/8 dev lo && "
                                "ip addr add 10.8.8.8/8 dev lo && "
                                "ip route add default via 10.7.7.1 dev lo src 10.7.7.7"),
                    0);
          EXPECT_EQ((co_await build_status_report(state)).lan_ip, "10.7.7.7");
          EXPECT_EQ(std::system("ip route replace default via 10.7.7.1 dev lo src 10.8.8.8"), 0);
          EXPECT_EQ((co_await build_status_report(state)).lan_ip, "10.8.8.8");
          // Without a default route the address goes back to null.
          EXPECT_EQ(std::system("ip route del default"), 0);
          EXPECT_EQ((co_await build_status_report(state)).lan_ip, std::nullopt);
          co_return 0;
        },
        1);
  });
  isolated.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace corvane
