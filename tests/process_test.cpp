#include "process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "process_waiter.hpp"
#include "shutdown.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_async;
using test::TempDir;

ProcessSpec shell(std::string script, std::chrono::milliseconds timeout = 30s) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  spec.timeout = timeout;
  return spec;
}

ProcessOutput run(ProcessSpec spec) {
  return run_async([&](asio::io_context&) { return run_process(spec); });
}

// The text of the ProcessFailure that the run ends with, or a note of how
// else it ended.
std::string failure_of(ProcessSpec spec) {
  try {
    run(std::move(spec));
    return "<no failure>";
  } catch (const ProcessFailure& e) {
    return e.what();
  } catch (const ProcessTimeout&) {
    return "<timed out>";
  } catch (const std::exception& e) {
    return std::string("<other error: ") + e.what() + ">";
  }
}

// A child that runs `before`, writes its pid, then sleeps far longer than
// any test.
ProcessSpec sleeper(const std::string& pid_file, const std::string& before = "") {
  return shell(before + "echo $$ > " + pid_file + ".tmp && mv " + pid_file + ".tmp " + pid_file +
               " && exec sleep 120");
}

pid_t read_pid(const std::string& pid_file) {
  EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(pid_file); }));
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The runner let the child live on; once it ends, the background reaper must
// collect it (a defunct child would still answer kill(pid, 0)).
void expect_alive_then_reaped(pid_t pid) {
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the child was killed";
  char state = process_state(pid);
  EXPECT_NE(state, 'Z');
  EXPECT_NE(state, '?');
  ::kill(pid, SIGKILL);  // the test ends it; the runner never does
  EXPECT_TRUE(test::wait_until([&] { return gone(pid); })) << "the child was not reaped";
}

class ProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { force_thread_waiter(GetParam()); }
  void TearDown() override { force_thread_waiter(false); }
};

INSTANTIATE_TEST_SUITE_P(Waiters, ProcessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Thread" : "Pidfd"; });

TEST_P(ProcessTest, ReadsLargeOutputOfBothPipesAtOnce) {
  // stderr is filled first: a runner that read stdout to its end before
  // stderr would stall on the full stderr pipe.
  auto out = run(
      shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
            "exit 7"));
  EXPECT_EQ(out.code, 7);
  EXPECT_EQ(out.stderr_bytes, std::string(3000000, 'e'));
  EXPECT_EQ(out.stdout_bytes, std::string(2000000, 'o'));
}

TEST_P(ProcessTest, ExitCodes) {
  struct Case {
    const char* script;
    int code;
  };
  for (auto c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                 Case{"kill -TERM $$", -1}, Case{"kill -KILL $$", -1}}) {
    EXPECT_EQ(run(shell(c.script)).code, c.code) << c.script;
  }
}

TEST_P(ProcessTest, MissingProgramIsAFailureWithTheSystemMessage) {
  ProcessSpec spec;
  spec.program = "corvane-test-no-such-program";
  try {
    run(spec);
    FAIL() << "no error";
  } catch (const ProcessFailure& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

TEST_P(ProcessTest, TimeLimitStopsWaitingButLeavesTheChild) {
  TempDir dir;
  auto spec = sleeper(dir.file("pid"));
  spec.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run(spec), ProcessTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // well before the child's end
  expect_alive_then_reaped(read_pid(dir.file("pid")));
}

// While it lives the kernel reaps every child itself as it ends (SIGCHLD
// ignored), so the runner's wait for its child fails with ECHILD: a real
// failure of the wait, without any stand-in.
class KernelReapsChildren {
 public:
  KernelReapsChildren() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGCHLD, &ignore, &saved_);
  }
  ~KernelReapsChildren() { ::sigaction(SIGCHLD, &saved_, nullptr); }
  KernelReapsChildren(const KernelReapsChildren&) = delete;
  KernelReapsChildren& operator=(const KernelReapsChildren&) = delete;

 private:
  struct sigaction saved_ {};
};

TEST_P(ProcessTest, FailedWaitEndsTheRunAtOnceWithTheSystemMessage) {
  TempDir dir;
  const std::string grandchild = dir.file("grandchild");
  KernelReapsChildren kernel_reaps;
  // In the second the grandchild keeps both pipes open past the child's end:
  // the reads are still running when the wait fails, and are cancelled by it.
  // It outlives the limit below, so the test ends it.
  for (const std::string& script :
       {std::string("exit 0"), "sleep 20 & echo $! > " + grandchild + ".tmp && mv " + grandchild +
                                   ".tmp " + grandchild + "; exit 0"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(shell(script, 30s)), "No child processes") << script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << script;
  }
  if (const pid_t pid = read_pid(grandchild); pid > 0) ::kill(pid, SIGKILL);
}

// Passes the run's result on, and keeps a copy of its error.
asio::awaitable<ProcessOutput> keeping_error(asio::awaitable<ProcessOutput> run,
                                             std::exception_ptr& error) {
  try {
    co_return co_await std::move(run);
  } catch (...) {
    error = std::current_exception();
    throw;
  }
}

TEST_P(ProcessTest, CancelledCallLeavesTheChild) {
  using namespace asio::experimental::awaitable_operators;
  TempDir dir;
  auto spec = sleeper(dir.file("pid"));
  std::exception_ptr error;
  auto which = run_async([&](asio::io_context& io) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(io, 300ms);
    auto r =
        co_await (keeping_error(run_process(spec), error) || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  });
  EXPECT_EQ(which, 1u);
  // The caller's cancellation comes back as itself, not as a failure of the run.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not the cancellation: " << e.what();
  }
  expect_alive_then_reaped(read_pid(dir.file("pid")));
}

TEST_P(ProcessTest, DestroyedCallLeavesTheChild) {
  TempDir dir;
  pid_t pid = 0;
  {
    asio::io_context io;
    asio::co_spawn(io, run_process(sleeper(dir.file("pid"))), asio::detached);
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir.file("pid")); }, 20s,
                                 [&io] { io.run_for(5ms); }));
    io.run_for(20ms);
    pid = read_pid(dir.file("pid"));
  }  // the suspended call's frame goes with the runtime
  expect_alive_then_reaped(pid);
}

TEST_P(ProcessTest, ManyChildrenAtOnceOnSeveralThreads) {
  asio::io_context io;
  std::vector<std::future<ProcessOutput>> runs;
  for (int i = 0; i < 48; ++i) {
    auto n = std::to_string(i);
    runs.push_back(asio::co_spawn(io, run_process(shell("echo " + n + "; echo e" + n + " >&2")),
                                  asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (int i = 0; i < 48; ++i) {
    auto out = runs[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(out.stdout_bytes, std::to_string(i) + "\n");
    EXPECT_EQ(out.stderr_bytes, "e" + std::to_string(i) + "\n");
    EXPECT_EQ(out.code, 0);
  }
  for (auto& t : threads) t.join();
}

// --- The limit on what is collected of each stream.

constexpr std::size_t MiB = 1024 * 1024;
constexpr std::size_t CAP = 16 * MiB;
static_assert(MAX_OUTPUT_BYTES == CAP);
const std::string TOO_LARGE = "output exceeds 16 MiB";

std::string zeros(std::size_t n) {
  return "head -c " + std::to_string(n) + " /dev/zero";
}

bool all_zero(const std::string& bytes) {
  return bytes.find_first_not_of('\0') == std::string::npos;
}

TEST(ProcessLimits, EachStreamIsCollectedUpToSixteenMiB) {
  struct Case {
    std::size_t out;
    std::size_t err;
    bool collected;
  };
  for (auto c :
       {Case{CAP - 1, 0, true}, Case{CAP, 0, true}, Case{CAP + 1, 0, false}, Case{0, CAP - 1, true},
        Case{0, CAP, true}, Case{0, CAP + 1, false}, Case{CAP, CAP, true}}) {
    auto spec = shell(zeros(c.out) + "; " + zeros(c.err) + " >&2");
    auto label = "stdout " + std::to_string(c.out) + ", stderr " + std::to_string(c.err);
    if (!c.collected) {
      EXPECT_EQ(failure_of(spec), TOO_LARGE) << label;
      continue;
    }
    auto out = run(spec);
    EXPECT_EQ(out.stdout_bytes.size(), c.out) << label;
    EXPECT_EQ(out.stderr_bytes.size(), c.err) << label;
    EXPECT_TRUE(all_zero(out.stdout_bytes) && all_zero(out.stderr_bytes)) << label;
    EXPECT_EQ(out.code, 0) << label;
  }
}

// This process's resident memory in bytes: the peak since the last reset, or now.
std::size_t resident_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// Makes the current resident size the peak (Linux's clear_refs, value 5).
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Without the limit this run would hold the whole GiB. The bound leaves room
// for the 16 MiB kept, the string's growth and a sanitizer's shadow memory.
TEST(ProcessLimits, OutputFarPastTheCapFailsPromptlyWithoutBeingCollected) {
  reset_peak_memory();
  auto before = resident_bytes("VmRSS");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(shell("head -c 1G /dev/zero")), TOO_LARGE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_LT(std::max(resident_bytes("VmHWM"), before) - before, 512 * MiB);
}

TEST(ProcessLimits, PastTheCapTheChildIsLeftAndReaped) {
  TempDir dir;
  auto spec = sleeper(dir.file("pid"), zeros(CAP + 1) + "; ");
  EXPECT_EQ(failure_of(spec), TOO_LARGE);
  expect_alive_then_reaped(read_pid(dir.file("pid")));
}

TEST(Process, EnvironmentIsAddedToAndStdinCanBeNothing) {
  auto spec = shell("printf '%s|%s|' \"$CORVANE_TEST_VAR\" \"$HOME\"; env | grep -c '^HOME='; cat");
  spec.env = {{"CORVANE_TEST_VAR", "v 1"}, {"HOME", "/replaced"}};
  spec.stdin_null = true;
  EXPECT_EQ(run(spec).stdout_bytes, "v 1|/replaced|1\n");
}

TEST(Process, NewSessionDetachesTheChild) {
  // Field 6 of /proc/PID/stat is the session id; a session leader's is its pid.
  for (bool detach : {false, true}) {
    auto spec =
        shell("set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] && echo leader || echo member");
    spec.new_session = detach;
    EXPECT_EQ(run(spec).stdout_bytes, detach ? "leader\n" : "member\n");
  }
}

// The shutdown cannot be undone, so it begins in a process of its own.
TEST(ProcessDeathTest, NoChildStartsOnceTheShutdownHasBegun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const std::string mark = dir.file("ran");
  EXPECT_EXIT(
      {
        begin_shutdown();
        try {
          run(shell("touch " + mark));
        } catch (const ProcessFailure& e) {
          std::_Exit(std::string(e.what()) == "Operation canceled" ? 0 : 2);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
}  // namespace corvane
