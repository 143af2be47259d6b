#pragma once
// The failover monitor loop, its failover decision and the daily history
// pruning loop. Every event carries the target "corvane::monitor".
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "passwall.hpp"
#include "probe.hpp"
#include "settings.hpp"
#include "ssh.hpp"
#include "state.hpp"

namespace corvane {

inline constexpr std::string_view MONITOR_TARGET = "corvane::monitor";
inline constexpr std::chrono::seconds BAD_NODE_QUARANTINE{1800};
inline constexpr std::chrono::seconds PRUNE_INTERVAL{86400};

using MonoTime = std::chrono::steady_clock::time_point;

// The monitor task's own failover memory; never shared, lost at exit.
struct FailoverState {
  std::map<std::string, MonoTime> bad_nodes;  // node id -> when it was marked
  std::optional<MonoTime> last_switch;        // the last successful automatic switch
};

struct Cooldown {
  std::uint64_t minutes_left = 0;
  bool operator==(const Cooldown&) const = default;
};
struct NoEligible {
  bool operator==(const NoEligible&) const = default;
};
struct Skipped {
  bool operator==(const Skipped&) const = default;
};
struct Switched {
  std::optional<std::string> from;
  std::string to;
  std::string label;
  bool operator==(const Switched&) const = default;
};
using FailoverOutcome = std::variant<Cooldown, NoEligible, Skipped, Switched>;

// What the monitor reaches outside itself. The default-built value is the
// product's; tests replace single members.
struct MonitorDeps {
  MonitorDeps();
  std::function<MonoTime()> now;
  // A uniform draw from 0 to bound - 1 (bound >= 1).
  std::function<std::uint32_t(std::uint32_t bound)> draw;
  std::function<boost::asio::awaitable<ProbeResult>(std::string url)> probe;
  // A fresh router shell, or nullptr when no gateway is known.
  std::function<std::unique_ptr<RemoteShell>(const AppState&)> shell;
  // The unit of check_interval_min.
  std::chrono::milliseconds minute = std::chrono::minutes(1);
  // The pause between the switch's read-backs.
  std::chrono::milliseconds readback_delay = READBACK_DELAY;
};

// Removes every mark 1800 s old or older at `now`.
void purge_quarantine(FailoverState& failover, MonoTime now);

// Cooldown, candidate filter, random pick and switch; changes `failover`.
// Never fails. Runs under the switch lock the caller holds.
boost::asio::awaitable<FailoverOutcome> decide_failover(AppState state, const Settings& settings,
                                                        FailoverState& failover,
                                                        std::optional<PasswallState> passwall,
                                                        MonoTime now, const MonitorDeps& deps);

// One cycle: probe, state read, probe row, count, decision, live status.
// Takes the switch lock for the whole cycle. Never fails.
boost::asio::awaitable<void> monitor_cycle(AppState state, FailoverState& failover,
                                           const MonitorDeps& deps);

// Never returns; writes the "startup" row, runs a cycle at once and then one
// per check interval (0 counts as 1), woken early by the state's kick.
boost::asio::awaitable<void> monitor_loop(AppState state);
boost::asio::awaitable<void> monitor_loop(AppState state, MonitorDeps deps);

// One run of the pruning: deletes rows older than 90 days and logs the
// count, or the failure. Never fails.
boost::asio::awaitable<void> prune_once(Db db);

// Never returns; prunes at once and then once a day.
boost::asio::awaitable<void> prune_loop(Db db);

}  // namespace corvane
