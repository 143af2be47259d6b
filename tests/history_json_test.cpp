// The statistics and history answers: byte for byte what the JSON library
// writes for the rows of the test's own plain queries, and never served stale
// from their cache.
#include "history_json.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/async.hpp"
#include "support/daemon.hpp"
#include "support/wait.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A database and the answers kept for it, as the daemon's state pairs them.
struct ServedDb {
  // Opens the database and starts with an empty answer cache beside it.
  explicit ServedDb(const std::string& path) : db(open_db(path)) {}
  Db db;
  AnswerCache answers;
  // Both answers go through the cache kept next to this database.
  JsonBody history(std::int64_t days) { return history_answer(db, answers, days); }
  JsonBody stats() { return stats_answer(db, answers); }
};

// The expectations: the test's own queries, written by the library's own
// writer with invalid UTF-8 replaced. They run under the Db lock, so an
// in-memory database can be read too.

json column_json(const SQLite::Column& c) {
  // NULL maps to JSON null and an integer to a number; anything else is read as a string.
  if (c.isNull()) return nullptr;
  if (c.isInteger()) return c.getInt64();
  return c.getString();
}

// Computes the window's start on SQLite's clock in the same format as stored `ts`, so a string
// comparison orders them; for example, days 7 binds "-7 days".
std::string cutoff(SQLite::Database& conn, std::int64_t days) {
  SQLite::Statement st(conn, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now',?1)");
  st.bind(1, "-" + std::to_string(days) + " days");
  st.executeStep();
  return st.getColumn(0).getString();
}

// Newest first; rows with equal times in the order of the time index read
// backwards, that is the later row first.
json rows_since(SQLite::Database& conn, const std::string& table,
                const std::vector<std::string>& columns, const std::string& since) {
  std::string list;
  // Joins the names with ", ", with no comma before the first.
  for (const auto& c : columns) list += (list.empty() ? "" : ", ") + c;
  // Same order and 5000-row cap the answers are expected to use.
  SQLite::Statement st(conn, "SELECT " + list + " FROM " + table +
                                 " WHERE ts >= ?1 ORDER BY ts DESC, id DESC LIMIT 5000");
  st.bind(1, since);
  json rows = json::array();
  while (st.executeStep()) {
    json row = json::object();
    for (int i = 0; i < static_cast<int>(columns.size()); ++i)
      row[columns[i]] = column_json(st.getColumn(i));
    // Turns the stored integer into a JSON boolean, true for any non-zero value.
    if (row.contains("reachable")) row["reachable"] = row["reachable"] != 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string plain_history(const Db& db, std::int64_t days) {
  // The lock is held over the cutoff and both lists, so they read one state.
  auto lock = lock_db(db);
  const std::string since = cutoff(lock.conn(), days);
  json probes = rows_since(lock.conn(), "probe_log",
                           {"id", "ts", "reachable", "latency_ms", "selected_node"}, since);
  json switches = rows_since(lock.conn(), "switch_history",
                             {"id", "ts", "from_node", "to_node", "reason", "latency_ms"}, since);
  // Compact output, non-ASCII left unescaped, and invalid UTF-8 replaced by U+FFFD.
  return json{{"probes", std::move(probes)}, {"switches", std::move(switches)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

// Ordered JSON keeps the keys in the order they are set here, so the text matches byte for byte.
std::string plain_stats(const Db& db) {
  auto lock = lock_db(db);
  auto& conn = lock.conn();
  const std::string week = cutoff(conn, 7);
  // TOTAL gives 0.0 rather than NULL for no rows, so the sum is always readable.
  SQLite::Statement probes(conn, "SELECT COUNT(*), TOTAL(reachable) FROM probe_log WHERE ts >= ?1");
  probes.bind(1, week);
  probes.executeStep();
  const std::int64_t count = probes.getColumn(0).getInt64();
  const double reachable = probes.getColumn(1).getDouble();
  SQLite::Statement avg(conn,
                        "SELECT AVG(latency_ms) FROM probe_log WHERE ts >= ?1 AND reachable = 1");
  avg.bind(1, week);
  avg.executeStep();
  // Startup switches are never counted.
  auto switches = [&](std::int64_t days) {
    SQLite::Statement st(conn,
                         "SELECT COUNT(*) FROM switch_history WHERE ts >= ?1 AND reason <> "
                         "'startup'");
    st.bind(1, cutoff(conn, days));
    st.executeStep();
    return st.getColumn(0).getInt64();
  };
  ordered_json o = ordered_json::object();
  o["uptime_days"] = 7;
  // For example, 4 probes whose reachable values sum to 3 give 75.0; no probes give 0.0.
  o["uptime_pct"] = count > 0 ? reachable * 100.0 / static_cast<double>(count) : 0.0;
  // Rounded to the nearest integer; null when no reachable probe has a latency.
  o["avg_latency_ms"] =
      avg.getColumn(0).isNull()
          ? ordered_json(nullptr)
          : ordered_json(static_cast<std::int64_t>(std::round(avg.getColumn(0).getDouble())));
  o["probes"] = count;
  o["switches_24h"] = switches(1);
  o["switches_7d"] = switches(7);
  o["switches_90d"] = switches(90);
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Equal bytes; a difference is shown around its first byte only.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // Shows up to 120 bytes starting 60 before the first difference; a difference at byte 100 shows
  // bytes 40 to 159.
  const std::size_t from = at < 60 ? 0 : at - 60;
  return ::testing::AssertionFailure()
         << "first difference at byte " << at << " of " << got.size() << "/" << want.size()
         << "\n got: " << got.substr(from, 120) << "\nwant: " << want.substr(from, 120);
}

// Runs raw SQL under the Db lock, as the daemon's writers do.
void exec(const Db& db, const std::string& sql) {
  auto lock = lock_db(db);
  lock.conn().exec(sql);
}

// Texts that need every kind of escape, other scripts and invalid UTF-8, as
// SQL expressions of TEXT values.
const char* const AWKWARD_TEXTS[] = {
    "'plain'",
    "'say \"hi\"'",
    "'back\\slash'",
    "'tab\tnew\nline' || char(1) || char(31) || char(127)",
    "'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80'",
    "CAST(X'ff' AS TEXT)",
    "CAST(X'41c3' AS TEXT)",
    "CAST(X'c0af42' AS TEXT)",
    "CAST(X'eda080' AS TEXT)",
    "CAST(X'f4908080' AS TEXT)",
    "CAST(X'61006200' AS TEXT)",
    "''",
    "NULL",
};

// Rows spread over 95 days, every tenth row carrying an awkward text.
void fill(const Db& db, int rows) {
  // Every tenth row cycles through the awkward texts; the rest use one of seven node names.
  const std::size_t n_texts = std::size(AWKWARD_TEXTS);
  std::string script = "BEGIN;";
  for (int i = 0; i < rows; ++i) {
    const std::string text =
        i % 10 == 0 ? AWKWARD_TEXTS[(i / 10) % n_texts] : "'node" + std::to_string(i % 7) + "'";
    // The reason gets 'manual' where the text would be NULL.
    const std::string required = text == "NULL" ? "'manual'" : text;
    // Row i is i*137 minutes old, so with 700 rows the oldest is 95,763 minutes back.
    const std::string at =
        "strftime('%Y-%m-%dT%H:%M:%fZ','now','-" + std::to_string(i * 137) + " minutes')";
    // A latency of NULL every ninth row, the int64 extremes at multiples of 31 and 37, otherwise i
    // mod 400. The order matters: row 279 is a multiple of both 9 and 31 and gets NULL.
    const std::string latency = i % 9 == 0    ? "NULL"
                                : i % 31 == 0 ? "-9223372036854775808"
                                : i % 37 == 0 ? "9223372036854775807"
                                              : std::to_string(i % 400);
    script += "INSERT INTO probe_log(ts, reachable, latency_ms, selected_node) VALUES (" + at +
              ", " + std::to_string(i % 3) + ", " + latency + ", " + text + ");";
    // Every third row also logs a switch. Its reason is the row's text when i is a multiple of 5,
    // else 'startup' when i is a multiple of 4, else 'gen204_unreachable'. to_node is NULL on odd
    // rows.
    if (i % 3 == 0) {
      const char* reason = i % 4 == 0 ? "'startup'" : "'gen204_unreachable'";
      script += "INSERT INTO switch_history(ts, from_node, to_node, reason, latency_ms) VALUES (" +
                at + ", " + text + ", " + (i % 2 ? "NULL" : "'b'") + ", " +
                (i % 5 == 0 ? required : reason) + ", " + latency + ");";
    }
  }
  // All inserts commit in one transaction. The next statement copies the times of ids divisible by
  // 50, so ties in ts must be broken by id.
  exec(db, script + "COMMIT;");
  // Rows with equal times.
  exec(db,
       "INSERT INTO probe_log(ts, reachable, latency_ms) SELECT ts, 1, 5 FROM probe_log WHERE id "
       "% 50 = 0");
}

// The answer is taken before the plain queries run: they take the Db lock,
// which makes a kept answer be read again.
void expect_history_is_plain(ServedDb& s, std::int64_t days, const std::string& what) {
  const auto got = s.history(days);
  // The second call must hand back the kept answer, not a fresh one.
  const auto kept = s.history(days);
  EXPECT_TRUE(kept == got) << what << " days=" << days;
  EXPECT_TRUE(same_bytes(*got, plain_history(s.db, days))) << what << " days=" << days;
}

void expect_stats_is_plain(ServedDb& s, const std::string& what) {
  const auto got = s.stats();
  EXPECT_TRUE(s.stats() == got) << what;
  EXPECT_EQ(*got, plain_stats(s.db)) << what;
}

void expect_plain_answers(ServedDb& s, const std::string& what) {
  // Window lengths from one day to the 90-day span.
  for (std::int64_t days : {1, 2, 7, 30, 89, 90}) expect_history_is_plain(s, days, what);
  expect_stats_is_plain(s, what);
}

// Rows counted and listed now, without the Db lock.
std::int64_t rows_in(const std::string& path, const std::string& table) {
  // A separate read-only connection that bypasses the Db lock and sees what another process
  // committed.
  SQLite::Database conn(path, SQLite::OPEN_READONLY);
  SQLite::Statement st(conn, "SELECT COUNT(*) FROM " + table);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

// Waits on SQLite's own clock, on a connection of its own, until `ts` is
// older than `days` days.
void wait_until_older(const std::string& ts, int days) {
  // An in-memory connection used only for its clock.
  SQLite::Database clock(":memory:");
  SQLite::Statement st(clock, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now',?1) > ?2");
  const auto older = [&] {
    st.bind(1, "-" + std::to_string(days) + " days");
    st.bind(2, ts);
    st.executeStep();
    const bool is_older = st.getColumn(0).getInt() != 0;
    // Reset so the same statement can run again on the next poll.
    st.reset();
    return is_older;
  };
  // Polls every 20 ms, for up to 10 seconds.
  ASSERT_TRUE(test::wait_until(older, std::chrono::seconds(10), std::chrono::milliseconds(20)))
      << ts;
}

TEST(HistoryJson, AreTheLibraryBytesOfThePlainQueries) {
  test::TempDir dir;
  ServedDb file(dir.file("h.db"));
  ServedDb memory(":memory:");
  // Each database is checked empty, then again after 700 rows.
  for (ServedDb* s : {&file, &memory}) {
    const std::string what = s == &file ? "file" : "memory";
    expect_plain_answers(*s, what + " empty");
    fill(s->db, 700);
    expect_plain_answers(*s, what);
  }
  // Beyond the 5000-row limit of each list.
  exec(file.db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
       "INSERT INTO switch_history(ts, reason, latency_ms) "
       "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now', '-' || (i * 60) || ' seconds'), 'manual', i "
       "FROM n");
  // 6000 switch rows, one a minute apart, exceed the 5000-row cap. Probes copied from even ids
  // push that list past it as well.
  exec(file.db,
       "INSERT INTO probe_log(ts, reachable) SELECT ts, 1 FROM switch_history WHERE id % 2 = 0");
  expect_plain_answers(file, "many rows");
  EXPECT_NE(file.history(90)->find("\\u0001"), std::string::npos);
  EXPECT_NE(file.history(90)->find("\xef\xbf\xbd"), std::string::npos);
}

// A value stored with the wrong type fails the whole answer with SQLite's type error.
TEST(HistoryJson, ARowOfAnUnexpectedTypeFailsTheWholeAnswer) {
  const struct {
    const char* row;
    const char* error;
  } cases[] = {
      {"INSERT INTO probe_log(reachable, latency_ms) VALUES (1, 'fast')", "integer"},
      {"INSERT INTO probe_log(reachable, selected_node) VALUES (1, X'6e')", "text"},
      {"INSERT INTO probe_log(reachable) VALUES ('yes')", "integer"},
      {"INSERT INTO probe_log(ts, reachable) VALUES (X'00', 1)", "text"},
      {"INSERT INTO switch_history(reason) VALUES (X'00')", "text"},
      {"INSERT INTO switch_history(reason, to_node) VALUES ('manual', X'6e')", "text"},
      {"INSERT INTO switch_history(reason, latency_ms) VALUES ('manual', 1.5)", "integer"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ServedDb s(dir.file("h.db"));
    // One good probe, whose answer is compared again once the bad row is gone.
    record_probe(s.db, true, 1, std::string("n"));
    const auto before = *s.history(1);
    exec(s.db, c.row);
    // Asked twice, so a failure must not be kept and served as an answer.
    for (int twice = 0; twice < 2; ++twice) {
      try {
        s.history(1);
        ADD_FAILURE() << c.row;
      } catch (const SQLite::Exception& e) {
        EXPECT_EQ(std::string(e.what()), std::string("invalid column type: expected ") + c.error)
            << c.row;
      }
    }
    // Deletes everything but the first probe, which restores the earlier state.
    exec(s.db, "DELETE FROM probe_log WHERE id > 1; DELETE FROM switch_history");
    EXPECT_TRUE(same_bytes(*s.history(1), before)) << c.row;
  }
}

// Every kind of write must make the next answer differ: the record functions, raw SQL, pruning,
// and another connection.
TEST(HistoryJson, AKeptAnswerChangesWithEveryWrite) {
  test::TempDir dir;
  ServedDb file(dir.file("h.db"));
  ServedDb memory(":memory:");
  for (ServedDb* s : {&file, &memory}) {
    const Db& db = s->db;
    fill(db, 50);
    auto history = s->history(90);
    auto stats = s->stats();
    EXPECT_TRUE(s->history(90) == history) << "kept while nothing changes";
    EXPECT_TRUE(s->stats() == stats);

    record_probe(db, true, 3, std::string("x"));
    // Content is compared here, not only whether the same answer came back.
    EXPECT_FALSE(*s->history(90) == *history);
    EXPECT_NE(*s->stats(), *stats);
    record_switch(db, std::nullopt, std::string("y"), "manual", std::nullopt);
    // Through the Db lock by hand, as any writer may.
    exec(db, "UPDATE probe_log SET latency_ms = 77 WHERE id = 1");
    expect_history_is_plain(*s, 90, "by hand");
    expect_stats_is_plain(*s, "by hand");
    prune_history(db);
    expect_history_is_plain(*s, 90, "pruned");
    expect_stats_is_plain(*s, "pruned");
  }

  // Another connection to the same file.
  auto history = file.history(7);
  auto stats = file.stats();
  {
    // The connection closes at the end of the block, after both inserts.
    SQLite::Database other(dir.file("h.db"), SQLite::OPEN_READWRITE);
    other.exec("INSERT INTO probe_log(reachable, latency_ms) VALUES (1, 4242)");
    other.exec("INSERT INTO switch_history(reason) VALUES ('manual')");
  }
  EXPECT_FALSE(*file.history(7) == *history);
  EXPECT_NE(file.history(7)->find("\"latency_ms\":4242,"), std::string::npos);
  EXPECT_NE(*file.stats(), *stats);
  expect_stats_is_plain(file, "another connection");
}

TEST(HistoryJson, AKeptAnswerChangesWhenAnotherProcessWrites) {
  test::TempDir dir;
  const auto path = dir.file("h.db");
  // Settings the daemon reads at start; the fake ssh below always refuses, so the probe fails.
  test::seed_loopback_settings(path);
  ServedDb s(path);
  const auto before = *s.history(1);
  const auto stats_before = *s.stats();
  const std::string path_env = test::fake_program_on_path(
      dir.path().string(), "ssh", "echo 'Connection refused' >&2\nexit 255\n");
  // The daemon writes its start row and its first probe row.
  test::DaemonProcess daemon(dir.path().string(), {},
                             {{"CORVANE_DB", path},
                              {"CORVANE_LISTEN", "127.0.0.1:0"},
                              {"PATH", path_env},
                              {"NO_COLOR", "1"}});
  // The daemon has probed once, and its rows are visible to a separate connection before it is
  // stopped.
  ASSERT_TRUE(daemon.wait_for_output("gen_204 unreachable")) << daemon.out() << daemon.err();
  EXPECT_TRUE(test::wait_until([&] { return rows_in(path, "probe_log") > 0; }));
  daemon.signal(SIGTERM);
  // SIGTERM must end the daemon with exit status 0.
  EXPECT_EQ(daemon.wait(), 0);

  const auto after = *s.history(1);
  EXPECT_NE(*s.stats(), stats_before);
  EXPECT_FALSE(after == before);
  // The daemon's start row is among the switches.
  EXPECT_NE(after.find("\"reason\":\"startup\""), std::string::npos);
  expect_history_is_plain(s, 1, "another process");
  expect_stats_is_plain(s, "another process");
}

TEST(HistoryJson, AKeptAnswerChangesWhenARowLeavesItsWindow) {
  test::TempDir dir;
  ServedDb s(dir.file("h.db"));
  const Db& db = s.db;
  // One probe and one switch at the current time, which stay inside every window.
  record_probe(db, true, 10, std::string("a"));
  record_switch(db, std::string("a"), std::string("b"), "manual", std::nullopt);
  // Rows that leave the one-day and the seven-day windows within half a second.
  std::string leaving[2];
  {
    auto lock = lock_db(db);
    // Times 0.4 s inside the one-day and seven-day edges, taken from SQLite's clock.
    SQLite::Statement st(lock.conn(),
                         "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now','-1 days','+0.4 seconds'), "
                         "strftime('%Y-%m-%dT%H:%M:%fZ','now','-7 days','+0.4 seconds')");
    st.executeStep();
    leaving[0] = st.getColumn(0).getString();
    leaving[1] = st.getColumn(1).getString();
  }
  exec(db, "INSERT INTO probe_log(ts, reachable, latency_ms) VALUES ('" + leaving[0] +
               "', 1, 111), ('" + leaving[1] + "', 1, 777)");
  exec(db, "INSERT INTO switch_history(ts, reason) VALUES ('" + leaving[0] + "', 'manual'), ('" +
               leaving[1] + "', 'manual')");
  const std::string leaving_probe = "\"latency_ms\":111,";
  const auto day = *s.history(1);
  const auto stats = *s.stats();
  EXPECT_NE(day.find(leaving_probe), std::string::npos) << day;
  // Before the edges: 3 probes this week, and switches 2 in 24 h and 3 in 7 days.
  EXPECT_NE(stats.find("\"probes\":3,\"switches_24h\":2,\"switches_7d\":3,"), std::string::npos)
      << stats;

  // Nothing is written meanwhile, and the Db lock is not taken.
  wait_until_older(leaving[0], 1);
  wait_until_older(leaving[1], 7);
  const auto day_after = *s.history(1);
  const auto stats_after = *s.stats();
  EXPECT_EQ(day_after.find(leaving_probe), std::string::npos) << day_after;
  // After both edges: the week drops to 2 probes and each switch count drops by one, with no write
  // in between, so a kept answer must also expire with time.
  EXPECT_NE(stats_after.find("\"probes\":2,\"switches_24h\":1,\"switches_7d\":2,"),
            std::string::npos)
      << stats_after;
  expect_history_is_plain(s, 1, "after the edge");
  expect_stats_is_plain(s, "after the edge");
}

// Sixteen threads ask at once and must all get the same kept answer; days 0 stands for the stats
// answer in this loop.
TEST(HistoryJson, ConcurrentRequestsShareOneRead) {
  test::TempDir dir;
  ServedDb s(dir.file("h.db"));
  fill(s.db, 2000);
  for (std::int64_t days : {90, 0}) {
    std::vector<JsonBody> bodies(16);
    std::vector<std::thread> threads;
    for (auto& b : bodies)
      threads.emplace_back([&, days] { b = days == 0 ? s.stats() : s.history(days); });
    for (auto& t : threads) t.join();
    for (const auto& b : bodies) EXPECT_TRUE(b == bodies.front()) << days;
  }
  // After the concurrent reads, the answer still matches the plain queries.
  expect_history_is_plain(s, 90, "after");
}

}  // namespace
}  // namespace corvane
