#pragma once
// The simulated router (the script tests/support/sim-router) driven from C++:
// a real OpenSSH server on 127.0.0.1 whose sessions find a fake `uci`,
// /etc/init.d/passwall and PassWall's test.sh, all in a private namespace.
// While one runs, this process's PATH starts with its ssh client folder and
// HOME is its client home, so no real known_hosts or key is touched.
//
//   auto router = SimRouter::start();
//   if (!router) return;  // skipped: not root, or unshare/sshd missing
//   router->set_config("passwall.g=global\npasswall.g.tcp_node='a'\n...");
//   auto state = run_async([&](auto&) { return read_passwall_state(router->target()); });
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings.hpp"
#include "ssh.hpp"
#include "support/async.hpp"
#include "support/http_server.hpp"

namespace corvane::test {

class SimRouter {
 public:
  // Why the router cannot run on this machine, or nothing when it can.
  static std::optional<std::string> unavailable();
  // A running router; when it cannot run here, the current test is marked
  // skipped with the reason and null is returned (return from the test then).
  static std::unique_ptr<SimRouter> start();

  // Throws std::runtime_error (with the script's messages) when it does not come up.
  SimRouter();
  // Stops the router and gives PATH and HOME back.
  ~SimRouter();
  SimRouter(const SimRouter&) = delete;
  SimRouter& operator=(const SimRouter&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& home() const { return home_; }     // the ssh client's HOME
  const std::string& key_path() const { return key_; }  // accepted: home()/.ssh/id_ed25519
  const std::string& spare_key_path() const { return spare_key_; }  // refused by the router
  const std::string& bin_dir() const { return bin_; }               // first on PATH: the ssh client
  const std::string& router_dir() const { return router_; }         // the router's files

  // Records the router's host key as known, so that ssh's note on the first
  // login ("Permanently added ...") stays out of standard error.
  void trust_host();

  // Host, port, user, password and key of this router; askpass_exe is the built daemon.
  SshTarget target(SshAuthMode mode = SshAuthMode::KeyPath) const;

  // The configuration as `uci show passwall` prints it; drops staged changes.
  void set_config(const std::string& uci_show_text);
  // The committed configuration.
  std::string config() const;
  // Sets tcp_node of the first global section (adding one when there is none).
  void set_selected(const std::string& node_id);
  // The committed tcp_node of the first global section.
  std::optional<std::string> selected() const;

  // `command` is a name ("uci", "passwall", "test.sh") or a name and its first
  // argument ("uci show", "uci get", "uci set", "uci commit", "passwall restart").
  void fail_next(const std::string& command, int code, const std::string& stderr_text);
  void fail_always(const std::string& command, int code, const std::string& stderr_text);
  void clear_fail(const std::string& command);
  // Every `uci commit` fails as on a full overlay: exit 1, "uci: I/O error".
  // Staged changes stay visible to get and show until `uci revert passwall`.
  void fill_overlay();
  // Runs of the command end the SSH session they run in, as a link that
  // drops (ssh exits 255), until keep_session(). After each such drop the
  // router is out of reach for `out_of_reach`: every session then ends at
  // its first command, which neither runs nor is logged.
  void drop_session(const std::string& command,
                    std::chrono::milliseconds out_of_reach = std::chrono::milliseconds(0));
  void keep_session(const std::string& command);
  // Ends the time out of reach that a drop began.
  void reach();
  // Runs of the command wait until release().
  void hang(const std::string& command);
  void release(const std::string& command);
  // What test.sh prints for the node ("*": any node without a line of its own).
  void set_url_test(const std::string& node_id, const std::string& output);

  // Every fake command that ran, oldest first: its name, then its arguments.
  std::vector<std::vector<std::string>> commands_run() const;
  void clear_commands();

 private:
  void stop();
  std::string control(const std::string& command, const std::string& suffix) const;

  TempDir state_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string user_, password_, home_, key_, spare_key_, bin_, router_;
  std::optional<ScopedEnv> client_env_;  // PATH and HOME of the ssh client
};

}  // namespace corvane::test
