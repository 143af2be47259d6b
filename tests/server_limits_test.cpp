// The daemon under a low descriptor limit with many slow clients connected.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/http_server.hpp"
#include "support/http_test_client.hpp"
#include "support/wait.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::DaemonProcess;
using test::HttpConnection;
using test::TempDir;

// The one running child of this process that runs `exe`; -1 when there is none.
pid_t child_running(const std::string& exe) {
  const fs::path wanted = fs::canonical(exe);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid != ::getpid()) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == wanted) return std::stoi(name);
  }
  return -1;
}

// The reachable flags of the probe rows, oldest first.
std::vector<bool> probe_rows(const std::string& db_path) {
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  SQLite::Statement q(db, "SELECT reachable FROM probe_log ORDER BY id");
  std::vector<bool> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getInt() != 0);
  return out;
}

// Waits until the database holds at least `n` probe rows.
std::vector<bool> wait_for_probe_rows(const std::string& db_path, std::size_t n) {
  std::vector<bool> rows;
  test::wait_until(
      [&] {
        rows = probe_rows(db_path);
        return rows.size() >= n;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  return rows;
}

TEST(ServerLimits, SlowClientsLeaveRoomForTheApiAndTheProbe) {
  TempDir dir;
  test::HttpServer gen204({test::CannedReply::with_status(204)});
  const std::string db_path = dir.file("c.db");
  test::seed_loopback_settings(db_path, {{"gen204_url", gen204.url()}});
  fs::create_directory(dir.path() / "bin");
  const auto ssh = dir.path() / "bin" / "ssh";
  std::ofstream(ssh) << "#!/bin/sh\necho 'no router here' >&2\nexit 255\n";
  fs::permissions(ssh, fs::perms::owner_all);

  const std::uint16_t port = static_cast<std::uint16_t>(test::free_loopback_port());
  DaemonProcess daemon(dir.path().string(), {},
                       {{"CORVANE_LISTEN", "127.0.0.1:" + std::to_string(port)},
                        {"CORVANE_DB", db_path},
                        {"NO_COLOR", "1"},
                        {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}});
  // Soft and hard together: the daemon raises its soft limit to the hard one.
  const pid_t pid = child_running(CORVANE_EXE);
  ASSERT_GT(pid, 0);
  const rlimit low{256, 256};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);
  ASSERT_TRUE(daemon.wait_for_output("listening")) << daemon.out() << daemon.err();
  ASSERT_TRUE(gen204.wait_for_requests(1));
  ASSERT_EQ(wait_for_probe_rows(db_path, 1).size(), 1u);

  // More clients than the daemon has descriptors, each in the middle of its head.
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port));
    slow.back()->send("GET / HTTP/1.1\r\nHost: x\r\n");
  }

  HttpConnection status(port, std::chrono::seconds(5));
  status.send(test::request_bytes(port, "GET", "/api/status"));
  EXPECT_EQ(status.read_response().status, 200);

  HttpConnection kick(port, std::chrono::seconds(5));
  kick.send(test::request_bytes(port, "POST", "/api/check-now"));
  EXPECT_EQ(kick.read_response().status, 200);
  auto rows = wait_for_probe_rows(db_path, 2);
  ASSERT_EQ(rows.size(), 2u) << daemon.out();
  EXPECT_TRUE(rows[1]) << daemon.out();

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  // Read once the daemon has ended: its log is whole.
  EXPECT_EQ(daemon.out().find("Too many open files"), std::string::npos) << daemon.out();
}

}  // namespace
}  // namespace corvane
