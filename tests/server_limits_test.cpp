// The daemon under hostile clients: many slow ones under a low descriptor
// limit, and chunked framing that never ends.
#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The daemon on loopback at `port`, its database seeded with `settings`
// beside the loopback ones, and an ssh that finds no router first on PATH.
std::unique_ptr<DaemonProcess> start_daemon(const TempDir& dir, std::uint16_t port,
                                            const std::map<std::string, std::string>& settings) {
  const std::string db_path = dir.file("c.db");
  test::seed_loopback_settings(db_path, settings);
  fs::create_directory(dir.path() / "bin");
  const auto ssh = dir.path() / "bin" / "ssh";
  std::ofstream(ssh) << "#!/bin/sh\necho 'no router here' >&2\nexit 255\n";
  fs::permissions(ssh, fs::perms::owner_all);
  return std::make_unique<DaemonProcess>(
      dir.path().string(), std::vector<std::string>{},
      std::map<std::string, std::optional<std::string>>{
          {"CORVANE_LISTEN", "127.0.0.1:" + std::to_string(port)},
          {"CORVANE_DB", db_path},
          {"NO_COLOR", "1"},
          {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}});
}

TEST(ServerLimits, SlowClientsLeaveRoomForTheApiAndTheProbe) {
  TempDir dir;
  test::HttpServer gen204({test::CannedReply::with_status(204)});
  const std::string db_path = dir.file("c.db");
  const std::uint16_t port = static_cast<std::uint16_t>(test::free_loopback_port());
  const auto started = start_daemon(dir, port, {{"gen204_url", gen204.url()}});
  DaemonProcess& daemon = *started;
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

// Starts the count of `pid`'s peak resident memory afresh.
void reset_peak_resident(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The peak resident memory of `pid` in bytes, from /proc.
std::size_t peak_resident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::size_t kib = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> kib) return kib * 1024;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

struct Flood {
  std::size_t sent = 0;
  std::string answer;   // what the server sent back
  bool closed = false;  // by the server, after its answer
};

// Sends `start`, then `again` over and over until an answer comes back, the
// send fails or `most` bytes are sent; then reads until the server closes.
Flood flood(std::uint16_t port, const std::string& start, const std::string& again,
            std::size_t most) {
  Flood out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    ::close(fd);
    return out;
  }
  std::string pending = start;
  std::size_t offset = 0;
  bool sending = true;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + std::chrono::seconds(60);
  const auto stop_sending = [&] {
    // Then long enough for an answer and the server's linger after it.
    sending = false;
    deadline = std::min(deadline, clock::now() + std::chrono::seconds(10));
  };
  while (clock::now() < deadline) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        out.answer.append(buf, static_cast<std::size_t>(n));
        if (sending && out.answer.find("\r\n\r\n") != std::string::npos) stop_sending();
        continue;
      }
      if (n == 0 || errno == ECONNRESET) {
        out.closed = true;
        break;
      }
      if (errno != EAGAIN && errno != EINTR) break;
    }
    if (sending && (p.revents & POLLOUT)) {
      if (offset == pending.size()) pending = again, offset = 0;
      const ssize_t n =
          ::send(fd, pending.data() + offset, pending.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        offset += static_cast<std::size_t>(n);
        out.sent += static_cast<std::size_t>(n);
        if (out.sent >= most) stop_sending();
      } else if (errno != EAGAIN && errno != EINTR) {
        stop_sending();  // the server has closed; its answer may still be there to read
      }
    }
  }
  ::close(fd);
  return out;
}

// A chunk-size line or a trailer section that never ends is refused once
// past the head limit, on any route, and the daemon holds none of it.
TEST(ServerLimits, EndlessChunkFramingIsRefusedWithoutGrowingTheDaemon) {
  TempDir dir;
  const std::uint16_t port = static_cast<std::uint16_t>(test::free_loopback_port());
  const auto daemon = start_daemon(dir, port, {});
  ASSERT_TRUE(daemon->wait_for_output("listening")) << daemon->out() << daemon->err();

  constexpr std::size_t MOST = 256u << 20;
  // Far less than what is sent, with room for the sanitizers' own.
  constexpr std::size_t MAY_GROW = 64u << 20;
  const std::string head =
      "POST /api/test-ssh HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string start;
    std::string again;
    std::string answer;
  } cases[] = {
      {"endless trailer lines", head + "0\r\n", "X-T: " + std::string(8000, 't') + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"endless chunk extension", head + "1;a=", std::string(8192, 'b'),
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_peak_resident(daemon->pid());
    const std::size_t before = peak_resident(daemon->pid());
    const Flood f = flood(port, c.start, c.again, MOST);
    const std::size_t after = peak_resident(daemon->pid());
    EXPECT_EQ(f.answer, c.answer) << f.sent << " bytes sent";
    EXPECT_TRUE(f.closed);
    EXPECT_LT(after - before, MAY_GROW) << f.sent << " bytes sent";
  }
  EXPECT_EQ(test::http_request(port, "GET", "/api/status").status, 200);
  daemon->signal(SIGTERM);
  EXPECT_EQ(daemon->wait(), 0);
}

}  // namespace
}  // namespace corvane
