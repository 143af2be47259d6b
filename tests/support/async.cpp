#include "support/async.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocking.hpp"
#include "runtime.hpp"

extern char** environ;

namespace corvane::test {
namespace {

// The folder that holds every TempDir of this process. A watcher removes it
// once this process has ended, however it ends: a death-test child leaves by
// _Exit, a sanitizer report aborts, a time-out kills, and none of them runs
// destructors. The watcher learns of the end from a pipe whose write end only
// this process holds, open until it ends.
const std::filesystem::path& process_folder() {
  static const std::filesystem::path folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    int end[2];
    if (::pipe2(end, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, end[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A session of its own keeps the terminal's signals away; the shell
    // leaves at once, so the watcher is no longer in this process's tree,
    // which a time-out kills whole.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const char* script =
        "exec 3<&0; (trap '' HUP INT TERM; cat <&3 >/dev/null; rm -rf -- \"$1\") &";
    std::vector<char*> argv = {const_cast<char*>("sh"),
                               const_cast<char*>("-c"),
                               const_cast<char*>(script),
                               const_cast<char*>("corvane-test-cleanup"),
                               tmpl.data(),
                               nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(end[0]);
    if (rc != 0) throw std::runtime_error("cannot start the temporary folders' watcher");
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::filesystem::path(tmpl);
  }();
  return folder;
}

}  // namespace

void drain_blocking_pool() {
  // One task per pool thread (the pool's own size), each held until all have
  // started: then every thread has left whatever it ran before.
  const unsigned threads = corvane::blocking_threads();
  struct Rendezvous {
    std::mutex m;
    std::condition_variable cv;
    unsigned arrived = 0;
    unsigned left = 0;
  };
  auto r = std::make_shared<Rendezvous>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (unsigned i = 0; i < threads; ++i) {
    asio::post(corvane::blocking_pool(), [r, threads, deadline] {
      std::unique_lock lock(r->m);
      ++r->arrived;
      r->cv.notify_all();
      r->cv.wait_until(lock, deadline, [&] { return r->arrived >= threads; });
      ++r->left;
      r->cv.notify_all();
    });
  }
  std::unique_lock lock(r->m);
  r->cv.wait_until(lock, deadline + std::chrono::seconds(1), [&] { return r->left == threads; });
  if (r->left < threads || r->arrived < threads)
    throw std::runtime_error("the blocking pool stayed busy for a minute");
}

TempDir::TempDir() {
  std::string tmpl = (process_folder() / "XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace corvane::test
