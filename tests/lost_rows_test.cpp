#include "lost_rows.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "db.hpp"
#include "history.hpp"
#include "lost_rows_reporter.hpp"
#include "monitor.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "web/api.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The process's reporter replaced by a fresh one for the test's lifetime:
// a loss told by an earlier test must not keep a minute of silence running.
class FreshLostRows {
 public:
  FreshLostRows() : replaced_(replace_lost_rows(std::make_shared<LostRows>())) {}
  ~FreshLostRows() { replace_lost_rows(std::move(replaced_)); }
  FreshLostRows(const FreshLostRows&) = delete;
  FreshLostRows& operator=(const FreshLostRows&) = delete;

 private:
  std::shared_ptr<LostRows> replaced_;
};

// Only the lines of the program's own target: the monitor's lines stay out.
class RowLog : public test::LogCapture {
 public:
  RowLog() : test::LogCapture("corvane=warn,corvane::monitor=off") {}
};

std::string lost_line(std::string_view row, int lost, std::string_view error) {
  return " WARN corvane: failed to record a row row=" + std::string(row) +
         " lost=" + std::to_string(lost) + " error=" + std::string(error);
}

TEST(LostRows, OneLineAMinutePerKindWithTheCountSinceTheLast) {
  RowLog log;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  std::chrono::seconds at{0};
  LostRows rows([&] { return t0 + at; });
  struct Case {
    std::chrono::seconds at;
    RowKind kind;
    const char* error;
    const char* row;  // logged with this row name, or nullptr: only counted
    int lost;
  } cases[] = {
      {0s, RowKind::Probe, "disk I/O error", "probe", 1},
      {10s, RowKind::Probe, "e10", nullptr, 0},
      {10s, RowKind::Switch, "database is locked", "switch", 1},  // a minute of its own
      {59s, RowKind::Probe, "e59", nullptr, 0},
      {61s, RowKind::Probe, "database or disk is full", "probe", 3},
      {65s, RowKind::Switch, "e65", nullptr, 0},
      {71s, RowKind::Switch, "e71", "switch", 2},
      {120s, RowKind::Switch, "e120", nullptr, 0},  // the minute runs from the last line
      {140s, RowKind::Switch, "e140", "switch", 2},
      {200s, RowKind::Probe, "e200", "probe", 1},
      {200s, RowKind::NodeTest, "e200n", "node_test", 1},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    at = c.at;
    rows.report(c.kind, std::make_exception_ptr(std::runtime_error(c.error)));
    if (c.row) want.push_back(lost_line(c.row, c.lost, c.error));
  }
  EXPECT_EQ(log.lines(), want);
}

// `ssh` as the router answers it: the node list shows a and b with a
// selected, every read of the selection prints b, the URL test passes.
class FakeSsh {
 public:
  explicit FakeSsh(const test::TempDir& dir)
      : env_({{"PATH", bin(dir) + ":" + path()}, {"HOME", dir.path().string()}}) {}

 private:
  static std::string path() {
    const char* p = std::getenv("PATH");
    return p != nullptr ? p : "";
  }
  static std::string bin(const test::TempDir& dir) {
    std::filesystem::create_directories(dir.path() / "bin");
    const std::string script = dir.file("bin/ssh");
    std::ofstream(script) << R"(#!/bin/sh
case "$*" in
  *test.sh*) echo 200:0.05 ;;
  *"uci show passwall"*) printf "%s\n" "passwall.g=global" "passwall.g.tcp_node='a'" \
      "passwall.a=nodes" "passwall.a.remarks='Alpha'" "passwall.b=nodes" "passwall.b.remarks='Beta'" ;;
  *"uci set"*) ;;
  *) echo b ;;
esac
)";
    ::chmod(script.c_str(), 0755);
    return dir.file("bin");
  }
  test::ScopedEnv env_;
};

// A daemon's state on a real database file, the router on loopback.
struct Rig {
  test::TempDir dir;
  FakeSsh ssh{dir};
  Db db = open_db(dir.file("corvane.db"));

  AppState state(asio::io_context& io) const {
    Settings settings;
    settings.fail_threshold = 1;
    AppState s(db, settings, io.get_executor());
    s.gateway->set(asio::ip::make_address_v4("127.0.0.1"));
    return s;
  }
};

std::string answer(const web::Reply& r) {
  return std::to_string(r.status) + " " + std::string(r.body_view());
}

TEST(LostRows, EveryWriterTellsItsKindAndGoesOnAsIfWritten) {
  FreshLostRows fresh;
  RowLog log;
  Rig rig;
  lock_db(rig.db).conn().exec("DROP TABLE probe_log; DROP TABLE switch_history");
  MonitorDeps deps;
  deps.probe = [](std::string) -> asio::awaitable<ProbeResult> { co_return ProbeResult{}; };

  auto [note, tested] = test::run_async(
      [&](asio::io_context& io) -> asio::awaitable<std::pair<std::string, std::string>> {
        AppState state = rig.state(io);
        FailoverState failover;
        co_await monitor_cycle(state, failover, deps);
        // Named: g++ 12 relocates a temporary argument bitwise into the frame.
        web::TestNodePayload payload{"b"};
        auto reply = co_await web::post_test_node(state, std::move(payload));
        co_return std::pair{state.status->get().note.value_or(""), answer(reply)};
      });
  EXPECT_EQ(note, "switched a -> Beta");
  EXPECT_EQ(tested, R"(200 {"latency_ms":50,"node_id":"b","ok":true,"reachable":true})");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             lost_line("probe", 1, "no such table: probe_log"),
                             lost_line("switch", 1, "no such table: switch_history"),
                             lost_line("node_test", 1, "no such table: probe_log"),
                         }));
}

TEST(LostRows, ManualSwitchRefusedByAHeldDatabaseIsLoggedAndTheNextOneRecorded) {
  FreshLostRows fresh;
  RowLog log;
  Rig rig;
  SQLite::Database other(rig.dir.file("corvane.db"), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");

  auto switch_to_b = [&] {
    return test::run_async([&](asio::io_context& io) -> asio::awaitable<std::string> {
      AppState state = rig.state(io);
      web::SwitchPayload payload{"b"};
      auto reply = co_await web::post_switch(std::move(state), std::move(payload));
      co_return answer(reply);
    });
  };
  const std::string ok = R"(200 {"ok":true,"selected":"b"})";
  // Refused after the busy timeout of the Db's connection.
  EXPECT_EQ(switch_to_b(), ok);
  EXPECT_EQ(log.lines(), std::vector<std::string>{lost_line("switch", 1, "database is locked")});

  other.exec("ROLLBACK");
  EXPECT_EQ(switch_to_b(), ok);
  auto switches = load_history(rig.db, 1).switches;
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].reason, "manual");
  EXPECT_EQ(switches[0].to_node, "b");
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace corvane
