/*
 * Tests the monitor's failover decision, its probe cycle, its kick-driven loop and history
 * pruning. A FakeRouter answers uci commands the way the monitor sends them over a RemoteShell.
 * Decider wraps decide_failover with a fixed clock and a draw that always returns the top of its
 * range, so each pick is deterministic. Cycles runs monitor_cycle on a real database file, feeds
 * probe results from a queue and advances the clock 30 seconds per cycle. The loop tests spawn
 * monitor_loop on an io_context they drive themselves, and end it by throwing EndLoop from the
 * probe.
 */
#include "monitor.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <limits>
#include <mutex>

#include "db.hpp"
#include "history.hpp"
#include "log.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The router as the monitor meets it: `uci` answers over a remote shell.
struct FakeNode {
  std::string id;
  std::string remarks;
};

struct FakeRouter {
  // Locked by run() and switches() around their reads and changes of the fields below.
  std::mutex mutex;
  std::vector<FakeNode> nodes{{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}};
  // The selected node. nullopt makes the show output omit the tcp_node line and makes the read
  // command exit with status 1.
  std::optional<std::string> tcp_node = "a";
  bool fail_show = false;                  // the show command exits 1
  bool fail_switch = false;                // the switch command runs out of time
  bool keep_old = false;                   // the switch runs but the node stays
  std::optional<std::string> read_answer;  // printed by the read command instead
  // Every command received, in order, including those that failed or threw.
  std::vector<std::string> commands;

  // Counts only uci set commands, which are switch attempts that reached the router. This includes
  // ones that then timed out, since run() records a command before acting on it.
  std::size_t switches() {
    std::lock_guard lock(mutex);
    return std::count_if(commands.begin(), commands.end(),
                         [](const std::string& c) { return c.starts_with("uci set "); });
  }

  // Dispatches on the exact command text. Anything unrecognised answers like a missing shell
  // command with status 127, so a changed command string in the monitor shows up as a failure
  // rather than a silent match.
  SshOutput run(const std::string& cmd) {
    std::lock_guard lock(mutex);
    commands.push_back(cmd);
    if (cmd == "uci show passwall") {
      if (fail_show) return {"", "uci: Entry not found\n", 1};
      // Mimics uci show output: a global section first, then each node as a section of type nodes
      // with its remarks.
      std::string out = "passwall.cfg01=global\npasswall.cfg01.enabled='1'\n";
      if (tcp_node) out += "passwall.cfg01.tcp_node='" + *tcp_node + "'\n";
      for (const auto& n : nodes) {
        out += "passwall." + n.id + "=nodes\n";
        out += "passwall." + n.id + ".remarks='" + n.remarks + "'\n";
      }
      return {out, "", 0};
    }
    if (cmd == "uci -q get passwall.@global[0].tcp_node || uci -q get passwall.@global[0].node") {
      if (read_answer) return {*read_answer, "", 0};
      if (tcp_node) return {*tcp_node + "\n", "", 0};
      return {"", "", 1};
    }
    constexpr std::string_view set = "uci set passwall.@global[0].tcp_node=";
    if (cmd.starts_with(set)) {
      if (fail_switch) throw SshError::timeout();
      // With keep_old the set still reports success but the selection is unchanged, so a later
      // read-back prints the old id.
      if (!keep_old) tcp_node = shell_word(std::string_view(cmd).substr(set.size()));
      return {"", "", 0};
    }
    return {"", "sh: not found\n", 127};
  }

  // The first word of a POSIX shell text, quotes removed.
  static std::string shell_word(std::string_view s) {
    std::string out;
    // Reads up to the first unquoted space. A single-quoted run is copied verbatim up to its
    // closing quote, and a backslash copies the next character literally, so 'b' yields b.
    for (std::size_t i = 0; i < s.size() && s[i] != ' '; ++i) {
      if (s[i] == '\'') {
        auto end = s.find('\'', i + 1);
        out += s.substr(i + 1, end - i - 1);
        i = end;
      } else if (s[i] == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else {
        out += s[i];
      }
    }
    return out;
  }
};

class FakeShell : public RemoteShell {
 public:
  explicit FakeShell(std::shared_ptr<FakeRouter> r) : router_(std::move(r)) {}
  // Runs the command on the shared router right away; the coroutine has nothing to wait on.
  asio::awaitable<SshOutput> exec(const std::string& command) const override {
    co_return router_->run(command);
  }

 private:
  std::shared_ptr<FakeRouter> router_;
};

// The monitor's log lines, read back without time stamps.
class MonitorLog : public test::LogCapture {
 public:
  // Captures only the monitor's own target, at every level.
  MonitorLog() : test::LogCapture("corvane::monitor=trace") {}
};

// Nodes a, b and c named Alpha, Beta and Gamma, matching FakeRouter's default list, with a
// selected unless another current node is given.
PasswallState three_nodes(std::optional<std::string> current = "a") {
  return PasswallState{{{"a", "Alpha", {}, {}}, {"b", "Beta", {}, {}}, {"c", "Gamma", {}, {}}},
                       std::move(current)};
}

// A base far from the clock's epoch, so subtracting minutes or hours for past switches and marks
// stays after it.
const MonoTime T0 = MonoTime{} + 1000h;

// A failover decision against the fake router and a fake clock.
struct Decider {
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  Settings settings;
  FailoverState failover;
  MonitorDeps deps;
  MonoTime now = T0;
  bool gateway = true;
  // The tests compare this record to see how many draws a pick took and over how many ids.
  std::vector<std::uint32_t> bounds;  // of every draw

  Decider() {
    deps.now = [this] { return now; };
    // Always the top of the range: no swap, the first eligible id is the pick.
    deps.draw = [this](std::uint32_t bound) {
      bounds.push_back(bound);
      return bound - 1;
    };
    // With gateway false no shell is returned, which stands for a state with no router to reach.
    deps.shell = [this](const AppState&) -> std::unique_ptr<RemoteShell> {
      if (!gateway) return nullptr;
      return std::make_unique<FakeShell>(router);
    };
    // Keeps the wait before the read-back short, so tests run fast.
    deps.readback_delay = 1ms;
  }

  // Runs a single decide_failover on a fresh context. The AppState has no database, so only the
  // in-memory decision and the fake router are exercised.
  FailoverOutcome decide(std::optional<PasswallState> passwall) {
    return test::run_async([&](asio::io_context& io) -> asio::awaitable<FailoverOutcome> {
      AppState state(nullptr, settings, io.get_executor());
      co_return co_await decide_failover(state, settings, failover, passwall, now, deps);
    });
  }
};

TEST(FailoverDecision, CooldownCountsWholeMinutesAndComesFirst) {
  struct Case {
    std::chrono::milliseconds ago;
    std::uint64_t cooldown_min;
    bool with_state;
    std::optional<std::uint64_t> minutes_left;  // nothing: the decision goes on
  } cases[] = {
      {30s, 10, true, 10},  {9min + 59s, 10, true, 1},   {10min, 10, true, std::nullopt},
      {30s, 10, false, 10}, {0s, 0, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Decider d;
    d.settings.cooldown_min = c.cooldown_min;
    d.failover.last_switch = d.now - c.ago;
    auto got = d.decide(c.with_state ? std::optional(three_nodes()) : std::nullopt);
    if (c.minutes_left) {
      EXPECT_EQ(got, FailoverOutcome(Cooldown{*c.minutes_left})) << c.ago.count();
      EXPECT_EQ(d.router->switches(), 0u);
    } else {
      // Past the cooldown, the top-of-range draw over b and c picks b, and the switch time is
      // recorded as now.
      EXPECT_EQ(got, FailoverOutcome(Switched{"a", "b", "Beta"})) << c.ago.count();
      EXPECT_EQ(d.failover.last_switch, d.now);
    }
  }
}

TEST(FailoverDecision, CandidateFilter) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::optional<std::string> current;
    std::vector<std::string> marked;  // 10 minutes ago
    FailoverOutcome want;
    std::vector<std::uint32_t> bounds;
    std::vector<std::string> marked_after;
  } cases[] = {
      {"all but current", {}, "a", {}, Switched{"a", "b", "Beta"}, {2}, {"a"}},
      {"unknown id ignored", {"zzz", "c"}, "a", {}, Switched{"a", "c", "Gamma"}, {}, {"a"}},
      {"exact case", {"B", "C"}, "a", {}, NoEligible{}, {}, {"a"}},
      {"only current", {"a"}, "a", {}, NoEligible{}, {}, {"a"}},
      {"marked skipped", {}, "a", {"b"}, Switched{"a", "c", "Gamma"}, {}, {"a", "b"}},
      {"no current", {}, std::nullopt, {}, Switched{std::nullopt, "a", "Alpha"}, {3, 2}, {}},
      {"no current, none left",
       {},
       std::nullopt,
       {"a", "b", "c"},
       NoEligible{},
       {},
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    Decider d;
    d.settings.candidate_nodes = c.candidates;
    d.router->tcp_node = c.current;
    for (const auto& id : c.marked) d.failover.bad_nodes[id] = d.now - 10min;
    EXPECT_EQ(d.decide(three_nodes(c.current)), c.want) << c.name;
    EXPECT_EQ(d.bounds, c.bounds) << c.name;
    std::vector<std::string> marked;
    for (const auto& [id, at] : d.failover.bad_nodes) marked.push_back(id);
    EXPECT_EQ(marked, c.marked_after) << c.name;
    // A decision that starts with a current node and no earlier marks quarantines that node at
    // decision time. The cases show this happens whether the outcome is Switched or NoEligible.
    if (c.current && !c.marked_after.empty() && c.marked.empty()) {
      EXPECT_EQ(d.failover.bad_nodes[*c.current], d.now) << c.name;
    }
    const bool switched = std::holds_alternative<Switched>(c.want);
    EXPECT_EQ(d.router->switches(), switched ? 1u : 0u) << c.name;
    // last_switch is set only when a switch happens.
    EXPECT_EQ(d.failover.last_switch.has_value(), switched) << c.name;
  }
}

TEST(FailoverDecision, QuarantinePurgeAt1800Seconds) {
  FailoverState f;
  // 1799.9 s old survives while 1800 s and older go, so the purge removes entries at least 1800 s
  // old.
  f.bad_nodes["young"] = T0 - 1799900ms;
  f.bad_nodes["old"] = T0 - 1800s;
  f.bad_nodes["older"] = T0 - 2h;
  purge_quarantine(f, T0);
  ASSERT_EQ(f.bad_nodes.size(), 1u);
  EXPECT_TRUE(f.bad_nodes.contains("young"));
}

TEST(FailoverDecision, LogsTheSwitchWithFromInDebugForm) {
  MonitorLog log;
  Decider d;
  // An id containing a quote and a backslash checks that from is logged in debug form, Some with
  // the escapes shown. The second decision checks that None is logged when nothing was selected.
  d.router->nodes.push_back({"x\"y\\z", "Odd"});
  d.settings.candidate_nodes = {"c"};
  d.router->tcp_node = "x\"y\\z";
  PasswallState state = three_nodes("x\"y\\z");
  state.nodes.push_back({"x\"y\\z", "Odd", {}, {}});
  d.decide(state);
  d.settings.candidate_nodes = {"a"};
  // Resets state so the first switch's cooldown and marks cannot block the second decision.
  d.failover = {};
  d.decide(three_nodes(std::nullopt));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"( INFO corvane::monitor: auto-switching passwall node from=Some("x\"y\\z") to=c label=Gamma)");
  EXPECT_EQ(lines[1],
            " INFO corvane::monitor: auto-switching passwall node from=None to=a label=Alpha");
}

TEST(FailoverDecision, FailedSwitchMarksThePickAndTheNextDecisionAvoidsIt) {
  MonitorLog log;
  Decider d;
  // The set command throws a timeout. The decision ends Skipped, marks the pick b rather than the
  // current a, and records no switch.
  d.router->fail_switch = true;
  EXPECT_EQ(d.decide(three_nodes()), FailoverOutcome(Skipped{}));
  EXPECT_EQ(d.failover.bad_nodes.count("b"), 1u);
  EXPECT_EQ(d.failover.bad_nodes.count("a"), 0u);
  EXPECT_FALSE(d.failover.last_switch);
  EXPECT_EQ(log.count("WARN corvane::monitor: switch failed; marking node bad error=ssh command "
                      "timed out node=b"),
            1u);

  d.router->fail_switch = false;
  // 29 minutes is still under the 1800 s purge age, so b stays marked and c is the only eligible
  // node.
  d.now += 29min;
  purge_quarantine(d.failover, d.now);
  EXPECT_EQ(d.decide(three_nodes()), FailoverOutcome(Switched{"a", "c", "Gamma"}));
}

TEST(FailoverDecision, ReadBackDecidesTheTarget) {
  {
    // The router kept its old node: still a switch, the old node marked.
    Decider d;
    // Switched's target is the node read back, not the pick. Here the read-back prints a, so the
    // result is a to a with Beta's label, and a is marked at the switch time.
    d.router->keep_old = true;
    EXPECT_EQ(d.decide(three_nodes()), FailoverOutcome(Switched{"a", "a", "Beta"}));
    EXPECT_EQ(d.failover.bad_nodes.at("a"), d.now);
    EXPECT_EQ(d.failover.last_switch, d.now);
  }
  {
    // No read-back printed anything: the pick.
    Decider d;
    // A read-back of only white space keeps the pick as the target.
    d.router->read_answer = " \n";
    EXPECT_EQ(d.decide(three_nodes()), FailoverOutcome(Switched{"a", "b", "Beta"}));
  }
}

TEST(FailoverDecision, WithoutStateOrTargetNothingHappens) {
  MonitorLog log;
  {
    Decider d;
    // Without a shell the decision is Skipped, with no commands sent and no marks made. A missing
    // PasswallState is skipped the same way.
    d.gateway = false;
    EXPECT_EQ(d.decide(three_nodes()), FailoverOutcome(Skipped{}));
    EXPECT_TRUE(d.failover.bad_nodes.empty());
    EXPECT_TRUE(d.router->commands.empty());
  }
  {
    Decider d;
    EXPECT_EQ(d.decide(std::nullopt), FailoverOutcome(Skipped{}));
    EXPECT_TRUE(d.router->commands.empty());
  }
  // Neither skipped case writes a log line.
  EXPECT_TRUE(log.lines().empty());
}

TEST(FailoverDecision, ThePickIsUniform) {
  Decider d;
  // Uses the default draw. Over 3000 fresh decisions with a current, each of b, c and d should be
  // picked close to 1000 times.
  d.deps.draw = MonitorDeps().draw;
  std::map<std::string, int> picks;
  const int rounds = 3000;
  test::run_async([&](asio::io_context& io) -> asio::awaitable<void> {
    AppState state(nullptr, d.settings, io.get_executor());
    PasswallState four{
        {{"a", "A", {}, {}}, {"b", "B", {}, {}}, {"c", "C", {}, {}}, {"d", "D", {}, {}}}, "a"};
    for (int i = 0; i < rounds; ++i) {
      FailoverState fresh;
      d.router->tcp_node = "a";
      auto got = co_await decide_failover(state, d.settings, fresh, four, d.now, d.deps);
      ++picks[std::get<Switched>(got).to];
    }
  });
  ASSERT_EQ(picks.size(), 3u);
  for (const auto& [id, n] : picks) {
    // Expected 1000 each, standard deviation about 26.
    EXPECT_GT(n, 850) << id;
    EXPECT_LT(n, 1150) << id;
  }
}

// A monitor on a real database, a scripted probe and the fake router.
struct Cycles {
  test::TempDir dir;
  Db db = open_db(dir.file("corvane.db"));
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  Settings settings;
  FailoverState failover;
  MonitorDeps deps;
  MonoTime now = T0;
  // Consumed from the front, one result per cycle; run() stops when the queue is empty.
  std::deque<ProbeResult> probes;
  // Each URL the probe was called with, in order.
  std::vector<std::string> urls;

  Cycles() {
    settings.gen204_url = "http://probe.test/gen_204";
    deps.now = [this] { return now; };
    // The same top-of-range draw as Decider, so the pick is the first eligible id.
    deps.draw = [](std::uint32_t bound) { return bound - 1; };
    deps.shell = [this](const AppState&) -> std::unique_ptr<RemoteShell> {
      return std::make_unique<FakeShell>(router);
    };
    deps.readback_delay = 1ms;
    deps.probe = [this](std::string url) -> asio::awaitable<ProbeResult> {
      urls.push_back(url);
      ProbeResult r = probes.front();
      probes.pop_front();
      co_return r;
    };
  }

  // Runs one cycle per scripted probe; returns the status after each.
  std::vector<MonitorStatus> run(std::vector<ProbeResult> script,
                                 const std::function<void(AppState&)>& prepare = {}) {
    probes.assign(script.begin(), script.end());
    return test::run_async(
        [&](asio::io_context& io) -> asio::awaitable<std::vector<MonitorStatus>> {
          AppState state(db, settings, io.get_executor());
          // Lets a test seed the status before the first cycle runs.
          if (prepare) prepare(state);
          std::vector<MonitorStatus> out;
          while (!probes.empty()) {
            co_await monitor_cycle(state, failover, deps);
            out.push_back(state.status->get());
            // Each cycle happens 30 s after the previous one on the fake clock, which the cooldown
            // and quarantine times below rely on.
            now += 30s;
          }
          co_return out;
        });
  }

  // Rows in the order written.
  History history() {
    History h = load_history(db, 1);
    // Row ids give write order, independent of the order load_history returns.
    std::sort(h.switches.begin(), h.switches.end(), [](auto& x, auto& y) { return x.id < y.id; });
    std::sort(h.probes.begin(), h.probes.end(), [](auto& x, auto& y) { return x.id < y.id; });
    return h;
  }
};

// A default ProbeResult: unreachable, with no latency.
const ProbeResult DOWN{};
ProbeResult up(std::uint64_t ms) {
  return ProbeResult{true, ms};
}

TEST(MonitorCycle, CountsFailuresAndSwitchesPastTheThreshold) {
  MonitorLog log;
  Cycles m;
  // With the default threshold, failure 1 only sets a note. Failure 2, at T0+30s, switches from a
  // to b. Failure 3, at T0+60s, falls inside the 10-minute cooldown, which is reported as 10m
  // after rounding up. The success then resets the count.
  auto status = m.run({DOWN, DOWN, DOWN, up(42)});
  ASSERT_EQ(status.size(), 4u);

  EXPECT_EQ(status[0].note, "unreachable (failure #1)");
  EXPECT_EQ(status[0].consecutive_failures, 1u);
  EXPECT_EQ(status[1].note, "switched a -> Beta");
  EXPECT_EQ(status[1].consecutive_failures, 2u);
  EXPECT_EQ(status[1].passwall_state->selected, "b");
  EXPECT_EQ(status[2].note, "unreachable; cooldown 10m remaining");
  EXPECT_EQ(status[2].consecutive_failures, 3u);
  EXPECT_EQ(status[3].note, "healthy (42 ms)");
  EXPECT_EQ(status[3].consecutive_failures, 0u);
  EXPECT_EQ(status[3].last_probe, up(42));
  EXPECT_EQ(status[3].passwall_state, three_nodes("b"));
  EXPECT_FALSE(status[3].updated_at->empty());
  EXPECT_EQ(m.router->switches(), 1u);
  EXPECT_EQ(m.urls, std::vector<std::string>(4, "http://probe.test/gen_204"));

  // The node left behind is quarantined from the switch on.
  EXPECT_EQ(m.failover.bad_nodes.at("a"), T0 + 30s);
  EXPECT_EQ(m.failover.last_switch, T0 + 30s);

  auto h = m.history();
  ASSERT_EQ(h.switches.size(), 1u);
  EXPECT_EQ(h.switches[0].from_node, "a");
  EXPECT_EQ(h.switches[0].to_node, "b");
  EXPECT_EQ(h.switches[0].reason, "gen204_unreachable");
  // A switch caused by a failed probe stores no latency.
  EXPECT_EQ(h.switches[0].latency_ms, std::nullopt);
  ASSERT_EQ(h.probes.size(), 4u);
  EXPECT_FALSE(h.probes[0].reachable);
  EXPECT_EQ(h.probes[0].latency_ms, std::nullopt);
  // Each probe row carries the node read at the start of its cycle, so the switching cycle's row
  // still says a.
  EXPECT_EQ(h.probes[1].selected_node, "a");
  EXPECT_EQ(h.probes[2].selected_node, "b");
  EXPECT_EQ(h.probes[3].selected_node, "b");
  EXPECT_EQ(h.probes[3].latency_ms, 42);
  EXPECT_TRUE(h.probes[3].reachable);

  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(log.count("WARN corvane::monitor: gen_204 unreachable failures=" + std::to_string(n)),
              1u);
  }
}

TEST(MonitorCycle, NoDecisionWhenOffOrBelowTheThreshold) {
  struct Case {
    bool auto_switch;
    std::uint32_t threshold;
    std::size_t switches;
    const char* last_note;
  } cases[] = {
      {false, 2, 0, "unreachable (failure #3)"},
      {true, 4, 0, "unreachable (failure #3)"},
      {true, 0, 1, "unreachable; cooldown 9m remaining"},
  };
  for (const auto& c : cases) {
    Cycles m;
    m.settings.auto_switch_enabled = c.auto_switch;
    m.settings.fail_threshold = c.threshold;
    auto status = m.run({DOWN, DOWN, DOWN});
    EXPECT_EQ(status.back().note, c.last_note) << c.threshold;
    EXPECT_EQ(status.back().consecutive_failures, 3u);
    EXPECT_EQ(m.router->switches(), c.switches) << c.threshold;
  }
}

TEST(MonitorCycle, SwitchFromNoSelectionAndReadBackOfTheOldNode) {
  {
    Cycles m;
    m.router->tcp_node = std::nullopt;
    m.settings.fail_threshold = 1;
    auto status = m.run({DOWN});
    // With nothing selected, the from side shows ? in the note and is stored as null. Nothing is
    // quarantined because no node was left.
    EXPECT_EQ(status[0].note, "switched ? -> Alpha");
    auto h = m.history();
    ASSERT_EQ(h.switches.size(), 1u);
    EXPECT_EQ(h.switches[0].from_node, std::nullopt);
    EXPECT_EQ(h.switches[0].to_node, "a");
    EXPECT_EQ(h.probes[0].selected_node, std::nullopt);
    EXPECT_TRUE(m.failover.bad_nodes.empty());
  }
  {
    Cycles m;
    // The note still names the pick, but the status and the switch row take the read-back a, and a
    // is quarantined.
    m.router->keep_old = true;
    m.settings.fail_threshold = 1;
    auto status = m.run({DOWN});
    EXPECT_EQ(status[0].note, "switched a -> Beta");
    EXPECT_EQ(status[0].passwall_state->selected, "a");
    auto h = m.history();
    ASSERT_EQ(h.switches.size(), 1u);
    EXPECT_EQ(h.switches[0].to_node, "a");
    EXPECT_TRUE(m.failover.bad_nodes.contains("a"));
  }
}

// Only a uci section name replaces the selection; anything else the read
// prints leaves the node read earlier in the cycle.
TEST(MonitorCycle, FinalReadBackReplacesTheSelection) {
  // Surrounding blanks are trimmed and b_2 counts as a section name. b-2, an error message, 100000
  // 0xff bytes and empty output do not, so each of those leaves a.
  const std::pair<std::string, std::string> cases[] = {
      {" \tb\n", "b"},
      {"b_2\n", "b_2"},
      {"b-2\n", "a"},
      {"uci: Entry not found\n", "a"},
      {std::string(100000, '\xff'), "a"},
      {"", "a"},
  };
  for (const auto& [printed, selected] : cases) {
    SCOPED_TRACE(printed.substr(0, 30));
    Cycles m;
    m.router->read_answer = printed;
    auto status = m.run({up(7)});
    EXPECT_EQ(status[0].passwall_state->selected, selected);
    // The probe row carries the node as read before the read-back.
    EXPECT_EQ(m.history().probes[0].selected_node, "a");
  }
}

TEST(MonitorCycle, WithoutGatewayTheStateIsKeptAndTheDecisionSkipped) {
  Cycles m;
  m.deps.shell = MonitorDeps().shell;  // the real one: no gateway, no target
  m.settings.fail_threshold = 1;
  const PasswallState earlier = three_nodes("c");
  auto status = m.run({DOWN}, [&](AppState& s) {
    s.status->update([&](MonitorStatus& st) { st.passwall_state = earlier; });
  });
  EXPECT_EQ(status[0].note, "unreachable (failure #1)");
  // The earlier state stays in the status, but the probe row has no node because nothing was read
  // this cycle.
  EXPECT_EQ(status[0].passwall_state, earlier);
  auto h = m.history();
  ASSERT_EQ(h.probes.size(), 1u);
  EXPECT_EQ(h.probes[0].selected_node, std::nullopt);
  EXPECT_TRUE(h.switches.empty());
}

TEST(MonitorCycle, FailedReadIsLoggedAndRefusedRowsChangeNothing) {
  MonitorLog log;
  Cycles m;
  m.router->fail_show = true;
  m.settings.fail_threshold = 1;
  // Dropping probe_log makes every probe row fail to write; the notes show the cycles go on
  // unaffected.
  lock_db(m.db).conn().exec("DROP TABLE probe_log");
  auto status = m.run({DOWN, up(5)});
  EXPECT_EQ(status[0].note, "unreachable (failure #1)");
  // No state could be read, so the status has none and no switch is tried even past the threshold.
  EXPECT_EQ(status[0].passwall_state, std::nullopt);
  EXPECT_EQ(status[1].note, "healthy (5 ms)");
  EXPECT_EQ(m.router->switches(), 0u);
  // The read is attempted and logged again on each cycle.
  EXPECT_EQ(log.count("WARN corvane::monitor: failed to read passwall state over ssh error=ssh "
                      "exited with status 1: uci: Entry not found"),
            2u);
}

// Runs handlers on this thread until `done` holds; false after the limit.
template <class Pred>
bool run_until(asio::io_context& io, Pred done) {
  // Each step runs at most one handler, waiting up to 100 ms for it; the whole wait gives up after
  // 30 s.
  return test::wait_until(done, 30s, [&io] { io.run_one_for(100ms); });
}

// Thrown by a test's probe to end the loop: the context then runs dry and
// is destroyed with nothing left waiting in it.
struct EndLoop {};

// The kick wakes the loop from its wait, so its next probe throws EndLoop. run() then drains the
// context until the loop's completion handler sets ended.
void end_loop(asio::io_context& io, const std::shared_ptr<Kick>& kick, bool& ended) {
  kick->notify();
  io.run();
  EXPECT_TRUE(ended);
}

TEST(MonitorLoop, WritesTheStartupRowBeforeTheFirstProbe) {
  test::TempDir dir;
  Db db = open_db(dir.file("corvane.db"));
  asio::io_context io;
  std::optional<History> seen_by_probe;
  bool ended = false;
  {
    AppState state(db, Settings{}, io.get_executor());
    MonitorDeps deps;
    // Stretching deps.minute to an hour keeps the loop's wait from ending during the test, so the
    // second probe comes only from the kick in end_loop.
    deps.minute = 1h;
    deps.shell = [](const AppState&) { return nullptr; };
    deps.probe = [&](std::string) -> asio::awaitable<ProbeResult> {
      // The first probe snapshots the history; any later probe ends the loop.
      if (seen_by_probe) throw EndLoop{};
      seen_by_probe = load_history(db, 1);
      co_return up(1);
    };
    asio::co_spawn(io, monitor_loop(state, deps), [&](std::exception_ptr) { ended = true; });
    // A note appears once the first cycle has finished.
    ASSERT_TRUE(run_until(io, [&] { return state.status->get().note.has_value(); }));
    end_loop(io, state.kick, ended);
  }
  ASSERT_TRUE(seen_by_probe);
  ASSERT_EQ(seen_by_probe->switches.size(), 1u);
  // The startup row is already written when the first probe runs, with both nodes null.
  EXPECT_EQ(seen_by_probe->switches[0].reason, "startup");
  EXPECT_EQ(seen_by_probe->switches[0].from_node, std::nullopt);
  EXPECT_EQ(seen_by_probe->switches[0].to_node, std::nullopt);
  EXPECT_TRUE(seen_by_probe->probes.empty());
  // Once the loop has ended, the first probe's row is present.
  EXPECT_EQ(load_history(db, 1).probes.size(), 1u);
}

TEST(MonitorLoop, KicksDuringACycleGiveExactlyOneMoreCycle) {
  MonitorLog log;
  test::TempDir dir;
  Db db = open_db(dir.file("corvane.db"));
  asio::io_context io;  // driven by this thread alone
  std::uint64_t cycles = 0;
  bool ended = false;
  {
    // The timer never ends a wait here; an absurd interval must not overflow.
    Settings settings;
    settings.check_interval_min = std::numeric_limits<std::uint64_t>::max();
    AppState state(db, settings, io.get_executor());
    MonitorDeps deps;
    deps.shell = [](const AppState&) { return nullptr; };
    deps.probe = [&](std::string) -> asio::awaitable<ProbeResult> {
      if (cycles == 3) throw EndLoop{};
      // Three kicks during the first cycle collapse into one stored wake-up, so exactly one more
      // cycle follows.
      if (++cycles == 1) {
        state.kick->notify();
        state.kick->notify();
        state.kick->notify();
      }
      co_return up(cycles);
    };
    auto note_is = [&](const char* n) {
      return [&state, n] { return state.status->get().note == n; };
    };
    asio::co_spawn(io, monitor_loop(state, deps), [&](std::exception_ptr) { ended = true; });
    ASSERT_TRUE(run_until(io, note_is("healthy (2 ms)")));
    // Everything ready runs now; a second stored kick would start a cycle here.
    while (io.poll() > 0) {
    }
    EXPECT_EQ(cycles, 2u);
    EXPECT_EQ(log.count("INFO corvane::monitor: monitor kicked: running an immediate cycle"), 1u);

    // A kick while the loop is waiting gives exactly one more cycle and one more kicked line.
    state.kick->notify();
    ASSERT_TRUE(run_until(io, note_is("healthy (3 ms)")));
    while (io.poll() > 0) {
    }
    EXPECT_EQ(cycles, 3u);
    EXPECT_EQ(log.count("monitor kicked"), 2u);
    end_loop(io, state.kick, ended);
  }
}

TEST(Prune, LogsTheRowsItDeletedOrTheFailure) {
  MonitorLog log;
  test::TempDir dir;
  Db db = open_db(dir.file("corvane.db"));
  {
    auto lock = lock_db(db);
    for (int i = 0; i < 3; ++i) {
      lock.conn().exec(
          "INSERT INTO switch_history(ts, reason) VALUES ('2000-01-01T00:00:00.000Z', 'manual')");
    }
    for (int i = 0; i < 5; ++i) {
      lock.conn().exec(
          "INSERT INTO probe_log(ts, reachable) VALUES ('2000-01-01T00:00:00.000Z', 1)");
    }
  }
  // The inserted rows have a time stamp far in the past and this probe row is fresh. The first
  // prune therefore deletes eight rows and keeps one probe.
  record_probe(db, true, 3, std::nullopt);
  // prune_once returns an awaitable, which run_async drives to completion on a fresh context.
  auto prune = [&] { test::run_async([&](asio::io_context&) { return prune_once(db); }); };

  prune();
  prune();  // nothing old is left: nothing logged
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             " INFO corvane::monitor: pruned history older than 90 days rows=8"});
  EXPECT_EQ(load_history(db, 90).probes.size(), 1u);

  // A missing table makes the prune fail, and the failure is logged as a warning rather than
  // thrown.
  lock_db(db).conn().exec("DROP TABLE switch_history");
  prune();
  EXPECT_EQ(log.lines().back(),
            " WARN corvane::monitor: prune failed error=no such table: switch_history");
}

}  // namespace
}  // namespace corvane
