#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "sync.hpp"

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

bool make_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Reaps abandoned children on a thread of its own, so that none stays
// defunct. Never destroyed and never joined: it must not hold up exit.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  // Takes ownership of `pidfd` (-1 when the child has none: then it is
  // asked for every second).
  void adopt(pid_t pid, int pidfd) {
    {
      std::lock_guard lock(mutex_);
      children_.push_back({pid, pidfd});
    }
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
  }

 private:
  struct Child {
    pid_t pid;
    int fd;
  };

  Reaper() {
    if (!make_pipe(wake_)) throw std::system_error(errno, std::system_category(), "reaper pipe");
    ::fcntl(wake_[0], F_SETFL, O_NONBLOCK);
    ::fcntl(wake_[1], F_SETFL, O_NONBLOCK);
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool poll_slowly = false;
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& c : children_) {
          if (c.fd >= 0) {
            fds.push_back(pollfd{c.fd, POLLIN, 0});
          } else {
            poll_slowly = true;
          }
        }
      }
      ::poll(fds.data(), fds.size(), poll_slowly ? 1000 : -1);
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
      std::lock_guard lock(mutex_);
      for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        pid_t r = ::waitpid(it->pid, &status, WNOHANG);
        if (r == it->pid || (r < 0 && errno == ECHILD)) {
          if (it->fd >= 0) ::close(it->fd);
          it = children_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<Child> children_;
};

struct Spawned {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

Spawned spawn_child(const ProcessSpec& spec) {
  int out[2];
  int err[2];
  if (!make_pipe(out)) throw ProcessFailure(os_message(errno));
  Fd out_r(out[0]), out_w(out[1]);
  if (!make_pipe(err)) throw ProcessFailure(os_message(errno));
  Fd err_r(err[0]), err_w(err[1]);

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
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // The child gets its three standard streams and nothing else: a socket it
  // inherited would outlive the daemon (a port still bound at restart).
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  if (!spec.stdin_null) posix_spawn_file_actions_addinherit_np(&actions, 0);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [k, v] : spec.env) replaced = replaced || name == k;
      if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [k, v] : spec.env) env_text.push_back(k + "=" + v);
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  ShutdownHold hold;
  if (!hold.allowed()) throw ProcessFailure(os_message(ECANCELED));
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), env);
  if (rc != 0) throw ProcessFailure(os_message(rc));
  return Spawned{pid, std::move(out_r), std::move(err_r)};
}

// The child's end, seen through its pidfd or, where there is none, through a
// socket into which a waiter thread writes the status. A child not reaped
// when this goes (time-out, failure, abandoned call) is left to the reaper.
class ExitWatch {
 public:
  ExitWatch(const asio::any_io_executor& ex, pid_t pid) : pid_(pid), desc_(ex) {
#if defined(__linux__)
    if (!g_force_thread_waiter) {
      int fd = ::pidfd_open(pid, 0);
      if (fd >= 0) {
        desc_.assign(fd);
        return;
      }
    }
#endif
    by_thread_ = true;
    int sv[2];
#if defined(SOCK_CLOEXEC)
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail_early(errno);
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail_early(errno);
    ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(sv[1], F_SETFD, FD_CLOEXEC);
#endif
#if defined(SO_NOSIGPIPE)
    int one = 1;
    ::setsockopt(sv[1], SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    try {
      std::thread([pid, fd = sv[1]] {
        int status = 0;
        pid_t r;
        do {
          r = ::waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        int message[2] = {r < 0 ? errno : 0, status};
#if defined(MSG_NOSIGNAL)
        ::send(fd, message, sizeof message, MSG_NOSIGNAL);
#else
        ::send(fd, message, sizeof message, 0);
#endif
        ::close(fd);
      }).detach();
    } catch (const std::system_error& e) {
      ::close(sv[0]);
      ::close(sv[1]);
      fail_early(e.code().value());
    }
    desc_.assign(sv[0]);
  }

  ~ExitWatch() {
    if (reaped_ || by_thread_) return;  // a waiter thread reaps its child itself
    Reaper::instance().adopt(pid_, desc_.is_open() ? desc_.release() : -1);
  }

  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  asio::awaitable<int> wait() {
    if (by_thread_) {
      int message[2] = {0, 0};
      auto [ec, n] = co_await asio::async_read(desc_, asio::buffer(message),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
      reaped_ = true;
      if (message[0] != 0)
        throw boost::system::system_error(error_code(message[0], boost::system::system_category()));
      co_return exit_code(message[1]);
    }
    for (;;) {
      auto [ec] = co_await desc_.async_wait(stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
      if (ec) throw boost::system::system_error(ec);
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        co_return exit_code(status);
      }
      if (r < 0 && errno != EINTR) {
        int e = errno;
        reaped_ = e == ECHILD;
        throw boost::system::system_error(error_code(e, boost::system::system_category()));
      }
    }
  }

 private:
  [[noreturn]] void fail_early(int err) {
    reaped_ = true;  // the reaper takes it from here
    Reaper::instance().adopt(pid_, -1);
    throw ProcessFailure(os_message(err));
  }

  pid_t pid_;
  stream_descriptor desc_;
  bool by_thread_ = false;
  bool reaped_ = false;
};

// Each branch notes its own failure, then throws so that the others stop.
struct Failures {
  error_code out;
  error_code err;
  error_code exit;
};

asio::awaitable<void> read_to_end(stream_descriptor& pipe, std::string& into, error_code& failure) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    into.append(buf.data(), n);
    if (ec == asio::error::eof) co_return;
    if (ec) {
      failure = ec;
      throw boost::system::system_error(ec);
    }
  }
}

asio::awaitable<void> wait_exit(ExitWatch& watch, int& code, error_code& failure) {
  try {
    code = co_await watch.wait();
  } catch (const boost::system::system_error& e) {
    failure = e.code();
    throw;
  }
}

// Never throws, so that a failure ends the race at once instead of waiting
// for the timer.
asio::awaitable<void> collect(stream_descriptor& out, stream_descriptor& err, ExitWatch& watch,
                              ProcessOutput& result, Failures& failures) {
  try {
    co_await (read_to_end(out, result.stdout_bytes, failures.out) &&
              read_to_end(err, result.stderr_bytes, failures.err) &&
              wait_exit(watch, result.code, failures.exit));
  } catch (...) {
  }
}

}  // namespace

void force_thread_waiter(bool on) {
  g_force_thread_waiter = on;
}

asio::awaitable<ProcessOutput> run_process(ProcessSpec spec) {
  auto ex = co_await asio::this_coro::executor;
  Spawned child = spawn_child(spec);
  asio::steady_timer timer(ex);
  timer.expires_after(spec.timeout);
  ExitWatch watch(ex, child.pid);
  stream_descriptor out(ex, child.out.release());
  stream_descriptor err(ex, child.err.release());

  ProcessOutput result;
  Failures failures;
  auto outcome = co_await (collect(out, err, watch, result, failures) ||
                           timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) throw ProcessTimeout();

  bool cancelled = false;
  for (const error_code& ec : {failures.out, failures.err, failures.exit}) {
    if (!ec) continue;
    if (ec == asio::error::operation_aborted) {
      cancelled = true;
      continue;
    }
    throw ProcessFailure(ec.message());
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return result;
}

}  // namespace corvane
