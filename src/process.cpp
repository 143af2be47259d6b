#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>

#include "process_waiter.hpp"
#include "shutdown.hpp"

#if defined(__linux__)
extern "C" {
#include <sys/pidfd.h>
}
#endif

extern char** environ;

namespace corvane {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

std::atomic<bool> g_force_thread_waiter{false};

std::string os_message(int err) {
  return std::system_category().message(err);
}

int exit_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec from the start: a child started meanwhile on another thread
// must not inherit either end. Throws ProcessFailure.
Pipe make_pipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessFailure(os_message(errno));
#else
  if (::pipe(fds) != 0) throw ProcessFailure(os_message(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// --- Exit notices: a descriptor that turns readable once the child has
// ended. It does not reap the child; whoever sees it readable does.

// The child's pidfd, where the kernel has them.
std::optional<Fd> pidfd_notice([[maybe_unused]] pid_t pid) {
#if defined(__linux__)
  if (!g_force_thread_waiter) {
    int fd = ::pidfd_open(pid, 0);  // close-on-exec by definition
    if (fd >= 0) return Fd(fd);
  }
#endif
  return std::nullopt;
}

// Elsewhere: a thread waits for the end without reaping (WNOWAIT) and then
// closes the write end of a pipe, whose read end is the notice.
Fd thread_notice(pid_t pid) {
  Pipe pipe = make_pipe();
  try {
    std::thread([pid, done = std::move(pipe.write)]() mutable {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      done.reset();
    }).detach();
  } catch (const std::system_error& e) {
    throw ProcessFailure(os_message(e.code().value()));
  }
  return std::move(pipe.read);
}

// Throws ProcessFailure when neither kind can be made.
Fd exit_notice(pid_t pid) {
  if (auto fd = pidfd_notice(pid)) return std::move(*fd);
  return thread_notice(pid);
}

// --- Reaping in the background: children whose waiter went (time-out,
// failure, abandoned call) are reaped here once they end, so that none stays
// defunct. One thread, never destroyed and never joined: it must not hold up
// the exit.
class Reaper {
 public:
  // `notice` may be empty: such a child is asked for every second.
  static void adopt(pid_t pid, Fd notice) {
    Reaper& r = instance();
    {
      std::lock_guard lock(r.mutex_);
      r.children_.push_back(Child{pid, std::move(notice)});
    }
    char byte = 1;
    [[maybe_unused]] auto n = ::write(r.wake_.write.get(), &byte, 1);
  }

 private:
  struct Child {
    pid_t pid;
    Fd notice;
  };

  static Reaper& instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  Reaper() : wake_(make_pipe()) {
    ::fcntl(wake_.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(wake_.write.get(), F_SETFL, O_NONBLOCK);
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool poll_slowly = false;
      fds.assign(1, pollfd{wake_.read.get(), POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& c : children_) {
          if (c.notice.get() >= 0) {
            fds.push_back(pollfd{c.notice.get(), POLLIN, 0});
          } else {
            poll_slowly = true;
          }
        }
      }
      ::poll(fds.data(), fds.size(), poll_slowly ? 1000 : -1);
      char buf[64];
      while (::read(wake_.read.get(), buf, sizeof buf) > 0) {
      }
      std::lock_guard lock(mutex_);
      std::erase_if(children_, [](const Child& c) {
        int status = 0;
        pid_t r = ::waitpid(c.pid, &status, WNOHANG);
        return r == c.pid || (r < 0 && errno == ECHILD);
      });
    }
  }

  Pipe wake_;
  std::mutex mutex_;
  std::vector<Child> children_;
};

// --- One child's end, awaited on the runtime through its notice. A child
// not reaped when this goes is handed to the reaper.
class ChildExit {
 public:
  // Throws ProcessFailure when the end cannot be watched (the reaper takes
  // the child then).
  ChildExit(const asio::any_io_executor& ex, pid_t pid) : pid_(pid), notice_(ex) {
    try {
      notice_.assign(exit_notice(pid).release());
    } catch (...) {
      Reaper::adopt(pid, Fd());
      throw;
    }
  }
  ~ChildExit() {
    if (!reaped_) Reaper::adopt(pid_, Fd(notice_.release()));
  }
  ChildExit(const ChildExit&) = delete;
  ChildExit& operator=(const ChildExit&) = delete;

  // The exit code, -1 for a signal. Throws ProcessFailure; a cancellation
  // passes through.
  asio::awaitable<int> wait() {
    for (;;) {
      co_await notice_.async_wait(stream_descriptor::wait_read, asio::use_awaitable);
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        co_return exit_code(status);
      }
      if (r < 0 && errno != EINTR) {
        const int err = errno;
        reaped_ = err == ECHILD;
        throw ProcessFailure(os_message(err));
      }
    }
  }

 private:
  pid_t pid_;
  stream_descriptor notice_;
  bool reaped_ = false;
};

// --- Starting the child.

struct Spawned {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// The inherited environment with `changes` replacing variables of the same name.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : changes) replaced = replaced || name == k;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : changes) out.push_back(k + "=" + v);
  return out;
}

// Throws ProcessFailure, also once the shutdown has begun.
Spawned spawn_child(const ProcessSpec& spec) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  if (spec.stdin_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // The child gets its three standard streams and nothing else: a socket it
  // inherited would outlive the daemon (a port still bound at restart).
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  if (!spec.stdin_null) posix_spawn_file_actions_addinherit_np(&actions, 0);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
#error "no way to start a child with its standard streams alone on this system"
#endif

  // The daemon ignores SIGPIPE; its children get the default back.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (spec.new_session) {
#if defined(POSIX_SPAWN_SETSID)
    flags |= POSIX_SPAWN_SETSID;
#endif
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env = environ;
  if (!spec.env.empty()) {
    env_text = merged_environment(spec.env);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  ShutdownHold hold;
  if (!hold.allowed()) throw ProcessFailure(os_message(ECANCELED));
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), env);
  if (rc != 0) throw ProcessFailure(os_message(rc));
  return Spawned{pid, std::move(out.read), std::move(err.read)};
}

// --- Collecting.

// Everything up to the end of the pipe, at most MAX_OUTPUT_BYTES of it.
// Throws ProcessFailure, also when there is more; a cancellation passes
// through.
asio::awaitable<std::string> read_to_end(stream_descriptor& pipe) {
  static_assert(MAX_OUTPUT_BYTES == 16 * 1024 * 1024, "the message below names the limit");
  std::string into;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // Never more than one byte past the limit: that byte tells it is passed.
    const std::size_t room = MAX_OUTPUT_BYTES - into.size();
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), room + 1)),
                                      asio::as_tuple(asio::use_awaitable));
    if (n > room) throw ProcessFailure("output exceeds 16 MiB");
    into.append(buf.data(), n);
    if (ec == asio::error::eof) co_return into;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) throw ProcessFailure(ec.message());
  }
}

// The first failure among the concurrent branches of one run. A failing
// branch makes Asio cancel its siblings, and `a && b && c` then reports the
// failure of its leftmost operand, often only such a cancellation; so each
// branch notes its failure here as it passes it on. The branches share the
// run's strand: no lock.
class FirstFailure {
 public:
  template <class T>
  asio::awaitable<T> noted(asio::awaitable<T> branch) {
    try {
      co_return co_await std::move(branch);
    } catch (...) {
      if (!first_) first_ = std::current_exception();
      throw;
    }
  }
  std::exception_ptr first() const { return first_; }

 private:
  std::exception_ptr first_;
};

// What collecting came to: the output, or the failure (the caller's
// cancellation included) that ended it. A struct, not a variant: `||` would
// flatten a variant into its own result.
struct Collected {
  ProcessOutput output;
  std::exception_ptr failure;
};

// Both pipes and the exit at once; the first failure cancels the others.
// Never throws: a failure is its result, since `||` ends its race only on an
// operand's success and would otherwise wait for the time limit.
asio::awaitable<Collected> collect(stream_descriptor& out, stream_descriptor& err,
                                   ChildExit& exit) {
  FirstFailure failures;
  std::exception_ptr failure;
  try {
    auto [o, e, code] = co_await (failures.noted(read_to_end(out)) &&
                                  failures.noted(read_to_end(err)) && failures.noted(exit.wait()));
    co_return Collected{ProcessOutput{std::move(o), std::move(e), code}, nullptr};
  } catch (...) {
    failure = failures.first() ? failures.first() : std::current_exception();
  }
  co_return Collected{ProcessOutput{}, failure};
}

}  // namespace

void force_thread_waiter(bool on) {
  g_force_thread_waiter = on;
}

namespace {

asio::awaitable<ProcessOutput> run_here(ProcessSpec spec) {
  auto ex = co_await asio::this_coro::executor;
  Spawned child = spawn_child(spec);
  asio::steady_timer timer(ex);
  timer.expires_after(spec.timeout);
  ChildExit exit(ex, child.pid);
  stream_descriptor out(ex, child.out.release());
  stream_descriptor err(ex, child.err.release());

  auto raced = co_await (collect(out, err, exit) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) throw ProcessTimeout();
  Collected collected = std::get<0>(std::move(raced));
  if (collected.failure) std::rethrow_exception(collected.failure);
  co_return std::move(collected.output);
}

}  // namespace

asio::awaitable<ProcessOutput> run_process(ProcessSpec spec) {
  // On a strand of its own: the raced halves below must not finish on two
  // threads at once, whatever executor the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, run_here(std::move(spec)), asio::use_awaitable);
}

}  // namespace corvane
