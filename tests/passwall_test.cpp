/*
 * These tests check the passwall code that runs on a router over ssh. It turns `uci show passwall`
 * output into nodes and a selected node, sorts node labels, quotes shell arguments, builds the
 * switch and URL-test command texts and reads URL-test output. The read and switch coroutines run
 * twice: once against ScriptedShell, which records each command and answers with a scripted step,
 * and once against a simulated router reached through the real ssh client. run_async drives each
 * coroutine to its result or exception. Each router test returns early when SimRouter::start
 * yields nothing.
 */
#include "passwall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "support/async.hpp"
#include "support/sim_router.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using test::SimRouter;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// The commands as the router's shell receives them.
const std::string SHOW = "uci show passwall";
// The `||` runs the older node option only when reading tcp_node fails, and the simulated router
// records both gets when tcp_node is absent.
const std::string READ =
    "uci -q get passwall.@global[0].tcp_node || uci -q get passwall.@global[0].node";
// The expected text for switching to "new". Only the tcp_node set and the commit can stop the
// chain. A failing node set, and a failing or noisy restart, are swallowed by `|| true`.
const std::string SWITCH_TO_NEW =
    "uci set passwall.@global[0].tcp_node='new' && (uci set passwall.@global[0].node='new' "
    "2>/dev/null || true) && uci commit passwall && (/etc/init.d/passwall restart >/dev/null 2>&1 "
    "|| true)";

// Builds an expected Node for ElementsAre. Host and kind default to none, which is what a section
// without an address or type parses to.
Node node(std::string id, std::string label, std::optional<std::string> host = std::nullopt,
          std::optional<std::string> kind = std::nullopt) {
  return Node{std::move(id), std::move(label), std::move(host), std::move(kind)};
}

// Node ids in result order, so a test can check the sort without comparing whole nodes.
std::vector<std::string> ids(const PasswallState& s) {
  std::vector<std::string> out;
  for (const auto& n : s.nodes) out.push_back(n.id);
  return out;
}

std::vector<std::string> labels(const PasswallState& s) {
  std::vector<std::string> out;
  for (const auto& n : s.nodes) out.push_back(n.label);
  return out;
}

TEST(ParsePasswallShow, Selection) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> selected;
  };
  // In these cases, tcp_node counts only under a section whose type line says global, wherever
  // that line appears. Globals are tried in section-name order, and the first usable value wins.
  // The older node option is read only when tcp_node is missing altogether. An empty tcp_node, or
  // one that is not a section name, yields no selection rather than the node value.
  const std::vector<Case> cases = {
      {"quoted tcp_node", "passwall.cfg=global\npasswall.cfg.tcp_node='hk1'\n", "hk1"},
      {"older node option", "passwall.cfg=global\npasswall.cfg.node='jp2'\n", "jp2"},
      {"empty tcp_node never falls back to node",
       "passwall.cfg=global\npasswall.cfg.tcp_node=''\npasswall.cfg.node='jp2'\n", std::nullopt},
      {"first global by section name, whatever the line order",
       "passwall.zz=global\npasswall.zz.tcp_node='late'\npasswall.aa.tcp_node='early'\n"
       "passwall.aa=global\n",
       "early"},
      {"an empty global is passed over",
       "passwall.a=global\npasswall.a.tcp_node=''\npasswall.b=global\npasswall.b.tcp_node='x'\n",
       "x"},
      {"not a global section", "passwall.cfg=acl\npasswall.cfg.tcp_node='hk1'\n", std::nullopt},
      {"options without a type line", "passwall.cfg.tcp_node='hk1'\n", std::nullopt},
      {"later line replaces earlier",
       "passwall.g=global\npasswall.g.tcp_node='a'\npasswall.g.tcp_node='b'\n", "b"},
      {"carriage returns and blanks", "  passwall.g=global \r\n\tpasswall.g.tcp_node= 'c_r' \r\n",
       "c_r"},
      {"a global whose tcp_node is no section name is passed over",
       "passwall.a=global\npasswall.a.tcp_node='x-y'\npasswall.b=global\npasswall.b.tcp_node='x'\n",
       "x"},
      {"a tcp_node that is no section name never falls back to node",
       "passwall.cfg=global\npasswall.cfg.tcp_node='a b'\npasswall.cfg.node='jp2'\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_passwall_show(c.text).selected, c.selected) << c.name;
}

TEST(ParsePasswallShow, ValuesAndKeys) {
  struct Case {
    const char* name;
    const char* remarks_line;  // the value side of passwall.n.remarks / the whole line
    std::string label;
  };
  const std::vector<Case> cases = {
      {"lone quote stays", "passwall.n.remarks='", "'"},
      {"two quotes are empty (label falls back)", "passwall.n.remarks=''", "n"},
      {"escaped quote keeps its escape", "passwall.n.remarks='it'\\''s'", "it'\\''s"},
      {"double quotes stay", "passwall.n.remarks=\"dq\"", "\"dq\""},
      {"unquoted", "passwall.n.remarks=plain text", "plain text"},
      {"value after the first =", "passwall.n.remarks='a=b'", "a=b"},
      {"blank before = is part of the option name", "passwall.n.remarks ='X'", "n"},
      {"other configuration ignored", "network.n.remarks='X'", "n"},
      {"line without =", "passwall.n.remarks", "n"},
  };
  for (const auto& c : cases) {
    // The type line makes n a node section, so every case parses to exactly one node, and a label
    // that comes out empty falls back to the id "n".
    auto text = std::string("passwall.n=nodes\n") + c.remarks_line + "\n";
    auto state = parse_passwall_show(text);
    ASSERT_EQ(state.nodes.size(), 1u) << c.name;
    EXPECT_EQ(state.nodes[0].label, c.label) << c.name;
  }
}

TEST(ParsePasswallShow, NodesAndLabels) {
  auto state = parse_passwall_show(
      "passwall.a=nodes\n"
      "passwall.a.remarks='Tokyo'\npasswall.a.address='1.2.3.4'\npasswall.a.port='443'\n"
      "passwall.a.type='Xray'\n"
      "passwall.b=nodes\n"
      "passwall.b.remarks=''\npasswall.b.address='5.6.7.8'\npasswall.b.port='8443'\n"
      "passwall.c=nodes\npasswall.c.address='host.example'\n"
      "passwall.d=nodes\n"
      "passwall.e=nodes\npasswall.e.address=''\n"
      "passwall.f=nodes\npasswall.f.port='1'\n"
      "passwall.g.remarks='no type line'\n"
      "passwall.h=acl\npasswall.h.remarks='not a node'\n");
  // Parsing orders nodes by label, so they are sorted by id here to compare them one section at a
  // time.
  std::sort(state.nodes.begin(), state.nodes.end(),
            [](const Node& x, const Node& y) { return x.id < y.id; });
  // The label falls back to address:port, then to the address alone, then to the id. The host is
  // the address option whenever it is present, even empty, which is why e has "" as both label and
  // host. The kind comes from type. Section g has no type line and h is an acl, so neither becomes
  // a node.
  EXPECT_THAT(state.nodes, ElementsAre(node("a", "Tokyo", "1.2.3.4", "Xray"),
                                       node("b", "5.6.7.8:8443", "5.6.7.8"),
                                       node("c", "host.example", "host.example"), node("d", "d"),
                                       node("e", "", ""), node("f", "f")));
}

TEST(ParsePasswallShow, SortsByCaseFoldedLabelKeepingSectionOrderOnTies) {
  auto state = parse_passwall_show(
      "passwall.s4=nodes\npasswall.s4.remarks='hk b'\n"
      "passwall.s3=nodes\npasswall.s3.remarks='HK A'\n"
      "passwall.s1=nodes\npasswall.s1.remarks='hk a'\n"
      "passwall.s2=nodes\npasswall.s2.remarks='Hk A'\n");
  // The input order is s4, s3, s1, s2. s3, s1 and s2 all fold to "hk a", and the tie is settled by
  // section name, which gives s1, s2, s3 ahead of s4's "hk b".
  EXPECT_THAT(ids(state), ElementsAre("s1", "s2", "s3", "s4"));

  // Full Unicode lower-casing: "Ä" sorts with "ä", after every ASCII letter.
  state = parse_passwall_show(
      "passwall.a=nodes\npasswall.a.remarks='Ärger'\n"
      "passwall.b=nodes\npasswall.b.remarks='äpfel'\n"
      "passwall.c=nodes\npasswall.c.remarks='Zebra'\n"
      "passwall.d=nodes\npasswall.d.remarks='ΣΟΦΙΑ'\n"
      "passwall.e=nodes\npasswall.e.remarks='σοφος'\n");
  // The labels fold to "zebra", "äpfel", "ärger", "σοφια" and "σοφος". "äp" sorts before "är", and
  // ι sorts before ο.
  EXPECT_THAT(labels(state), ElementsAre("Zebra", "äpfel", "Ärger", "ΣΟΦΙΑ", "σοφος"));
}

TEST(NodeLabelLess, FoldsCaseFully) {
  EXPECT_TRUE(node_label_less("apple", "Banana"));
  EXPECT_FALSE(node_label_less("Banana", "apple"));
  // The order is strict: labels equal after folding compare false both ways, so a sort keeps them
  // together and settles them by section name.
  EXPECT_FALSE(node_label_less("HK", "hk"));
  EXPECT_FALSE(node_label_less("hk", "HK"));
  EXPECT_TRUE(node_label_less("Äb", "äc"));
  EXPECT_TRUE(node_label_less("zz", "Äa"));
}

// The text is wrapped in single quotes, and each single quote becomes '\'' (close, escaped quote,
// reopen). For example "it's" becomes 'it'\''s'. Nothing else is escaped, because the shell
// expands nothing inside single quotes.
TEST(ShellQuote, SingleQuotesEverything) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"", "''"},
           {"hk1", "'hk1'"},
           {"it's", "'it'\\''s'"},
           {"''", "''\\'''\\'''"},
           {"$(rm -rf /) `x` \"q\" \\n ;|&", "'$(rm -rf /) `x` \"q\" \\n ;|&'"},
       }) {
    EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
  }
}

TEST(Commands, SwitchAndNodeTestTexts) {
  // The id goes through shell_quote in both uci set commands, so "a'b" appears as 'a'\''b' twice.
  EXPECT_EQ(switch_node_command("a'b"),
            "uci set passwall.@global[0].tcp_node='a'\\''b' && (uci set "
            "passwall.@global[0].node='a'\\''b' 2>/dev/null || true) && uci commit passwall && "
            "(/etc/init.d/passwall restart >/dev/null 2>&1 || true)");
  EXPECT_EQ(node_test_command("hk1"),
            "/usr/share/passwall/test.sh url_test_node 'hk1' urltest_node");
}

// With no selection the result is none. A selected id that matches a node gives that node's label,
// and an id that matches no node is returned as it stands.
TEST(SelectedLabel, LabelElseId) {
  PasswallState s{{node("a", "Tokyo"), node("b", "Osaka")}, std::nullopt};
  EXPECT_EQ(selected_label(s), std::nullopt);
  s.selected = "b";
  EXPECT_EQ(selected_label(s), "Osaka");
  s.selected = "gone";
  EXPECT_EQ(selected_label(s), "gone");
}

TEST(ParseUrlTestOutput, StatusAndLatency) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* output;
    NodeTestOutcome outcome;
  };
  // In these cases the status line may open with a single '+' and leading zeros. A status from 200
  // to 299 means reachable, and a status too large for 32 bits is refused. The latency in seconds
  // becomes rounded milliseconds: 0.0025 gives 3 and 0.0004999 gives 0. Negative and NaN latencies
  // clamp to 0, and infinite or huge ones clamp to the uint64 maximum. A latency that does not
  // parse, such as hex, a comma or "1e", leaves a reachable result with no latency. In the noisy
  // multi-line case, " 299 : 2.5e-3 " decides over the later "200:9", with blanks trimmed around
  // both parts.
  const std::vector<Case> cases = {
      {"200:0.1234", {true, 123}},
      {"204:0.0025", {true, 3}},
      {"200:n/a", {true, std::nullopt}},
      {"301:0.2", {false, std::nullopt}},
      {"000:0.000000", {false, std::nullopt}},
      {"curl: (7) Failed to connect", {false, std::nullopt}},
      {"no colon at all\n", {false, std::nullopt}},
      {"", {false, std::nullopt}},
      {"\n  \r\nnoise\n 299 : 2.5e-3 \r\n200:9", {true, 3}},
      {"200:1:2", {true, std::nullopt}},
      {"200:", {true, std::nullopt}},
      {"+204:0.5", {true, 500}},
      {"-200:0.5", {false, std::nullopt}},
      {"++204:0.5", {false, std::nullopt}},
      {"+:0.5", {false, std::nullopt}},
      {"0000204:0.5", {true, 500}},
      {"20x:0.5", {false, std::nullopt}},
      {"4294967496:0.5", {false, std::nullopt}},
      {"199:0.5", {false, std::nullopt}},
      {"200:.5", {true, 500}},
      {"200:5.", {true, 5000}},
      {"200:+0.0005", {true, 1}},
      {"200:0.0004999", {true, 0}},
      {"200:-1", {true, 0}},
      {"200:NaN", {true, 0}},
      {"200:Infinity", {true, MAX}},
      {"200:-inf", {true, 0}},
      {"200:1e30", {true, MAX}},
      {"200:1e400", {true, MAX}},
      {"200:0x10", {true, std::nullopt}},
      {"200:1e", {true, std::nullopt}},
      {"200:.", {true, std::nullopt}},
      {"200:1,5", {true, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto got = parse_url_test_output(c.output);
    EXPECT_EQ(got.reachable, c.outcome.reachable) << c.output;
    EXPECT_EQ(got.latency_ms, c.outcome.latency_ms) << c.output;
  }
}

// Answers each command with a scripted step; records what ran.
class ScriptedShell : public RemoteShell {
 public:
  using Step = std::function<SshOutput(const std::string&)>;
  explicit ScriptedShell(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // exec is a const override, so the record and the lock are mutable. The step is invoked after
  // the lock is released, so a step that throws leaves the command recorded.
  boost::asio::awaitable<SshOutput> exec(const std::string& command) const override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      ran_.push_back(command);
      // The run count, minus one, picks the step. Once the steps run out, the last step answers
      // every further command, so a single step scripts an entire run.
      step = ran_.size() <= steps_.size() ? steps_[ran_.size() - 1] : steps_.back();
    }
    co_return step(command);
  }
  // Returns a copy under the lock, so callers can inspect it while exec may still be recording.
  std::vector<std::string> ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::vector<Step> steps_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> ran_;
};

// Captures copies, so the step gives the same output, error text and exit code on every call.
ScriptedShell::Step prints(std::string out, int code = 0, std::string err = "") {
  return [=](const std::string&) { return SshOutput{out, err, code}; };
}
// Throws a fresh copy of e on every call, so the step can also serve as the repeating last one.
ScriptedShell::Step throws(SshError e) {
  return [=](const std::string&) -> SshOutput { throw e; };
}

TEST(ReadPasswallState, FailuresAndTheSelectionFallback) {
  // A non-zero exit is an error with the trimmed standard error.
  ScriptedShell refused({prints("partial output", 255, "\n  Permission denied (publickey).\r\n")});
  try {
    run_async([&](auto&) { return read_passwall_state(refused); });
    FAIL() << "no error";
  } catch (const SshError& e) {
    EXPECT_EQ(e.kind(), SshError::Kind::NonZero);
    EXPECT_EQ(e.code(), 255);
    EXPECT_STREQ(e.what(), "ssh exited with status 255: Permission denied (publickey).");
  }
  // The failed show stops the read, so no read-back follows it.
  EXPECT_EQ(refused.ran(), std::vector<std::string>{SHOW});

  // The runner's own error passes unchanged.
  ScriptedShell slow({throws(SshError::timeout())});
  EXPECT_THROW(run_async([&](auto&) { return read_passwall_state(slow); }), SshError);

  const char* no_selection = "passwall.n=nodes\npasswall.g=global\npasswall.g.tcp_node=''\n";
  struct Case {
    ScriptedShell::Step readback;
    std::optional<std::string> selected;
  };
  // When the show output has no selection, the READ command decides. Its output is trimmed and its
  // exit status ignored, so " hk1 " with exit 1 gives "hk1". A blank answer or a runner error
  // gives no selection but keeps the nodes.
  for (const auto& c : std::vector<Case>{{prints(" hk1 \n", 1), "hk1"},
                                         {prints("\n"), std::nullopt},
                                         {throws(SshError::timeout()), std::nullopt}}) {
    ScriptedShell shell({prints(no_selection), c.readback});
    auto state = run_async([&](auto&) { return read_passwall_state(shell); });
    EXPECT_EQ(state.selected, c.selected);
    EXPECT_THAT(ids(state), ElementsAre("n"));
    EXPECT_EQ(shell.ran(), (std::vector<std::string>{SHOW, READ}));
  }
}

TEST(SwitchNode, ReadsBackUpToThreeTimes) {
  const auto delay = 40ms;
  struct Case {
    const char* name;
    std::vector<ScriptedShell::Step> steps;  // the switch, then the read-backs
    std::optional<std::string> result;
    std::size_t runs;
  };
  // After the switch, up to three read-backs run until one gives non-blank text, and that trimmed
  // text is returned even if it is not the requested id. Standard error on a switch that exits 0
  // is ignored. In "nothing at all" the blank last step repeats, giving the switch plus three
  // reads.
  const std::vector<Case> cases = {
      {"first read-back", {prints("", 0, "a warning"), prints("new\n")}, "new", 2},
      {"old node read back", {prints(""), prints(" old \n")}, "old", 2},
      {"failed and empty read-backs",
       {prints(""), throws(SshError::timeout()), prints("  \n"), prints("late")},
       "late",
       4},
      {"nothing at all", {prints(""), prints("")}, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    ScriptedShell shell(c.steps);
    auto start = std::chrono::steady_clock::now();
    auto got = run_async([&](auto&) { return switch_node(shell, "new", delay); });
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, c.result) << c.name;
    ASSERT_EQ(shell.ran().size(), c.runs) << c.name;
    EXPECT_EQ(shell.ran()[0], SWITCH_TO_NEW);
    for (std::size_t i = 1; i < c.runs; ++i) EXPECT_EQ(shell.ran()[i], READ);
    // A pause follows every read-back without an answer, the third too.
    if (!c.result) {
      // Only the unanswered runs are timed. Three pauses of 40 ms each mean at least 120 ms.
      EXPECT_GE(waited, 3 * delay) << c.name;
    }
  }

  // A switch that cannot start throws at once and is never read back.
  ScriptedShell broken({throws(SshError::spawn("No such file or directory"))});
  EXPECT_THROW(run_async([&](auto&) { return switch_node(broken, "x", delay); }), SshError);
  EXPECT_EQ(broken.ran().size(), 1u);
}

// A non-zero exit of the switch is reverted; the router then tells whether
// the switch happened (a session that dropped after the commit) or not.
TEST(SwitchNode, ANonZeroExitIsRevertedAndTheRouterDecides) {
  // In these cases a switch that exits non-zero is followed by this revert. The revert is tried up
  // to three times, 5 ms apart, until one exits 0, and a timed-out revert ends the tries. Only
  // after a successful revert do the read-backs run, stopping at the first non-blank answer.
  // Reading back "new" returns "new". Any other answer, or none, re-throws the switch's own error
  // with its standard error trimmed. If no revert exits 0, nothing is read back and the switch
  // error is thrown.
  const std::string revert = "uci revert passwall";
  struct Case {
    const char* name;
    std::vector<ScriptedShell::Step> steps;  // the switch, the revert, the read-backs
    std::optional<std::string> error;        // none: "new" is returned
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"exit 0: the read-back decides",
       {prints("", 0, "noise"), prints("new\n")},
       std::nullopt,
       {SWITCH_TO_NEW, READ}},
      {"session dropped after the commit",
       {prints("", 255, "Connection to 10.0.0.1 closed by remote host.\r\n"), prints(""),
        prints("new\n")},
       std::nullopt,
       {SWITCH_TO_NEW, revert, READ}},
      {"a late read-back names the pick",
       {prints("", 255, "gone"), prints(""), prints(""), throws(SshError::timeout()),
        prints("new")},
       std::nullopt,
       {SWITCH_TO_NEW, revert, READ, READ, READ}},
      {"commit failed: the old node is read back",
       {prints("", 1, "uci: I/O error\n"), prints(""), prints("old\n")},
       "ssh exited with status 1: uci: I/O error",
       {SWITCH_TO_NEW, revert, READ}},
      {"link lost: nothing is read back",
       {prints("", 255, "\r\nConnection reset by peer\r\n"), prints(""), prints("")},
       "ssh exited with status 255: Connection reset by peer",
       {SWITCH_TO_NEW, revert, READ, READ, READ}},
      // The router out of reach for a moment after the drop: the revert is
      // tried again, up to three runs, until one exits 0.
      {"the second revert gets through",
       {prints("", 255, "gone"), prints("", 255, "ssh: connect to host 10.0.0.1: No route"),
        prints(""), prints("new\n")},
       std::nullopt,
       {SWITCH_TO_NEW, revert, revert, READ}},
      {"the third revert gets through after a busy and a failed start",
       {prints("", 255, "gone"), prints("", 1, "uci: busy"), throws(SshError::spawn("EAGAIN")),
        prints(""), prints("new\n")},
       std::nullopt,
       {SWITCH_TO_NEW, revert, revert, revert, READ}},
      {"no revert exits 0",
       {prints("", 255, "gone"), prints("", 255, "x"), prints("", 1, "uci: busy"),
        prints("", 255, "x"), prints("new\n")},
       "ssh exited with status 255: gone",
       {SWITCH_TO_NEW, revert, revert, revert}},
      {"a revert that timed out is not tried again",
       {prints("", 255, "gone"), prints("", 255, "x"), throws(SshError::timeout()), prints(""),
        prints("new\n")},
       "ssh exited with status 255: gone",
       {SWITCH_TO_NEW, revert, revert}},
  };
  const auto delay = 5ms;
  for (const auto& c : cases) {
    ScriptedShell shell(c.steps);
    std::optional<std::string> error;
    const auto start = std::chrono::steady_clock::now();
    try {
      EXPECT_EQ(run_async([&](auto&) { return switch_node(shell, "new", delay); }), "new")
          << c.name;
    } catch (const SshError& e) {
      EXPECT_EQ(e.kind(), SshError::Kind::NonZero) << c.name;
      error = e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(shell.ran(), c.ran) << c.name;
    // The reverts are a read-back pause apart.
    const auto reverts = std::count(c.ran.begin(), c.ran.end(), revert);
    if (reverts > 1) {
      EXPECT_GE(waited, (reverts - 1) * delay) << c.name;
    }
  }

  // A switch that ran out of time stays an error, with nothing reverted.
  ScriptedShell slow({throws(SshError::timeout()), prints("new\n")});
  try {
    run_async([&](auto&) { return switch_node(slow, "new", 1ms); });
    ADD_FAILURE() << "no error";
  } catch (const SshError& e) {
    EXPECT_EQ(e.kind(), SshError::Kind::Timeout);
  }
  EXPECT_EQ(slow.ran(), (std::vector<std::string>{SWITCH_TO_NEW}));
}

// A selected value that is not a uci section name (ASCII letters, digits and
// '_') is no value, wherever it is read from the router.
TEST(SelectedNode, OnlyASectionNameIsAValue) {
  // That is 5 << 20 = 5,242,880 bytes, cycling through byte values by i * 131 mod 256. The
  // newlines are removed, so the value stays on one line of uci output.
  std::string garbage(5 << 20, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 % 256);
  std::erase(garbage, '\n');
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"letters, digits and _", "Hk_01", true},
      {"a dash", "hk-1", false},
      {"a blank inside", "hk 1", false},
      {"a quote", "hk'1", false},
      {"non-ASCII", "h\xc3\xbcgel", false},
      {"5 MB of garbage", garbage, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Compared whole, shown shortened: a failure must not print megabytes.
    auto check = [&](const std::optional<std::string>& got, const char* path) {
      // A valid value must come back exactly as given, and an invalid one must come back as none.
      const bool right = c.valid ? got == c.value : !got;
      EXPECT_TRUE(right) << c.name << " via " << path << ": "
                         << (got ? got->substr(0, 40) : std::string("none"));
    };
    const std::string global = "passwall.g=global\n";
    check(parse_passwall_show(global + "passwall.g.tcp_node='" + c.value + "'\n").selected, "show");

    // The show output here has a global section but no tcp_node, so the value reaches the state
    // through the READ fallback.
    ScriptedShell reader({prints(global), prints(c.value + "\n")});
    check(run_async([&](auto&) { return read_passwall_state(reader); }).selected, "read");

    ScriptedShell switcher({prints(""), prints(c.value + "\n")});
    check(run_async([&](auto&) { return switch_node(switcher, "new", 1ms); }), "switch");
    // An invalid value counts as no answer, so the switch runs all three read-backs after the
    // switch itself.
    EXPECT_EQ(switcher.ran().size(), c.valid ? 2u : 4u) << c.name;  // else three read-backs
  }
}

// Against the simulated router, through the real ssh client.

const char* ROUTER_CONFIG =
    "passwall.cfg01=global\n"
    "passwall.cfg01.enabled='1'\n"
    "passwall.cfg01.tcp_node='jp1'\n"
    "passwall.hk1=nodes\n"
    "passwall.hk1.remarks='Hong Kong'\n"
    "passwall.hk1.address='hk.example'\n"
    "passwall.hk1.port='443'\n"
    "passwall.hk1.type='Xray'\n"
    "passwall.jp1=nodes\n"
    "passwall.jp1.address='203.0.113.9'\n"
    "passwall.jp1.port='8443'\n";

TEST(PasswallOnRouter, ReadsNodesAndSelection) {
  // Start returns nothing when the simulated router cannot run, and the test then passes without
  // checking anything.
  auto router = SimRouter::start();
  if (!router) return;
  router->set_config(ROUTER_CONFIG);
  auto target = router->target();
  auto state = run_async([&](auto&) { return read_passwall_state(target); });
  EXPECT_EQ(state.selected, "jp1");
  EXPECT_THAT(state.nodes, ElementsAre(node("jp1", "203.0.113.9:8443", "203.0.113.9"),
                                       node("hk1", "Hong Kong", "hk.example", "Xray")));
  // The show output already names jp1, so no READ command follows. The simulated router records
  // each command as a list of arguments.
  EXPECT_EQ(router->commands_run(), (std::vector<Args>{{"uci", "show", "passwall"}}));
}

TEST(PasswallOnRouter, SelectionFromTheReadCommandWhenTheOutputHasNone) {
  auto router = SimRouter::start();
  if (!router) return;
  router->set_config("passwall.hk1=nodes\n");
  auto target = router->target();
  auto state = run_async([&](auto&) { return read_passwall_state(target); });
  EXPECT_EQ(state.selected, std::nullopt);
  // The config has no global section, so the shell runs both halves of READ's `||` and both find
  // nothing.
  EXPECT_EQ(router->commands_run(),
            (std::vector<Args>{{"uci", "show", "passwall"},
                               {"uci", "-q", "get", "passwall.@global[0].tcp_node"},
                               {"uci", "-q", "get", "passwall.@global[0].node"}}));
}

TEST(PasswallOnRouter, AnIdWithQuotesIsSetIntactAndOnlySectionNamesReadBack) {
  auto router = SimRouter::start();
  if (!router) return;
  router->set_config(ROUTER_CONFIG);
  auto target = router->target();
  const std::string id = "it's \"odd\" $(x) `y`;|&";
  // The quoted id reaches uci as a single argument, unchanged, and is stored. It reads back but is
  // not a section name, so all three gets run and the result is none.
  auto got = run_async([&](auto&) { return switch_node(target, id, 20ms); });
  EXPECT_EQ(got, std::nullopt);  // read back, but no section name
  EXPECT_EQ(router->selected(), id);
  const Args get = {"uci", "-q", "get", "passwall.@global[0].tcp_node"};
  EXPECT_EQ(router->commands_run(),
            (std::vector<Args>{{"uci", "set", "passwall.@global[0].tcp_node=" + id},
                               {"uci", "set", "passwall.@global[0].node=" + id},
                               {"uci", "commit", "passwall"},
                               {"passwall", "restart"},
                               get,
                               get,
                               get}));

  // A plain section name reads back after the first get.
  got = run_async([&](auto&) { return switch_node(target, "hk1", 20ms); });
  EXPECT_EQ(got, "hk1");
}

TEST(PasswallOnRouter, SwitchWhoseReadBacksFailGivesNothing) {
  auto router = SimRouter::start();
  if (!router) return;
  router->set_config(ROUTER_CONFIG);
  // Every uci get fails, but the switch command itself exits 0, so nothing is reverted.
  router->fail_always("uci get", 1, "uci: Entry not found\n");
  auto target = router->target();
  auto got = run_async([&](auto&) { return switch_node(target, "hk1", 10ms); });
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(router->selected(), "hk1");  // the switch itself went through
}

TEST(PasswallOnRouter, RefusedLoginIsTheExitStatusWithTrimmedStderr) {
  auto router = SimRouter::start();
  if (!router) return;
  auto target = router->target(SshAuthMode::KeyPath);
  // A key the router does not accept makes ssh exit 255 before any command runs.
  target.key_path = router->spare_key_path();
  try {
    run_async([&](auto&) { return read_passwall_state(target); });
    FAIL() << "no error";
  } catch (const SshError& e) {
    EXPECT_EQ(e.kind(), SshError::Kind::NonZero);
    EXPECT_EQ(e.code(), 255);
    const std::string& text = e.stderr_text();
    EXPECT_THAT(text, HasSubstr("Permission denied"));
    // Trimmed: no blank, tab or line end at either side.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string(" \t\r\n").find(text.front()), std::string::npos) << text;
    EXPECT_EQ(std::string(" \t\r\n").find(text.back()), std::string::npos) << text;
    EXPECT_EQ(std::string(e.what()), "ssh exited with status 255: " + e.stderr_text());
  }
  EXPECT_TRUE(router->commands_run().empty());
}

TEST(PasswallOnRouter, FailingUciIsTheExitStatusWithTrimmedStderr) {
  auto router = SimRouter::start();
  if (!router) return;
  router->trust_host();
  // Only the next uci show fails, with exit 1 and an error line ending in a newline that the
  // message trims.
  router->fail_next("uci show", 1, "uci: Entry not found\n");
  auto target = router->target();
  try {
    run_async([&](auto&) { return read_passwall_state(target); });
    FAIL() << "no error";
  } catch (const SshError& e) {
    EXPECT_STREQ(e.what(), "ssh exited with status 1: uci: Entry not found");
  }
}

TEST(PasswallOnRouter, NodeUrlTest) {
  auto router = SimRouter::start();
  if (!router) return;
  // The output is scripted per node id. "it's" checks that an id with a quote reaches test.sh
  // intact.
  router->set_url_test("hk1", "200:0.1234");
  router->set_url_test("it's", "000:0.000000");
  auto target = router->target();
  auto hk = run_async([&](auto&) { return run_node_url_test(target, "hk1"); });
  EXPECT_EQ(hk, (NodeTestOutcome{true, 123}));
  auto odd = run_async([&](auto&) { return run_node_url_test(target, "it's"); });
  EXPECT_EQ(odd, (NodeTestOutcome{false, std::nullopt}));
  // Each URL test is a single command, recorded by the script's base name with the id as one
  // argument.
  EXPECT_EQ(router->commands_run(),
            (std::vector<Args>{{"test.sh", "url_test_node", "hk1", "urltest_node"},
                               {"test.sh", "url_test_node", "it's", "urltest_node"}}));
}

}  // namespace
}  // namespace corvane
