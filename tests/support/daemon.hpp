#pragma once
// Starts the built daemon as a child process for process-level tests.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// Settings that keep a test daemon on loopback: the probe, the gateway and
// the router port point at this machine, and nothing is pushed.
void seed_loopback_settings(const std::string& db_path,
                            const std::map<std::string, std::string>& more = {});

// Writes `dir`/bin/`program` (ssh, ip), a shell script with `body` after its
// #! line, and gives the PATH that finds it first.
std::string fake_program_on_path(const std::string& dir, const std::string& program,
                                 const std::string& body);

// A port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

class DaemonProcess {
 public:
  // Runs `exe` (the built daemon unless given) with `args` in `cwd`; `env`
  // entries are added to (or, with a nullopt value, removed from) this
  // process's environment. HOME is set to `cwd` unless given.
  DaemonProcess(const std::string& cwd, std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env,
                std::string exe = CORVANE_EXE);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Waits until standard output holds `text`; false after `limit`.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int sig);
  // Waits for the exit status (-1 on time-out, 128+n for a signal).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  // Collects the exit status once the daemon has ended; true from then on.
  bool reap();
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  std::optional<int> status_;
};

}  // namespace corvane::test
