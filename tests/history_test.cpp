/*
 * Tests the history store: the writers `record_probe` and `record_switch`, `load_history`, the
 * JSON statistics from `stats_answer`, `prune_history` and `round_saturating`. The fixture opens a
 * database file in a temporary directory. Its helpers insert rows with plain SQL at timestamps
 * that SQLite computes relative to now, so each row sits at an exact age from the window edges.
 * Statistics are checked as whole JSON strings, so field order and number formatting are part of
 * every expectation.
 */
#include "history.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cmath>

#include "history_json.hpp"
#include "support/async.hpp"

namespace corvane {
namespace {

class HistoryTest : public ::testing::Test {
 protected:
  // Declared before `db` so the directory exists when the database file is opened. Members are
  // destroyed in reverse order, so the database goes first and the directory after it.
  test::TempDir dir;
  Db db = open_db(dir.file("h.db"));

  // A timestamp `modifier` away from now, in the database's own format.
  std::string ts(const std::string& modifier, const std::string& more = "+0 seconds") {
    auto lock = lock_db(db);
    // `%f` gives seconds with milliseconds, so every stamp is 24 characters ending in 'Z', the
    // shape checked in WritersStoreRowsWithNulls. SQLite applies the two modifiers in order; the
    // default second one adds nothing, and the window-edge test uses it to shift a stamp by one
    // second.
    SQLite::Statement st(lock.conn(), "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now',?1,?2)");
    st.bind(1, modifier);
    st.bind(2, more);
    st.executeStep();
    return st.getColumn(0).getString();
  }
  void exec(const std::string& sql) {
    auto lock = lock_db(db);
    lock.conn().exec(sql);
  }
  // `latency` is pasted into the SQL as written, so a case can pass NULL or a literal such as
  // 1e300 that the typed writers could not produce.
  void probe_at(const std::string& t, int reachable, const char* latency) {
    exec("INSERT INTO probe_log(ts, reachable, latency_ms) VALUES ('" + t + "', " +
         std::to_string(reachable) + ", " + latency + ")");
  }
  // Only the time and reason vary; the nodes are always 'a' and 'b'.
  void switch_at(const std::string& t, const char* reason) {
    exec("INSERT INTO switch_history(ts, from_node, to_node, reason) VALUES ('" + t +
         "', 'a', 'b', '" + reason + "')");
  }
  // The statistics as served.
  std::string stats() { return *stats_answer(db, answers); }

  // Used only by `stats()`, and only while `db` stays the fixture's database.
  AnswerCache answers;
};

TEST_F(HistoryTest, WritersStoreRowsWithNulls) {
  record_probe(db, true, 12, std::string("n1"));
  record_probe(db, false, std::nullopt, std::nullopt);
  record_switch(db, std::nullopt, std::nullopt, "startup", std::nullopt);
  record_switch(db, std::string("a"), std::string("b"), "manual", 7);
  auto h = load_history(db, 1);
  ASSERT_EQ(h.probes.size(), 2u);
  ASSERT_EQ(h.switches.size(), 2u);
  // Looks rows up by id rather than by position, because rows written in the same instant leave
  // their order to the query; ids follow insertion order starting at 1.
  auto by_id = [](auto& v, std::int64_t id) {
    return *std::find_if(v.begin(), v.end(), [&](auto& r) { return r.id == id; });
  };
  auto p1 = by_id(h.probes, 1);
  EXPECT_TRUE(p1.reachable);
  EXPECT_EQ(p1.latency_ms, 12);
  EXPECT_EQ(p1.selected_node, "n1");
  auto p2 = by_id(h.probes, 2);
  EXPECT_FALSE(p2.reachable);
  EXPECT_EQ(p2.latency_ms, std::nullopt);
  EXPECT_EQ(p2.selected_node, std::nullopt);
  auto s1 = by_id(h.switches, 1);
  EXPECT_EQ(s1.reason, "startup");
  EXPECT_EQ(s1.from_node, std::nullopt);
  EXPECT_EQ(s1.to_node, std::nullopt);
  auto s2 = by_id(h.switches, 2);
  EXPECT_EQ(s2.from_node, "a");
  EXPECT_EQ(s2.latency_ms, 7);
  // 24 characters is the full `YYYY-MM-DDTHH:MM:SS.sssZ` form written by the store itself.
  EXPECT_EQ(s2.ts.size(), 24u);
  EXPECT_EQ(s2.ts.back(), 'Z');
}

TEST_F(HistoryTest, StatsOverTheLastSevenDays) {
  struct ProbeAt {
    const char* age;
    int reachable;
    const char* latency;  // SQL
  };
  struct Case {
    const char* name;
    std::vector<ProbeAt> probes;
    const char* want;
  };
  // 2 of the 3 in-window rows are reachable, giving 66.666…%, and (10 + 15) / 2 = 12.5 rounds to
  // 13. The -8 days row falls outside the seven days, so "probes" is 3.
  const std::vector<ProbeAt> two_of_three = {
      {"-1 hours", 1, "10"},
      {"-2 hours", 1, "15"},
      {"-3 hours", 0, "NULL"},
      {"-8 days", 1, "1000"}  // outside the window
  };
  auto and_one_more = two_of_three;
  // Uptime becomes (1 + 1 + 0 + 2) / 4 = 100%, while the average stays 13, so the 500 ms on the
  // reachable=2 row is not averaged.
  and_one_more.push_back({"-1 minutes", 2, "500"});
  const Case cases[] = {
      {"no probes",
       {},
       R"({"uptime_days":7,"uptime_pct":0.0,"avg_latency_ms":null,"probes":0,"switches_24h":0,"switches_7d":0,"switches_90d":0})"},
      {"only older probes",
       {{"-8 days", 1, "5"}},
       R"({"uptime_days":7,"uptime_pct":0.0,"avg_latency_ms":null,"probes":0,"switches_24h":0,"switches_7d":0,"switches_90d":0})"},
      {"two of three reachable; 12.5 rounds away from zero", two_of_three,
       R"({"uptime_days":7,"uptime_pct":66.66666666666667,"avg_latency_ms":13,"probes":3,"switches_24h":0,"switches_7d":0,"switches_90d":0})"},
      {"a hand-written reachable=2 counts 2 in the sum but stays out of the average", and_one_more,
       R"({"uptime_days":7,"uptime_pct":100.0,"avg_latency_ms":13,"probes":4,"switches_24h":0,"switches_7d":0,"switches_90d":0})"},
      {"unreachable or null latencies give no average",
       {{"-1 hours", 0, "40"}, {"-1 hours", 1, "NULL"}},
       R"({"uptime_days":7,"uptime_pct":50.0,"avg_latency_ms":null,"probes":2,"switches_24h":0,"switches_7d":0,"switches_90d":0})"},
      {"none reachable",
       {{"-1 hours", 0, "40"}, {"-2 hours", 0, "NULL"}},
       R"({"uptime_days":7,"uptime_pct":0.0,"avg_latency_ms":null,"probes":2,"switches_24h":0,"switches_7d":0,"switches_90d":0})"},
      {"a negative half rounds away from zero",
       {{"-1 hours", 1, "-10"}, {"-2 hours", 1, "-15"}},
       R"({"uptime_days":7,"uptime_pct":100.0,"avg_latency_ms":-13,"probes":2,"switches_24h":0,"switches_7d":0,"switches_90d":0})"},
      {"an average above the range saturates",
       {{"-1 hours", 1, "1e300"}},
       R"({"uptime_days":7,"uptime_pct":100.0,"avg_latency_ms":9223372036854775807,"probes":1,"switches_24h":0,"switches_7d":0,"switches_90d":0})"},
      {"an average below the range saturates",
       {{"-1 hours", 1, "-1e300"}},
       R"({"uptime_days":7,"uptime_pct":100.0,"avg_latency_ms":-9223372036854775808,"probes":1,"switches_24h":0,"switches_7d":0,"switches_90d":0})"},
  };
  for (const auto& c : cases) {
    // Each case reassigns the fixture's `db` to a new in-memory database, and `ts` and `probe_at`
    // then go through it too, so the cases share no rows.
    db = open_db(":memory:");
    AnswerCache fresh;  // a cache serves one database
    for (const auto& p : c.probes) probe_at(ts(p.age), p.reachable, p.latency);
    EXPECT_EQ(*stats_answer(db, fresh), c.want) << c.name;
  }
}

// Counts exclude "startup": 24h has only the -20 minutes row (1); 7d adds -2 days (2); 90d adds
// -30 and -89 days (4); -91 days is past every window.
TEST_F(HistoryTest, SwitchCountsLeaveStartRowsOut) {
  switch_at(ts("-10 minutes"), "startup");
  switch_at(ts("-20 minutes"), "manual");
  switch_at(ts("-2 days"), "gen204_unreachable");
  switch_at(ts("-30 days"), "manual");
  switch_at(ts("-89 days"), "manual");
  switch_at(ts("-91 days"), "manual");
  EXPECT_EQ(
      stats(),
      R"({"uptime_days":7,"uptime_pct":0.0,"avg_latency_ms":null,"probes":0,"switches_24h":1,"switches_7d":2,"switches_90d":4})");
  EXPECT_EQ(load_history(db, 1).switches.size(), 2u);  // the start row is listed
}

// Rows are inserted out of age order, so the expected 1, 2, 3 comes from the query's sort. The -2
// days row appears only once the window is widened to 3 days.
TEST_F(HistoryTest, HistoryIsNewestFirstWithinTheWindow) {
  probe_at(ts("-3 hours"), 1, "3");
  probe_at(ts("-1 hours"), 1, "1");
  probe_at(ts("-2 hours"), 1, "2");
  probe_at(ts("-2 days"), 1, "48");
  auto h = load_history(db, 1);
  ASSERT_EQ(h.probes.size(), 3u);
  EXPECT_EQ(h.probes[0].latency_ms, 1);
  EXPECT_EQ(h.probes[1].latency_ms, 2);
  EXPECT_EQ(h.probes[2].latency_ms, 3);
  EXPECT_EQ(load_history(db, 3).probes.size(), 4u);
}

// Inserts 6000 rows one second apart, all within one day, with latency equal to age in seconds.
// The cap keeps the 5000 newest, so latencies 1 through 5000 remain and 5001–6000 are dropped.
TEST_F(HistoryTest, HistoryHoldsAtMostFiveThousandRowsEach) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
      "INSERT INTO probe_log(ts, reachable, latency_ms) "
      "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now', '-' || i || ' seconds'), 1, i FROM n");
  auto h = load_history(db, 1);
  ASSERT_EQ(h.probes.size(), 5000u);
  EXPECT_EQ(h.probes.front().latency_ms, 1);
  EXPECT_EQ(h.probes.back().latency_ms, 5000);
}

TEST_F(HistoryTest, RowOfAnUnexpectedTypeFailsTheQuery) {
  // 'fast' is stored as text in the latency column; reading it must throw rather than skip or
  // convert the row.
  exec("INSERT INTO probe_log(reachable, latency_ms) VALUES (1, 'fast')");
  EXPECT_THROW(load_history(db, 1), SQLite::Exception);
}

// 3 old switches plus 5 old probes make the 8 deleted rows. The second call deletes nothing, and
// the -89 days and -1 days rows survive.
TEST_F(HistoryTest, PruneDeletesOnlyRowsOlderThanNinetyDays) {
  for (int i = 0; i < 3; ++i) switch_at(ts("-91 days"), "manual");
  for (int i = 0; i < 5; ++i) probe_at(ts("-100 days"), 1, "1");
  switch_at(ts("-89 days"), "manual");
  probe_at(ts("-1 days"), 1, "1");
  EXPECT_EQ(prune_history(db), 8u);
  EXPECT_EQ(prune_history(db), 0u);
  EXPECT_EQ(load_history(db, 90).switches.size(), 1u);
  EXPECT_EQ(load_history(db, 90).probes.size(), 1u);
}

// One row lies a second inside the 90-day edge and one a second outside. Only the inside row is
// counted, prune deletes only the outside row, and the count is unchanged afterwards, so both use
// the same cutoff.
TEST_F(HistoryTest, WindowEdgesAgreeBetweenCountsAndPrune) {
  switch_at(ts("-90 days", "+1 seconds"), "manual");
  switch_at(ts("-90 days", "-1 seconds"), "manual");
  const std::string one_in_90_days =
      R"({"uptime_days":7,"uptime_pct":0.0,"avg_latency_ms":null,"probes":0,"switches_24h":0,"switches_7d":0,"switches_90d":1})";
  EXPECT_EQ(stats(), one_in_90_days);
  EXPECT_EQ(prune_history(db), 1u);
  EXPECT_EQ(stats(), one_in_90_days);
}

// Halves go away from zero, out-of-range values clamp to the int64 limits, and NaN gives 0.
TEST_F(HistoryTest, RoundingHalvesAwayFromZeroAndSaturates) {
  EXPECT_EQ(round_saturating(12.5), 13);
  EXPECT_EQ(round_saturating(12.49), 12);
  EXPECT_EQ(round_saturating(-12.5), -13);
  EXPECT_EQ(round_saturating(1e300), INT64_MAX);
  EXPECT_EQ(round_saturating(-1e300), INT64_MIN);
  EXPECT_EQ(round_saturating(std::nan("")), 0);
}

}  // namespace
}  // namespace corvane
