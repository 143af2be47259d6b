#pragma once
// The shared application state: eight shared handles, copied into every task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async_mutex.hpp"
#include "db.hpp"
#include "guarded.hpp"
#include "kick.hpp"
#include "passwall.hpp"
#include "probe.hpp"
#include "settings.hpp"
#include "ssh.hpp"

namespace corvane {

class AnswerCache;

struct MonitorStatus {
  std::optional<ProbeResult> last_probe;
  std::optional<PasswallState> passwall_state;
  std::optional<std::string> updated_at;
  std::optional<std::string> note;
  std::uint32_t consecutive_failures = 0;
};

struct AppState {
  // Lock order: switch_lock, then status, then settings, then gateway;
  // save_lock comes before settings and gateway, never with switch_lock.
  // The gateway is read and written inside the settings lock wherever the
  // two go together, so that no reader pairs one save's login with
  // another's gateway.
  std::shared_ptr<DbHandle> db;
  std::shared_ptr<Guarded<Settings>> settings;
  std::shared_ptr<Guarded<std::optional<boost::asio::ip::address_v4>>> gateway;
  std::shared_ptr<Guarded<MonitorStatus>> status;
  std::shared_ptr<AsyncMutex> switch_lock;
  // Held by a settings save from its copy of the shared settings to their
  // replacement, so that the store and the shared copy end with the same save.
  std::shared_ptr<AsyncMutex> save_lock;
  std::shared_ptr<Kick> kick;
  // The statistics and history answers of `db`, kept while they are exact.
  std::shared_ptr<AnswerCache> answers;

  AppState(Db db, Settings settings, boost::asio::any_io_executor ex);

  // A fresh snapshot target, or nothing when no gateway is known yet.
  std::optional<SshTarget> ssh_target() const;

  // Replaces the settings and the gateway in one step.
  void replace_settings_and_gateway(Settings s,
                                    std::optional<boost::asio::ip::address_v4> gw) const;
};

// The running executable's path, or ASKPASS_FALLBACK_EXE.
std::string current_exe_path();

}  // namespace corvane
