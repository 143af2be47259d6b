// The daemon as a user starts it: askpass mode, start-up, binding, shutdown.
#include "support/daemon.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "db.hpp"
#include "history.hpp"
#include "support/async.hpp"
#include "support/http_test_client.hpp"
#include "support/wait.hpp"

namespace corvane {
namespace {

using test::DaemonProcess;
using test::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// A loopback port held open by a listening socket for the test's life.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }
  int fd() const { return fd_; }
  // Frees the port for the daemon to take.
  void release() { ::close(fd_), fd_ = -1; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool accepts_connections(int port) {
  return test::wait_until([port] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  });
}

struct Run {
  int status;
  std::string out, err;
};

Run run_to_end(const std::string& cwd, std::vector<std::string> args, Env env) {
  DaemonProcess p(cwd, std::move(args), std::move(env));
  int status = p.wait();
  return {status, p.out(), p.err()};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A daemon on a free loopback port of its own, with a fake ssh first on PATH.
struct Served {
  Served(const TempDir& dir, const std::string& ssh_body,
         std::map<std::string, std::string> settings = {})
      : port(test::free_loopback_port()) {
    test::seed_loopback_settings(dir.file("c.db"), settings);
    daemon.emplace(dir.path().string(), std::vector<std::string>{},
                   Env{{"CORVANE_LISTEN", "127.0.0.1:" + std::to_string(port)},
                       {"CORVANE_DB", dir.file("c.db")},
                       {"NO_COLOR", "1"},
                       {"PATH", test::fake_program_on_path(dir.path().string(), "ssh", ssh_body)}});
  }
  int port;
  std::optional<DaemonProcess> daemon;
};

TEST(DaemonChildren, StartWithTheStandardStreamsAlone) {
  TempDir dir;
  // ls lists what the child was started with, beside the folder it reads
  // the list from; the shell's own descriptors close at the exec.
  // Written aside and renamed: the monitor's own ssh may be listing too.
  Served s(dir, "exec sh -c 'ls -l /proc/self/fd > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"' sh \"" +
                    dir.file("fds.") + "$$\"\n");
  ASSERT_TRUE(s.daemon->wait_for_output("listening")) << s.daemon->out() << s.daemon->err();
  // The router test runs ssh while its request is being served.
  auto answer = test::post_json(static_cast<std::uint16_t>(s.port), "/api/test-ssh", "");
  EXPECT_NE(answer.status, 0);
  std::size_t listings = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("fds.") || name.ends_with(".tmp")) continue;
    ++listings;
    std::set<int> fds;
    std::istringstream lines(read_file(entry.path().string()));
    std::string line;
    while (std::getline(lines, line)) {
      auto arrow = line.find(" -> ");
      if (arrow == std::string::npos || line.find(" -> /proc/", arrow) == arrow) continue;
      auto start = line.rfind(' ', arrow - 1);
      fds.insert(std::stoi(line.substr(start + 1, arrow - start - 1)));
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2})) << read_file(entry.path().string());
  }
  EXPECT_GE(listings, 1u);
  s.daemon->signal(SIGTERM);
  EXPECT_EQ(s.daemon->wait(), 0);
}

// A router command still running when the daemon ends keeps nothing of it:
// a new daemon binds the same port at once.
TEST(DaemonChildren, ASlowCommandDoesNotHoldThePortPastTheDaemon) {
  TempDir dir;
  const std::string pids = dir.file("slow.pids");
  struct EndSlowOnes {
    std::string file;
    ~EndSlowOnes() {
      std::istringstream ids(read_file(file));
      for (pid_t pid; ids >> pid;) ::kill(pid, SIGKILL);
    }
  } end_slow_ones{pids};
  std::optional<Served> first;
  first.emplace(dir, "echo $$ >> \"" + pids + "\"\nexec sleep 60\n");
  ASSERT_TRUE(first->daemon->wait_for_output("listening")) << first->daemon->err();
  ASSERT_TRUE(test::wait_until([&] { return !read_file(pids).empty(); }));
  first->daemon->signal(SIGTERM);
  EXPECT_EQ(first->daemon->wait(), 0);

  TempDir again;
  test::seed_loopback_settings(again.file("c.db"));
  DaemonProcess second(
      again.path().string(), {},
      {{"CORVANE_LISTEN", "127.0.0.1:" + std::to_string(first->port)},
       {"CORVANE_DB", again.file("c.db")},
       {"NO_COLOR", "1"},
       {"PATH", test::fake_program_on_path(again.path().string(), "ssh", "exit 0\n")}});
  ASSERT_TRUE(second.wait_for_output("listening")) << second.out() << second.err();
  EXPECT_EQ(second.out().find("failed to bind"), std::string::npos) << second.out();
  EXPECT_EQ(
      test::http_request(static_cast<std::uint16_t>(first->port), "GET", "/api/status").status,
      200);
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(), 0);
}

// A request that is in flight at the signal is abandoned: the daemon does
// not wait for its time limit, records nothing for it and starts nothing.
TEST(DaemonShutdown, ASignalDuringAHungProbeEndsTheDaemonAtOnce) {
  TempDir dir;
  HeldPort silent;  // takes connections, never answers
  const std::string runs = dir.file("ssh.runs");
  Served s(dir, "echo ran >> \"" + runs + "\"\n",
           {{"gen204_url", "http://127.0.0.1:" + std::to_string(silent.port()) + "/gen_204"}});
  ASSERT_TRUE(s.daemon->wait_for_output("listening")) << s.daemon->err();
  pollfd pending{silent.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 20'000), 1) << "the probe never connected";

  // The probe's 6 s limit runs from before t0: an end within half of it
  // did not wait for the limit, with seconds to spare for a slow stop.
  const auto t0 = std::chrono::steady_clock::now();
  s.daemon->signal(SIGTERM);
  EXPECT_EQ(s.daemon->wait(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_NE(s.daemon->out().find("shutting down"), std::string::npos);
  EXPECT_EQ(s.daemon->out().find("unreachable"), std::string::npos) << s.daemon->out();
  EXPECT_EQ(read_file(runs), "");
  EXPECT_TRUE(load_history(open_db(dir.file("c.db")), 1).probes.empty());
}

// The soft limit of open descriptors of a running process, from the system's view.
std::string soft_descriptor_limit(pid_t pid) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(14));
    std::string soft;
    words >> soft;
    return soft;
  }
  return "";
}

TEST(DaemonStartup, RaisesTheDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to tell";
  TempDir dir;
  test::seed_loopback_settings(dir.file("c.db"));
  std::optional<DaemonProcess> p;
  {
    // Children inherit the limit: this process lowers its own for the start.
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    p.emplace(dir.path().string(), std::vector<std::string>{},
              Env{{"CORVANE_LISTEN", "127.0.0.1:0"},
                  {"CORVANE_DB", dir.file("c.db")},
                  {"NO_COLOR", "1"},
                  {"CORVANE_LOG", "debug"}});
  }
  ASSERT_TRUE(p->wait_for_output("listening")) << p->out() << p->err();
  const std::string hard =
      saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);
  EXPECT_EQ(soft_descriptor_limit(p->pid()), hard);
  EXPECT_NE(p->out().find(" DEBUG corvane: open descriptor limit limit=" + hard + "\n"),
            std::string::npos)
      << p->out();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST(DaemonAskpass, PrintsTheSecretAndExits) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string out;
  };
  const Case cases[] = {
      {{"--askpass"}, {{"PW_SECRET", "s3cret"}}, "s3cret\n"},
      {{"x", "--askpass", "y"}, {{"PW_SECRET", "a b"}}, "a b\n"},
      {{"--askpass"}, {{"PW_SECRET", std::nullopt}}, ""},
      {{"--askpass"}, {{"PW_SECRET", ""}}, "\n"},
      // How ssh starts it: the prompt as the one argument, the marker beside the secret.
      {{"root@10.0.0.1's password: "}, {{"PW_SECRET", "pw"}, {"CORVANE_ASKPASS", "1"}}, "pw\n"},
  };
  for (const auto& c : cases) {
    auto r = run_to_end(dir.path().string(), c.args, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "corvane.db"));
}

TEST(DaemonStartup, ListenTextErrorsEndTheProcess) {
  TempDir dir;
  test::seed_loopback_settings(dir.file("corvane.db"));
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:0,localhost:8088",
       "Error: invalid listen address: localhost:8088\n\nCaused by:\n    invalid socket address "
       "syntax\n"},
      {" 127.0.0.1 ",
       "Error: invalid listen address: 127.0.0.1\n\nCaused by:\n    invalid socket address "
       "syntax\n"},
      {" , ", "Error: listen_addr has no valid addresses:  , \n"},
  };
  for (const auto& [listen, err] : cases) {
    auto r = run_to_end(dir.path().string(), {}, {{"CORVANE_LISTEN", listen}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 1) << listen;
    EXPECT_EQ(r.err, err);
  }
}

TEST(DaemonStartup, DatabaseErrorEndsTheProcessWithItsChain) {
  TempDir dir;
  auto path = dir.file("missing/c.db");
  auto r = run_to_end(dir.path().string(), {}, {{"CORVANE_DB", path}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: open database\n\nCaused by:\n    0: open sqlite database\n    1: "
            "unable to open database file: " +
                path + "\n");
  EXPECT_NE(r.out.find(" INFO corvane: opening database db=" + path + "\n"), std::string::npos);
}

TEST(DaemonStartup, ServesAndShutsDownOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    test::seed_loopback_settings(dir.file("corvane.db"));
    ::chmod(dir.file("corvane.db").c_str(), 0644);
    DaemonProcess p(
        dir.path().string(), {},
        {{"CORVANE_LISTEN", " 127.0.0.1:0 "}, {"NO_COLOR", "1"}, {"CORVANE_DB", std::nullopt}});
    ASSERT_TRUE(p.wait_for_output("listening")) << p.out() << p.err();
    auto out = p.out();
    EXPECT_NE(out.find(" INFO corvane: opening database db=corvane.db\n"), std::string::npos)
        << out;
    EXPECT_NE(
        out.find(" INFO corvane: listening \u2014 open http://127.0.0.1:0/  addr=127.0.0.1:0\n"),
        std::string::npos)
        << out;
    p.signal(sig);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.out().find(" INFO corvane: shutting down\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("corvane.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(DaemonStartup, AnAddressThatCannotBeBoundIsSkipped) {
  TempDir dir;
  test::seed_loopback_settings(dir.file("c.db"));
  HeldPort held;
  std::string taken = "127.0.0.1:" + std::to_string(held.port());
  DaemonProcess p(dir.path().string(), {},
                  {{"CORVANE_LISTEN", taken + ",127.0.0.1:0"},
                   {"CORVANE_DB", dir.file("c.db")},
                   {"NO_COLOR", "1"}});
  ASSERT_TRUE(p.wait_for_output("listening")) << p.out() << p.err();
  EXPECT_NE(p.out().find(" WARN corvane: failed to bind this address; skipping addr=" + taken +
                         " error=Address already in use (os error 98)\n"),
            std::string::npos)
      << p.out();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST(DaemonStartup, NoAddressBoundIsAnError) {
  TempDir dir;
  test::seed_loopback_settings(dir.file("c.db"));
  HeldPort held;
  std::string taken = "127.0.0.1:" + std::to_string(held.port());
  auto r = run_to_end(dir.path().string(), {},
                      {{"CORVANE_LISTEN", taken + "," + taken},
                       {"CORVANE_DB", dir.file("c.db")},
                       {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: could not bind any listen address (" + taken + "," + taken + ")\n");
  auto warn = "failed to bind this address; skipping addr=" + taken;
  auto first = r.out.find(warn);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(r.out.find(warn, first + 1), std::string::npos);
}

// The database file copied alone, as a backup takes it: the copy is what
// the file holds without its write-ahead log.
std::unique_ptr<SQLite::Database> copied_alone(const TempDir& dir, const std::string& name) {
  EXPECT_FALSE(std::filesystem::exists(dir.file(name + "-wal"))) << "the log is still there";
  std::filesystem::create_directories(dir.path() / "backup");
  std::filesystem::copy_file(dir.file(name), dir.file("backup/" + name));
  return std::make_unique<SQLite::Database>(dir.file("backup/" + name));
}

// Once the daemon listens, saves `nodes` (a JSON list) as the candidates
// through the quick save.
::testing::AssertionResult saved_candidates(Served& served, const std::string& nodes) {
  if (!served.daemon->wait_for_output("listening"))
    return ::testing::AssertionFailure() << served.daemon->out() << served.daemon->err();
  auto saved = test::post_json(static_cast<std::uint16_t>(served.port), "/api/auto",
                               R"({"auto_switch_enabled":false,"candidate_nodes":)" + nodes + "}");
  if (saved.status != 200) return ::testing::AssertionFailure() << saved.body;
  return ::testing::AssertionSuccess();
}

TEST(DaemonShutdown, AfterTheSignalTheDatabaseFileAloneHoldsEveryRow) {
  TempDir dir;
  Served served(dir, "exit 255\n");
  ASSERT_TRUE(saved_candidates(served, R"(["x"])"));
  // The monitor's first rows, read through connections that are closed again
  // at once: the daemon's must be the last to close.
  ASSERT_TRUE(test::wait_until([&] {
    SQLite::Database conn(dir.file("c.db"));
    return conn.execAndGet("SELECT COUNT(*) FROM probe_log").getInt() > 0;
  }));
  served.daemon->signal(SIGTERM);
  ASSERT_EQ(served.daemon->wait(), 0);

  auto copy = copied_alone(dir, "c.db");
  EXPECT_EQ(copy->execAndGet("SELECT COUNT(*) FROM config").getInt(), 15);
  EXPECT_EQ(copy->execAndGet("SELECT value FROM config WHERE key = 'candidate_nodes'").getString(),
            R"(["x"])");
  EXPECT_EQ(
      copy->execAndGet("SELECT COUNT(*) FROM switch_history WHERE reason = 'startup'").getInt(), 1);
  EXPECT_GT(copy->execAndGet("SELECT COUNT(*) FROM probe_log").getInt(), 0);
}

// Signals after the first one change nothing: Ctrl-C pressed twice, or a
// supervisor that signals again, must not turn the orderly end into a kill.
TEST(DaemonShutdown, SignalsAfterTheFirstAreDropped) {
  for (int first : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(first == SIGINT ? "SIGINT first" : "SIGTERM first");
    TempDir dir;
    Served served(dir, "exit 255\n");
    ASSERT_TRUE(saved_candidates(served, R"(["last"])"));
    // The daemon is not reaped before the burst ends, so its pid stays its own.
    served.daemon->signal(first);
    for (int i = 0; i < 150; ++i) {
      served.daemon->signal(i % 2 == 0 ? SIGINT : SIGTERM);
      ::usleep(2000);
    }
    ASSERT_EQ(served.daemon->wait(), 0) << served.daemon->err();
    auto copy = copied_alone(dir, "c.db");
    EXPECT_EQ(
        copy->execAndGet("SELECT value FROM config WHERE key = 'candidate_nodes'").getString(),
        R"(["last"])");
  }
}

// The loops start before the binds: a start that fails there has already
// written the monitor's start row. Many refused binds give the row its time.
TEST(DaemonStartup, TheLoopsHaveStartedWhenNoAddressCanBeBound) {
  TempDir dir;
  test::seed_loopback_settings(dir.file("c.db"));
  HeldPort held;
  std::string listen = "127.0.0.1:" + std::to_string(held.port());
  for (int i = 0; i < 2000; ++i) listen += ",127.0.0.1:" + std::to_string(held.port());
  auto r =
      run_to_end(dir.path().string(), {},
                 {{"CORVANE_LISTEN", listen}, {"CORVANE_DB", dir.file("c.db")}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: could not bind any listen address (" + listen + ")\n");
  // Closed on the way out as after a signal: the file alone holds the row.
  auto copy = copied_alone(dir, "c.db");
  EXPECT_EQ(
      copy->execAndGet("SELECT COUNT(*) FROM switch_history WHERE reason = 'startup'").getInt(), 1);
}

TEST(DaemonStartup, ListenSettingIsUsedWhenTheVariableIsBlank) {
  TempDir dir;
  HeldPort free_port;
  free_port.release();
  std::string addr = "127.0.0.1:" + std::to_string(free_port.port());
  test::seed_loopback_settings(dir.file("c.db"), {{"listen_addr", addr}});
  DaemonProcess p(dir.path().string(), {},
                  {{"CORVANE_LISTEN", "   "}, {"CORVANE_DB", dir.file("c.db")}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(p.wait_for_output("listening")) << p.out() << p.err();
  EXPECT_NE(p.out().find("addr=" + addr), std::string::npos);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST(DaemonStartup, LogFilterAndColour) {
  struct Case {
    Env env;
    bool any_output;
    bool colour;
  };
  const Case cases[] = {
      {{{"CORVANE_LOG", ""}}, false, false},
      {{{"CORVANE_LOG", "info,corvane=shout"}, {"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", ""}}, true, true},
      {{{"NO_COLOR", std::nullopt}}, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    test::seed_loopback_settings(dir.file("c.db"));
    HeldPort port;
    port.release();
    Env env = c.env;
    env["CORVANE_LISTEN"] = "127.0.0.1:" + std::to_string(port.port());
    env["CORVANE_DB"] = dir.file("c.db");
    DaemonProcess p(dir.path().string(), {}, env);
    // Silent or not, the daemon is up once its port takes connections.
    ASSERT_TRUE(accepts_connections(port.port())) << p.err();
    if (c.any_output) {
      ASSERT_TRUE(p.wait_for_output("listening")) << p.err();
    }
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(!p.out().empty(), c.any_output);
    EXPECT_EQ(p.out().find('\x1b') != std::string::npos, c.colour);
  }
}

}  // namespace
}  // namespace corvane
