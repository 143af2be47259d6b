/*
 * Runs one command on the router by starting the system `ssh` client and turning its outcome into
 * SshOutput or SshError. SshTarget::exec hands over to run_ssh, which builds the argument list
 * with ssh_arguments, puts it in a ProcessSpec and passes it to run_process. A timeout or a failed
 * start becomes a thrown SshError, while a non-zero exit comes back as the output's code. In
 * password mode the password reaches ssh only through the environment of its askpass program.
 */
#include "ssh.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "process.hpp"
#include "text.hpp"

namespace corvane {
namespace {

// Any successful stat counts, a directory included; a missing or unreadable path counts as absent.
bool path_present(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Once the executable is replaced while it runs (an in-place upgrade), the
// system names the running one "PATH (deleted)"; PATH itself is then the
// new executable, which answers as askpass all the same.
std::string askpass_program(const std::string& exe) {
  constexpr std::string_view deleted = " (deleted)";
  // For example, "/usr/bin/corvane (deleted)" with no file of that name becomes
  // "/usr/bin/corvane"; a file actually named with the suffix is kept as it is.
  if (!exe.ends_with(deleted) || path_present(exe)) return exe;
  return exe.substr(0, exe.size() - deleted.size());
}

// Only ProcessTimeout and ProcessFailure are turned into SshError; other exceptions pass through,
// and any exit code, -1 and 255 included, is returned rather than thrown.
boost::asio::awaitable<SshOutput> run_ssh_process(ProcessSpec spec) {
  ProcessOutput out;
  try {
    out = co_await run_process(std::move(spec));
  } catch (const ProcessTimeout&) {
    throw SshError::timeout();
  } catch (const ProcessFailure& e) {
    throw SshError::spawn(e.what());
  }
  co_return SshOutput{utf8_lossy(out.stdout_bytes), utf8_lossy(out.stderr_bytes), out.code};
}

}  // namespace

SshError SshError::timeout() {
  return SshError(Kind::Timeout, "ssh command timed out", 0, "");
}

// The stderr text is kept whole as the detail; for example non_zero(1, "x") gives the what() text
// "ssh exited with status 1: x".
SshError SshError::non_zero(int code, std::string s) {
  auto what = "ssh exited with status " + std::to_string(code) + ": " + s;
  return SshError(Kind::NonZero, what, code, std::move(s));
}

SshError SshError::spawn(std::string m) {
  auto what = "failed to spawn ssh: " + m;
  return SshError(Kind::Spawn, what, 0, std::move(m));
}

std::string SshError::debug() const {
  switch (kind_) {
    case Kind::Timeout:
      return "Timeout";
    case Kind::NonZero:
      return "NonZero { code: " + std::to_string(code_) + ", stderr: " + debug_quote(detail_) +
             " }";
    case Kind::Spawn:
      break;
  }
  // Reached by Spawn and by any value outside the three kinds, so every path returns.
  return "Spawn(" + debug_quote(detail_) + ")";
}

boost::asio::awaitable<SshOutput> SshTarget::exec(const std::string& command) const {
  return run_ssh(*this, command);
}

std::vector<std::string> ssh_arguments(const SshTarget& target, const std::string& command) {
  // accept-new stores an unknown host key but refuses a changed one, and the two ServerAlive
  // options drop a silent link after about 10 seconds.
  std::vector<std::string> args = {
      "-o", "StrictHostKeyChecking=accept-new",
      "-o", "ConnectTimeout=8",
      "-o", "ServerAliveInterval=5",
      "-o", "ServerAliveCountMax=2",
      "-o", "NumberOfPasswordPrompts=1",
      "-p", std::to_string(target.port),
  };
  auto add_key = [&](std::string path) {
    // IdentitiesOnly keeps ssh from also offering keys from an agent or its default files.
    args.insert(args.end(), {"-i", std::move(path), "-o", "IdentitiesOnly=yes"});
  };
  switch (target.auth_mode) {
    case SshAuthMode::Password:
      // Key login is turned off and BatchMode is off, so the single password prompt is answered
      // through askpass.
      args.insert(args.end(), {"-o", "PreferredAuthentications=password,keyboard-interactive", "-o",
                               "PubkeyAuthentication=no", "-o", "BatchMode=no"});
      break;
    case SshAuthMode::KeyPath: {
      auto path = trim(target.key_path);
      // An empty or all-blank path adds no -i, leaving ssh to pick its own default identities.
      if (!path.empty()) add_key(std::string(path));
      args.insert(args.end(), {"-o", "BatchMode=yes"});
      break;
    }
    case SshAuthMode::SystemKey: {
      const char* home_env = std::getenv("HOME");
      // With HOME unset or not valid UTF-8, the candidates become "/.ssh/id_ed25519" and
      // "/.ssh/id_rsa". The first one present wins, and with none present no -i is given.
      std::string home = home_env != nullptr && is_valid_utf8(home_env) ? home_env : "";
      for (const char* name : {"id_ed25519", "id_rsa"}) {
        std::string candidate = home + "/.ssh/" + name;
        if (path_present(candidate)) {
          add_key(std::move(candidate));
          break;
        }
      }
      args.insert(args.end(), {"-o", "BatchMode=yes"});
      break;
    }
  }
  // The "--" ends the options, so a user or host that starts with '-' is not read as one. The
  // command goes as a single argument for the remote shell.
  args.push_back("--");
  args.push_back(target.user + "@" + target.host);
  args.push_back(command);
  return args;
}

boost::asio::awaitable<SshOutput> run_ssh(const SshTarget& target, const std::string& command) {
  // Built before the first suspension, so the target and the command need
  // not outlive this call.
  ProcessSpec spec;
  spec.program = "ssh";
  spec.args = ssh_arguments(target, command);
  spec.stdin_null = true;
  spec.timeout = target.timeout;
  if (target.auth_mode == SshAuthMode::Password) {
    // The password travels only in the child's environment, read back by
    // this executable started as ssh's askpass program.
    spec.env = {{"SSH_ASKPASS", askpass_program(target.askpass_exe)},
                {"SSH_ASKPASS_REQUIRE", "force"},
                {"DISPLAY", "dummy:0"},
                {"PW_SECRET", target.password},
                {ASKPASS_MARKER_ENV, "1"}};
    spec.new_session = true;
  }
  return run_ssh_process(std::move(spec));
}

}  // namespace corvane
