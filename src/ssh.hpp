#pragma once
// Runs one command on the router through the system's `ssh` client.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "settings.hpp"

namespace corvane {

// Set beside PW_SECRET for the ssh child in password mode, so that a start
// of this executable by ssh as its askpass program is recognised.
inline constexpr const char* ASKPASS_MARKER_ENV = "CORVANE_ASKPASS";
inline constexpr const char* ASKPASS_FALLBACK_EXE = "corvane";
inline constexpr std::chrono::seconds SSH_TIMEOUT{45};
// The exit status of `ssh` when it failed itself (no login, the connection
// lost) rather than passing on the remote command's.
inline constexpr int SSH_FAILED = 255;

struct SshOutput {
  std::string stdout_text;
  std::string stderr_text;
  int code = 0;  // -1 when ended by a signal
};

// The router link's error: Timeout, NonZero or Spawn; what() is its text.
class SshError : public Error {
 public:
  enum class Kind { Timeout, NonZero, Spawn };
  static SshError timeout();
  static SshError non_zero(int code, std::string stderr_text);
  static SshError spawn(std::string message);

  Kind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& stderr_text() const { return detail_; }
  const std::string& spawn_message() const { return detail_; }
  // The debug form, e.g. NonZero { code: 1, stderr: "x" }.
  std::string debug() const;

 private:
  SshError(Kind k, std::string what, int code, std::string detail)
      : Error(std::move(what)), kind_(k), code_(code), detail_(std::move(detail)) {}
  Kind kind_;
  int code_;
  std::string detail_;
};

// Anything that runs a shell command on the router.
class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  // Throws SshError (Timeout or Spawn); a non-zero exit is not an error.
  virtual boost::asio::awaitable<SshOutput> exec(const std::string& command) const = 0;
};

struct SshTarget : RemoteShell {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string password;
  std::string key_path;
  SshAuthMode auth_mode = SshAuthMode::SystemKey;
  std::string askpass_exe;
  // Limit of one run; the product keeps SSH_TIMEOUT, tests shorten it.
  std::chrono::milliseconds timeout = SSH_TIMEOUT;

  boost::asio::awaitable<SshOutput> exec(const std::string& command) const override;
};

// The argument list given to `ssh` (without the program name).
std::vector<std::string> ssh_arguments(const SshTarget& target, const std::string& command);

// Throws SshError (Timeout or Spawn). The target and the command are read at
// the call, so they need not outlive it.
boost::asio::awaitable<SshOutput> run_ssh(const SshTarget& target, const std::string& command);

}  // namespace corvane
