// The monitor and the router actions against the simulated router, through
// the real ssh client, with a local gen_204 server.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "history.hpp"
#include "monitor.hpp"
#include "passwall.hpp"
#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/http_server.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"
#include "support/sim_router.hpp"
#include "text.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using test::CannedReply;
using test::HttpServer;
using test::SimRouter;
using test::TempDir;

const char* NODES =
    "passwall.cfg=global\n"
    "passwall.cfg.tcp_node='a'\n"
    "passwall.a=nodes\n"
    "passwall.a.remarks='Alpha'\n"
    "passwall.b=nodes\n"
    "passwall.b.remarks='Beta'\n"
    "passwall.c=nodes\n"
    "passwall.c.remarks='Gamma'\n";

Settings router_settings(const SimRouter& r, const std::string& gen204_url) {
  Settings s;
  s.ssh_port = r.port();
  s.ssh_user = r.user();
  s.ssh_auth_mode = SshAuthMode::KeyPath;
  s.ssh_key_path = r.key_path();
  s.gen204_url = gen204_url;
  s.fail_threshold = 2;
  s.candidate_nodes = {"b"};
  return s;
}

struct CycleRun {
  std::vector<MonitorStatus> statuses;
  FailoverState failover;
};

// Runs `cycles` monitor cycles over a fresh state on the given database.
CycleRun run_cycles(const Db& db, Settings settings, int cycles) {
  return test::run_async([&](asio::io_context& io) -> asio::awaitable<CycleRun> {
    AppState state(db, settings, io.get_executor());
    state.gateway->set(asio::ip::make_address_v4("127.0.0.1"));
    MonitorDeps deps;
    deps.readback_delay = std::chrono::milliseconds(20);
    CycleRun run;
    for (int i = 0; i < cycles; ++i) {
      co_await monitor_cycle(state, run.failover, deps);
      run.statuses.push_back(state.status->get());
    }
    co_return run;
  });
}

// The node `uci get` shows on the router, staged changes included.
std::string uci_selected(const SimRouter& r) {
  const SshTarget target = r.target();
  return test::run_async([&](asio::io_context&) -> asio::awaitable<std::string> {
    SshOutput out = co_await target.exec("uci -q get passwall.@global[0].tcp_node");
    co_return std::string(trim(out.stdout_text));
  });
}

TEST(EndToEnd, FailingProbesSwitchTheRouterToACandidate) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  HttpServer gen204({CannedReply::with_status(500)});
  TempDir dir;
  Db db = open_db(dir.file("e.db"));

  auto run = run_cycles(db, router_settings(*router, gen204.url()), 2);

  ASSERT_EQ(run.statuses.size(), 2u);
  EXPECT_EQ(run.statuses[0].note, "unreachable (failure #1)");
  EXPECT_EQ(run.statuses[1].note, "switched a -> Beta");
  EXPECT_EQ(run.statuses[1].consecutive_failures, 2u);
  EXPECT_EQ(router->selected(), "b");
  ASSERT_TRUE(run.statuses[1].passwall_state);
  EXPECT_EQ(run.statuses[1].passwall_state->selected, "b");  // the final read-back
  EXPECT_EQ(run.statuses[1].passwall_state->nodes.size(), 3u);
  EXPECT_TRUE(run.failover.bad_nodes.count("a"));
  EXPECT_TRUE(run.failover.last_switch);

  auto h = load_history(db, 1);
  ASSERT_EQ(h.switches.size(), 1u);
  EXPECT_EQ(h.switches[0].from_node, "a");
  EXPECT_EQ(h.switches[0].to_node, "b");
  EXPECT_EQ(h.switches[0].reason, "gen204_unreachable");
  EXPECT_EQ(h.switches[0].latency_ms, std::nullopt);
  ASSERT_EQ(h.probes.size(), 2u);
  for (const auto& p : h.probes) {
    EXPECT_FALSE(p.reachable);
    EXPECT_EQ(p.selected_node, "a");
  }
  EXPECT_EQ(gen204.requests().size(), 6u);  // three attempts a cycle
}

TEST(EndToEnd, HealthyProbeReadsTheNodesAndSwitchesNothing) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  HttpServer gen204({CannedReply::with_status(204)});
  TempDir dir;
  Db db = open_db(dir.file("e.db"));

  auto run = run_cycles(db, router_settings(*router, gen204.url()), 1);

  const auto& st = run.statuses.at(0);
  ASSERT_TRUE(st.last_probe && st.last_probe->reachable);
  EXPECT_EQ(st.note, "healthy (" + std::to_string(*st.last_probe->latency_ms) + " ms)");
  ASSERT_TRUE(st.passwall_state);
  EXPECT_EQ(st.passwall_state->selected, "a");
  EXPECT_EQ(router->selected(), "a");
  EXPECT_TRUE(load_history(db, 1).switches.empty());
}

TEST(EndToEnd, ManualSwitchNodeTestAndSshTestThroughTheApi) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  router->set_url_test("c", "000:0");
  TempDir dir;
  test::TestServer server(open_db(dir.file("e.db")),
                          router_settings(*router, "http://127.0.0.1:9/gen_204"));
  server.state().gateway->set(asio::ip::make_address_v4("127.0.0.1"));

  auto ssh = test::post_json(server.port(), "/api/test-ssh", "");
  EXPECT_EQ(ssh.status, 200) << ssh.body;

  auto sw = test::post_json(server.port(), "/api/switch", R"({"node_id":"c"})");
  EXPECT_EQ(sw.status, 200) << sw.body;
  EXPECT_EQ(router->selected(), "c");
  auto h = load_history(server.state().db, 1);
  ASSERT_EQ(h.switches.size(), 1u);
  EXPECT_EQ(h.switches[0].to_node, "c");
  EXPECT_EQ(h.switches[0].reason, "manual");

  auto ok = nlohmann::json::parse(
      test::post_json(server.port(), "/api/test-node", R"({"node_id":"b"})").body);
  EXPECT_EQ(ok["reachable"], true) << ok;
  auto bad = nlohmann::json::parse(
      test::post_json(server.port(), "/api/test-node", R"({"node_id":"c"})").body);
  EXPECT_EQ(bad["reachable"], false) << bad;
  auto probes = load_history(server.state().db, 1).probes;
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].selected_node.value_or("") + probes[1].selected_node.value_or(""), "cb");

  router->fail_always("uci show", 1, "uci: broken\n");
  auto broken = test::post_json(server.port(), "/api/test-ssh", "");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.body, R"({"error":"ssh exited with status 1: uci: broken","ok":false})");
}

// A full overlay: the set is staged, the commit fails. The staged node must
// neither pass for the running one nor stay behind on the router.
TEST(EndToEnd, ASwitchTheRouterCannotCommitFailsAndIsReverted) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  router->fill_overlay();
  const std::string error = "ssh exited with status 1: uci: I/O error";

  {
    TempDir dir;
    test::TestServer server(open_db(dir.file("e.db")),
                            router_settings(*router, "http://127.0.0.1:9/gen_204"));
    server.state().gateway->set(asio::ip::make_address_v4("127.0.0.1"));
    auto sw = test::post_json(server.port(), "/api/switch", R"({"node_id":"b"})");
    EXPECT_EQ(sw.status, 502);
    EXPECT_EQ(sw.body, nlohmann::json({{"error", error}, {"ok", false}}).dump());
    EXPECT_TRUE(load_history(server.state().db, 1).switches.empty());
    EXPECT_EQ(uci_selected(*router), "a");
  }

  router->set_config(NODES);  // the monitor starts afresh, whatever the API left staged
  test::LogCapture log("corvane::monitor=warn");
  HttpServer gen204({CannedReply::with_status(500)});
  TempDir dir;
  Db db = open_db(dir.file("e.db"));
  auto run = run_cycles(db, router_settings(*router, gen204.url()), 2);
  EXPECT_EQ(run.statuses.at(1).note, "unreachable (failure #2)");
  EXPECT_TRUE(load_history(db, 1).switches.empty());
  EXPECT_EQ(log.count("WARN corvane::monitor: switch failed; marking node bad error=" + error +
                      " node=b"),
            1u)
      << log.text();
  EXPECT_TRUE(run.failover.bad_nodes.contains("b"));
  EXPECT_FALSE(run.failover.last_switch);
  EXPECT_EQ(uci_selected(*router), "a");
  EXPECT_EQ(router->selected(), "a");
}

// A package upgrade replaces the executable under the running daemon; its
// password logins go on through the new one.
TEST(EndToEnd, PasswordLoginAfterTheExecutableIsReplaced) {
  namespace fs = std::filesystem;
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  router->set_config(NODES);
  TempDir dir;
  const fs::path exe = dir.path() / "corvane";
  fs::copy_file(CORVANE_EXE, exe);
  test::seed_loopback_settings(dir.file("c.db"), {{"ssh_port", std::to_string(router->port())},
                                                  {"ssh_user", router->user()},
                                                  {"ssh_auth_mode", "password"},
                                                  {"ssh_password", router->password()}});
  const int port = test::free_loopback_port();
  test::DaemonProcess daemon(dir.path().string(), {},
                             {{"CORVANE_LISTEN", "127.0.0.1:" + std::to_string(port)},
                              {"CORVANE_DB", dir.file("c.db")},
                              {"NO_COLOR", "1"},
                              {"HOME", router->home()}},
                             exe.string());
  ASSERT_TRUE(daemon.wait_for_output("listening")) << daemon.out() << daemon.err();

  fs::copy_file(CORVANE_EXE, dir.path() / "corvane.new");
  fs::rename(dir.path() / "corvane.new", exe);
  const auto running = fs::read_symlink("/proc/" + std::to_string(daemon.pid()) + "/exe");
  ASSERT_TRUE(running.string().ends_with(" (deleted)")) << running;

  auto answer = test::post_json(static_cast<std::uint16_t>(port), "/api/test-ssh", "");
  EXPECT_EQ(answer.status, 200) << answer.body;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

}  // namespace
}  // namespace corvane
