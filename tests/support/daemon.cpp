/*
 * Helpers for process-level tests that start the daemon as a child process. Other helpers write
 * loopback settings into a database, put a fake program first on PATH and find a free loopback
 * port. DaemonProcess spawns the executable with a merged environment, sends standard output and
 * error to files in its working folder, and reads them back by reopening those files. The exit
 * status is collected once, by reap, which wait and wait_for_output poll; the destructor kills and
 * reaps a child whose status was never collected.
 */
#include "support/daemon.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "db.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace corvane::test {

void seed_loopback_settings(const std::string& db_path,
                            const std::map<std::string, std::string>& more) {
  Db db = open_db(db_path);
  set_config(db, "gen204_url", "http://127.0.0.1:9/gen_204");
  set_config(db, "gateway_override", "127.0.0.1");
  set_config(db, "ssh_port", "9");
  // The extra entries are written after the defaults, so a key in `more` overrides them.
  for (const auto& [k, v] : more) set_config(db, k, v);
}

std::string fake_program_on_path(const std::string& dir, const std::string& program,
                                 const std::string& body) {
  const std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // its permissions are set.
  std::ofstream(bin + "/" + program) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(bin + "/" + program, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The bin folder comes first, so the fake shadows any real program of the same name; a fixed
  // search path stands in when PATH is unset.
  return bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 is left in place, so bind lets the kernel choose a port, and getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

DaemonProcess::DaemonProcess(const std::string& cwd, std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env, std::string exe)
    : out_path_(cwd + "/daemon.out"), err_path_(cwd + "/daemon.err") {
  // A HOME entry given as nullopt still counts as given, so HOME is then removed instead of being
  // set to `cwd`.
  if (!env.count("HOME")) env["HOME"] = cwd;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Entries without '=' are skipped; a name that appears twice keeps its last value.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  // envp and argv point into these strings, which must outlive the posix_spawn call below.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The executable path also becomes argv[0].
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input reads nothing, and both output files are truncated at every start, so out() and
  // err() hold only this run.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // A failed spawn throws from the constructor, so the destructor does not run.
  if (rc != 0) throw std::runtime_error("cannot start the daemon");
}

DaemonProcess::~DaemonProcess() {
  // Only a child whose status was never collected is killed, and the blocking waitpid afterwards
  // keeps it from staying a zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool DaemonProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  // Once the daemon has ended its output is whole: no need to wait further.
  wait_until([&] { return out().find(text) != std::string::npos || reap(); }, limit);
  // Checked again after the wait, so a time-out and an ended daemon both report whether the text
  // arrived.
  return out().find(text) != std::string::npos;
}

void DaemonProcess::signal(int sig) {
  ::kill(pid_, sig);
}

int DaemonProcess::wait(std::chrono::milliseconds limit) {
  // wait_until returns true only after reap has set status_, so dereferencing it is sound.
  return wait_until([&] { return reap(); }, limit) ? *status_ : -1;
}

bool DaemonProcess::reap() {
  int st = 0;
  // WNOHANG returns 0 while the child runs; once status_ is set, waitpid is not called again for
  // the already reaped pid.
  if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_.has_value();
}

std::string DaemonProcess::out() const {
  // Each call rereads the whole file from the start.
  return slurp(out_path_);
}
std::string DaemonProcess::err() const {
  return slurp(err_path_);
}

}  // namespace corvane::test
