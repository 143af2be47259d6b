/*
 * Runs PassWall failover monitoring. Each cycle holds the switch lock while it probes gen_204,
 * reads the router's PassWall state over ssh, writes a probe row and counts consecutive failures.
 * Once failures reach the threshold with auto-switch on, decide_failover picks a random eligible
 * node and switches to it, and the cycle then publishes the live status. monitor_loop owns the
 * FailoverState and hands it by reference to every cycle, which purges old quarantine marks before
 * deciding. A separate loop prunes history once a day.
 */
#include "monitor.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "db.hpp"
#include "error.hpp"
#include "history.hpp"
#include "log.hpp"
#include "lost_rows.hpp"
#include "pause.hpp"
#include "shutdown.hpp"
#include "text.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Reason stored in the switch row written once when monitor_loop starts.
constexpr const char* REASON_STARTUP = "startup";
// Reason stored with every automatic switch row.
constexpr const char* REASON_AUTO = "gen204_unreachable";

// Time from `then` to `now`, never negative.
std::chrono::steady_clock::duration age(MonoTime now, MonoTime then) {
  // Clamping keeps an injected clock that runs behind a mark from giving a negative age; such a
  // mark counts as age zero and stays.
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

// The debug form of an optional id: None, or Some("...") with escapes.
std::string debug_optional(const std::optional<std::string>& v) {
  // For example, id "abc" prints as Some("abc") with debug_quote's escaping, and no id prints as
  // None.
  return v ? "Some(" + debug_quote(*v) + ")" : "None";
}

// Walks the node list in its order and yields the ids that pass the filter.
struct CandidateWalk {
  // The walk holds references, so it must not outlive the state, settings, failover memory and
  // current id it reads.
  const PasswallState& passwall;
  const Settings& settings;
  const FailoverState& failover;
  const std::optional<std::string>& current;
  // Index of the next node to examine; it only grows, so each node is looked at once.
  std::size_t pos = 0;
};

// An empty candidate_nodes list allows every node. Example: nodes [a, b, c], allowed [b, c],
// current c and no marks yields b, then nothing.
std::optional<std::string> next_eligible_candidate(CandidateWalk& walk) {
  const auto& nodes = walk.passwall.nodes;
  while (walk.pos < nodes.size()) {
    const std::string& id = nodes[walk.pos++].id;
    const auto& allowed = walk.settings.candidate_nodes;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), id) == allowed.end())
      continue;
    if (walk.current && *walk.current == id) continue;
    if (walk.failover.bad_nodes.contains(id)) continue;
    return id;
  }
  return std::nullopt;
}

asio::awaitable<void> record_switch_task(Db db, std::optional<std::string> from,
                                         std::optional<std::string> to, std::string reason,
                                         std::optional<std::uint64_t> latency_ms) {
  // The lambda captures copies, so it does not depend on this coroutine's parameters; the latency
  // is converted to the signed type record_switch takes.
  auto work = [=](const Db& d) {
    std::optional<std::int64_t> latency;
    if (latency_ms) latency = static_cast<std::int64_t>(*latency_ms);
    record_switch(d, from, to, reason, latency);
  };
  // Catching everything keeps a database failure from ending the monitor cycle.
  try {
    co_await run_db(std::move(db), std::move(work));
  } catch (...) {
    // A failed row changes nothing in the cycle; only the log tells of it.
    report_lost_row(RowKind::Switch, std::current_exception());
  }
}

asio::awaitable<void> record_probe_task(Db db, ProbeResult probe,
                                        std::optional<std::string> selected) {
  auto work = [=](const Db& d) {
    std::optional<std::int64_t> latency;
    if (probe.latency_ms) latency = static_cast<std::int64_t>(*probe.latency_ms);
    record_probe(d, probe.reachable, latency, selected);
  };
  try {
    co_await run_db(std::move(db), std::move(work));
  } catch (...) {
    report_lost_row(RowKind::Probe, std::current_exception());
  }
}

}  // namespace

// arc4random_uniform gives an unbiased value in [0, bound). The shell factory returns nullptr when
// the state has no ssh target.
MonitorDeps::MonitorDeps()
    : now([] { return std::chrono::steady_clock::now(); }),
      draw([](std::uint32_t bound) { return ::arc4random_uniform(bound); }),
      probe([](std::string url) { return probe_gen204(std::move(url)); }),
      shell([](const AppState& state) -> std::unique_ptr<RemoteShell> {
        auto target = state.ssh_target();
        if (!target) return nullptr;
        return std::make_unique<SshTarget>(std::move(*target));
      }) {}

void purge_quarantine(FailoverState& failover, MonoTime now) {
  // A node marked at t is dropped at t + 1800 s and kept at t + 1799 s.
  std::erase_if(failover.bad_nodes,
                [&](const auto& entry) { return age(now, entry.second) >= BAD_NODE_QUARANTINE; });
}

asio::awaitable<FailoverOutcome> decide_failover(AppState state, const Settings& settings,
                                                 FailoverState& failover,
                                                 std::optional<PasswallState> passwall,
                                                 MonoTime now, const MonitorDeps& deps) {
  // Elapsed minutes are floored: with cooldown_min 10 and 7 m 59 s passed, elapsed is 7 and
  // Cooldown{3} is returned.
  if (failover.last_switch) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(age(now, *failover.last_switch));
    auto elapsed_min = static_cast<std::uint64_t>(secs.count()) / 60;
    if (elapsed_min < settings.cooldown_min) {
      co_return Cooldown{settings.cooldown_min - elapsed_min};
    }
  }
  // With no readable router state nothing is marked.
  if (!passwall) co_return Skipped{};
  const std::optional<std::string> current = passwall->selected;

  std::vector<std::string> eligible;
  CandidateWalk walk{*passwall, settings, failover, current};
  while (auto id = next_eligible_candidate(walk)) eligible.push_back(std::move(*id));

  if (eligible.empty()) {
    // The current node stays excluded anyway; refreshing its mark keeps it quarantined for another
    // 1800 s.
    if (current) failover.bad_nodes[*current] = now;
    co_return NoEligible{};
  }

  // Fisher-Yates from the end, each position drawn without bias.
  for (std::size_t i = eligible.size() - 1; i >= 1; --i) {
    // draw(i + 1) yields j in [0, i]. With three candidates it draws from 3, then from 2; a single
    // candidate skips the loop.
    auto j = static_cast<std::size_t>(deps.draw(static_cast<std::uint32_t>(i + 1)));
    std::swap(eligible[i], eligible[j]);
  }
  std::string pick = std::move(eligible.front());

  // The id serves as label when no node carries it.
  std::string label = pick;
  for (const auto& node : passwall->nodes) {
    if (node.id == pick) {
      label = node.label;
      break;
    }
  }

  auto shell = deps.shell(state);
  // No shell means no switch attempt, and no mark or cooldown is set.
  if (!shell) co_return Skipped{};

  log_event(MONITOR_TARGET, Level::Info, "auto-switching passwall node",
            {{"from", debug_optional(current)}, {"to", pick}, {"label", label}});
  std::optional<std::string> read_back;
  try {
    read_back = co_await switch_node(*shell, pick, deps.readback_delay);
  } catch (...) {
    log_event(MONITOR_TARGET, Level::Warn, "switch failed; marking node bad",
              {{"error", top_message(std::current_exception())}, {"node", pick}});
    // Only the picked node is marked; last_switch is unchanged, so the next cycle may try another
    // node without cooldown.
    failover.bad_nodes[pick] = now;
    co_return Skipped{};
  }
  // Cooldown starts here, and the former node is quarantined so a later failover cannot return to
  // it for 1800 s.
  failover.last_switch = now;
  if (current) failover.bad_nodes[*current] = now;
  // An empty read-back falls back to the picked id.
  std::string to = read_back ? std::move(*read_back) : pick;
  co_return Switched{current, std::move(to), std::move(label)};
}

asio::awaitable<void> monitor_cycle(AppState state, FailoverState& failover,
                                    const MonitorDeps& deps) {
  // The guard lives until the coroutine ends, so no other switch can run during any await below.
  auto switch_guard = co_await state.switch_lock->lock();
  // Copied once so that settings changes made during the cycle do not mix into it.
  const Settings settings = state.settings->get();

  const ProbeResult probe = co_await deps.probe(settings.gen204_url);
  // Past the shutdown a probe was cut short (it says nothing of the
  // internet) and no router command may start: the cycle ends here.
  if (shutting_down()) co_return;

  std::optional<PasswallState> passwall;
  if (auto shell = deps.shell(state)) {
    try {
      // On failure passwall stays empty: the decision then returns Skipped and the status keeps
      // its earlier node list.
      passwall = co_await read_passwall_state(*shell);
    } catch (...) {
      log_event(MONITOR_TARGET, Level::Warn, "failed to read passwall state over ssh",
                {{"error", top_message(std::current_exception())}});
    }
  }

  // Arguments of awaited calls are named: g++ 12 relocates some temporaries
  // bitwise into the callee's frame.
  std::optional<std::string> selected;
  if (passwall) selected = passwall->selected;
  co_await record_probe_task(state.db, probe, std::move(selected));

  // Taken after the probe and state read, so marks and cooldown are timed from this point.
  const MonoTime now = deps.now();
  purge_quarantine(failover, now);

  std::string note;
  std::uint32_t failures = 0;
  if (probe.reachable) {
    state.status->update([](MonitorStatus& s) { s.consecutive_failures = 0; });
    note = fmt::format("healthy ({} ms)", probe.latency_ms.value_or(0));
  } else {
    // update returns the lambda's value, the counter after the increment; with fail_threshold 3
    // the third failure in a row reaches the decision.
    failures = state.status->update([](MonitorStatus& s) { return ++s.consecutive_failures; });
    log_event(MONITOR_TARGET, Level::Warn, "gen_204 unreachable",
              {{"failures", std::to_string(failures)}});
    note = fmt::format("unreachable (failure #{})", failures);
  }

  if (shutting_down()) co_return;
  if (!probe.reachable && settings.auto_switch_enabled && failures >= settings.fail_threshold) {
    FailoverOutcome outcome =
        co_await decide_failover(state, settings, failover, passwall, now, deps);
    if (auto* c = std::get_if<Cooldown>(&outcome)) {
      note = fmt::format("unreachable; cooldown {}m remaining", c->minutes_left);
    } else if (std::holds_alternative<NoEligible>(outcome)) {
      note = "unreachable; no eligible candidates left";
    } else if (auto* s = std::get_if<Switched>(&outcome)) {
      // A switch away from no known node shows "?" as its origin.
      note = fmt::format("switched {} -> {}", s->from.value_or("?"), s->label);
      std::string reason = REASON_AUTO;
      // Only a completed switch writes a row; Cooldown, NoEligible and Skipped write none.
      co_await record_switch_task(state.db, s->from, s->to, std::move(reason), probe.latency_ms);
    }
  }

  // The final read-back runs before the status lock is taken: the lock is a
  // plain read/write lock that readers (status request, push) would
  // otherwise wait on for the whole remote command.
  if (shutting_down()) co_return;
  if (passwall) {
    if (auto shell = deps.shell(state)) {
      try {
        const std::string command = READ_SELECTED_NODE_CMD;
        SshOutput out = co_await shell->exec(command);
        // Output that is not a section name leaves the earlier id in place.
        if (auto id = selected_from_output(out.stdout_text)) passwall->selected = std::move(*id);
      } catch (...) {
        // The id stays as read earlier in the cycle.
      }
    }
  }

  std::string updated_at = rfc3339_now();
  // One update writes probe, nodes, time and note together, so readers never see half a cycle;
  // without passwall the previous passwall_state stays.
  state.status->update([&](MonitorStatus& s) {
    s.last_probe = probe;
    if (passwall) s.passwall_state = std::move(*passwall);
    s.updated_at = std::move(updated_at);
    s.note = std::move(note);
  });
}

asio::awaitable<void> monitor_loop(AppState state) {
  return monitor_loop(std::move(state), {});
}

asio::awaitable<void> monitor_loop(AppState state, MonitorDeps deps) {
  using namespace asio::experimental::awaitable_operators;
  // Quarantine and cooldown last only as long as this loop.
  FailoverState failover;
  {
    std::optional<std::string> none;
    std::string reason = REASON_STARTUP;
    co_await record_switch_task(state.db, none, none, std::move(reason), std::nullopt);
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Read anew before every cycle, so interval changes take effect at the next pause.
    const std::uint64_t minutes = std::max<std::uint64_t>(
        state.settings->read([](const Settings& s) { return s.check_interval_min; }), 1);
    co_await monitor_cycle(state, failover, deps);

    // The pause counts from the end of the cycle; a kick stored meanwhile
    // ends it at once.
    timer.expires_after(pause_of(minutes, deps.minute));
    // The || operator cancels whichever wait loses; index 0 is the timer and index 1 the kick.
    auto woke = co_await (timer.async_wait(asio::use_awaitable) || state.kick->wait());
    if (woke.index() == 1) {
      log_event(MONITOR_TARGET, Level::Info, "monitor kicked: running an immediate cycle");
    }
  }
}

asio::awaitable<void> prune_once(Db db) {
  const auto prune = [](const Db& d) { return prune_history(d); };
  try {
    std::uint64_t rows = co_await run_db(std::move(db), prune);
    if (rows > 0) {
      log_event(MONITOR_TARGET, Level::Info, "pruned history older than 90 days",
                {{"rows", std::to_string(rows)}});
    }
  } catch (...) {
    log_event(MONITOR_TARGET, Level::Warn, "prune failed",
              {{"error", top_message(std::current_exception())}});
  }
}

asio::awaitable<void> prune_loop(Db db) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Runs before the first wait, so pruning happens at startup.
    co_await prune_once(db);
    timer.expires_after(PRUNE_INTERVAL);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace corvane
