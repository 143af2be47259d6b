/*
 * Writes probe and switch rows, reads them back as statistics and history, and prunes them, with
 * every cutoff computed by SQLite's own clock as UTC text and compared against the ts column. The
 * reads run on statements that DbRead hands out; each is stepped and then reset before its next
 * use, and each read records the windows it counted, with their cutoffs and oldest counted rows.
 * Column readers check each value's storage type before taking it, so a row of an unexpected type
 * throws rather than giving a wrong value. Writers and pruning hold the database lock from lock_db
 * while they run.
 */
#include "history.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>

namespace corvane {

namespace {

// The current time shifted by the modifier bound to ?1 (for example "-7 days"), formatted to
// milliseconds as UTC text for comparison against ts.
constexpr const char* SINCE_SQL = "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now',?1)";
// All three cutoffs come from one statement step, so they share one 'now' and the 1-, 7- and
// 90-day windows line up.
constexpr const char* STATS_CUTOFFS_SQL =
    "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now','-1 days'),"
    "strftime('%Y-%m-%dT%H:%M:%fZ','now','-7 days'),"
    "strftime('%Y-%m-%dT%H:%M:%fZ','now','-90 days')";
// Must stay in the column order of STATS_CUTOFFS_SQL: read_stats maps indexes 0, 1, 2 to the
// 24-hour, 7-day and 90-day switch counts.
constexpr std::int64_t STATS_CUTOFF_DAYS[] = {1, 7, 90};
// SUM(reachable) counts reachable probes (0 rather than NULL on an empty window); the average
// covers only reachable probes and is NULL when there are none.
constexpr const char* STATS_SQL =
    "SELECT COUNT(*),\n"
    "COALESCE(SUM(reachable),0),\n"
    "AVG(CASE WHEN reachable=1 THEN latency_ms END)\n"
    "FROM probe_log WHERE ts >= ?1";
// Startup entries are not counted as switches.
constexpr const char* COUNT_SWITCHES_SQL =
    "SELECT COUNT(*) FROM switch_history\n"
    "WHERE ts >= ?1 AND reason != 'startup'";
// Newest first, so the last row read is the oldest; read_rows takes that row's ts as the window's
// edge. The limit equals HISTORY_LIMIT.
constexpr const char* SWITCHES_SQL =
    "SELECT id, ts, from_node, to_node, reason, latency_ms\n"
    "FROM switch_history\n"
    "WHERE ts >= ?1\n"
    "ORDER BY ts DESC\n"
    "LIMIT 5000";
constexpr const char* PROBES_SQL =
    "SELECT id, ts, reachable, latency_ms, selected_node\n"
    "FROM probe_log\n"
    "WHERE ts >= ?1\n"
    "ORDER BY ts DESC\n"
    "LIMIT 5000";
// The oldest row still counted in a window: what the window counts stays the
// same until the cutoff passes it.
constexpr const char* PROBE_EDGE_SQL = "SELECT MIN(ts) FROM probe_log WHERE ts >= ?1";
// Same filter as COUNT_SWITCHES_SQL, so the edge belongs to the rows that were counted.
constexpr const char* SWITCH_EDGE_SQL =
    "SELECT MIN(ts) FROM switch_history WHERE ts >= ?1 AND reason != 'startup'";

// An empty optional binds NULL.
template <class T>
void bind_opt(SQLite::Statement& st, int i, const std::optional<T>& v) {
  if (v) {
    st.bind(i, *v);
  } else {
    st.bind(i);
  }
}

// ---- Columns, checked for their type as they are read.

[[noreturn]] void wrong_type(int type) {
  // Only text and integer are ever wanted, so the message names one of the two.
  throw SQLite::Exception(std::string("invalid column type: expected ") +
                          (type == SQLITE_TEXT ? "text" : "integer"));
}

// A NULL fails here too; present() is the variant that allows it.
void need(sqlite3_stmt* st, int col, int type) {
  if (sqlite3_column_type(st, col) != type) wrong_type(type);
}

// NULL or the wanted type.
bool present(sqlite3_stmt* st, int col, int type) {
  const int t = sqlite3_column_type(st, col);
  if (t == SQLITE_NULL) return false;
  if (t != type) wrong_type(type);
  return true;
}

// The text is fetched before its byte count, and the view is valid only until the statement is
// stepped again or reset.
std::string_view text_of(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))};
}

std::int64_t int_at(sqlite3_stmt* st, int col) {
  need(st, col, SQLITE_INTEGER);
  return sqlite3_column_int64(st, col);
}

std::string_view text_at(sqlite3_stmt* st, int col) {
  need(st, col, SQLITE_TEXT);
  return text_of(st, col);
}

std::optional<std::int64_t> opt_int_at(sqlite3_stmt* st, int col) {
  if (!present(st, col, SQLITE_INTEGER)) return std::nullopt;
  return sqlite3_column_int64(st, col);
}

std::optional<std::string_view> opt_text_at(sqlite3_stmt* st, int col) {
  if (!present(st, col, SQLITE_TEXT)) return std::nullopt;
  return text_of(st, col);
}

// A braced list runs left to right: the columns are checked in their order.
SwitchRow switch_row(sqlite3_stmt* s) {
  return {int_at(s, 0),      text_at(s, 1), opt_text_at(s, 2),
          opt_text_at(s, 3), text_at(s, 4), opt_int_at(s, 5)};
}

ProbeRow probe_row(sqlite3_stmt* s) {
  // Any nonzero integer counts as reachable.
  return {int_at(s, 0), text_at(s, 1), int_at(s, 2) != 0, opt_int_at(s, 3), opt_text_at(s, 4)};
}

// ---- Queries.

std::string since_days(DbRead& r, std::int64_t days) {
  // For days = 7 this binds "-7 days"; the statement is reset afterwards so the next call can bind
  // again.
  auto& st = r.statement(SINCE_SQL);
  st.bind_text(1, "-" + std::to_string(days) + " days");
  st.step();
  // Copied before the reset ends the column's bytes.
  std::string cutoff(text_at(st.get(), 0));
  st.reset();
  return cutoff;
}

std::int64_t count_switches_since(DbRead& r, const std::string& cutoff) {
  auto& st = r.statement(COUNT_SWITCHES_SQL);
  st.bind_text(1, cutoff);
  st.step();
  const std::int64_t n = int_at(st.get(), 0);
  st.reset();
  return n;
}

// The text of a MIN(ts) row, or nothing when no text row leaves the window
// (none there, or only values that sort above every text).
std::optional<std::string> edge(DbRead& r, const char* sql, const std::string& cutoff) {
  auto& st = r.statement(sql);
  st.bind_text(1, cutoff);
  st.step();
  std::optional<std::string> e;
  if (sqlite3_column_type(st.get(), 0) == SQLITE_TEXT) e.emplace(text_of(st.get(), 0));
  st.reset();
  return e;
}

// Runs `sql` from `cutoff` and hands each row to `take`; the edge is the last
// (oldest) row's time, column 1 of both lists.
template <class Take>
Window read_rows(DbRead& r, const char* sql, std::int64_t days, const std::string& cutoff,
                 Take take) {
  // The edge stays empty unless at least one row is read.
  Window w{days, cutoff, std::nullopt};
  auto& st = r.statement(sql);
  st.bind_text(1, w.cutoff);
  std::string last_ts;  // copied: a column's bytes live until the next step
  bool any = false;
  while (st.step()) {
    take(st.get());
    // Column 1 is ts in both SWITCHES_SQL and PROBES_SQL; its type was already checked by the row
    // builder inside take.
    last_ts.assign(text_of(st.get(), 1));
    any = true;
  }
  // When the limit cuts the list, this is the oldest row returned, not the oldest row in the
  // window.
  if (any) w.edge = std::move(last_ts);
  return w;
}

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

// Examples: 2.5 gives 3, -2.5 gives -3, 1e30 gives the int64 maximum.
std::int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  // 2^63 is exactly representable as a double; any r at or above it would overflow the cast. -2^63
  // itself casts exactly, hence the strict comparison below.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

void record_probe(const Db& db, bool reachable, std::optional<std::int64_t> latency_ms,
                  const std::optional<std::string>& selected_node) {
  // The lock is held until the insert has run.
  auto lock = lock_db(db);
  SQLite::Statement st(lock.conn(),
                       "INSERT INTO probe_log(reachable, latency_ms, selected_node)\n"
                       "VALUES (?1, ?2, ?3)");
  st.bind(1, reachable ? 1 : 0);
  bind_opt(st, 2, latency_ms);
  bind_opt(st, 3, selected_node);
  st.exec();
}

void record_switch(const Db& db, const std::optional<std::string>& from_node,
                   const std::optional<std::string>& to_node, const std::string& reason,
                   std::optional<std::int64_t> latency_ms) {
  auto lock = lock_db(db);
  SQLite::Statement st(lock.conn(),
                       "INSERT INTO switch_history(from_node, to_node, reason, latency_ms)\n"
                       "VALUES (?1, ?2, ?3, ?4)");
  bind_opt(st, 1, from_node);
  bind_opt(st, 2, to_node);
  st.bind(3, reason);
  bind_opt(st, 4, latency_ms);
  st.exec();
}

// Only the first n entries are searched.
const std::string* Cutoffs::find(std::int64_t days) const {
  for (std::size_t i = 0; i < n; ++i)
    if (of[i].first == days) return &of[i].second;
  return nullptr;
}

Cutoffs stats_cutoffs(DbRead& r) {
  Cutoffs c;
  auto& st = r.statement(STATS_CUTOFFS_SQL);
  st.step();
  // A non-text cutoff throws the type error.
  for (int i = 0; i < 3; ++i) c.of[i] = {STATS_CUTOFF_DAYS[i], std::string(text_at(st.get(), i))};
  c.n = 3;
  st.reset();
  return c;
}

Cutoffs history_cutoffs(DbRead& r, std::int64_t days) {
  Cutoffs c;
  c.of[0] = {days, since_days(r, days)};
  c.n = 1;
  return c;
}

Stats read_stats(DbRead& r, std::vector<Window>& windows) {
  const Cutoffs cutoffs = stats_cutoffs(r);
  // Dereferenced without a check: this relies on STATS_WINDOW_DAYS being one of STATS_CUTOFF_DAYS.
  const std::string& cutoff = *cutoffs.find(STATS_WINDOW_DAYS);
  auto& st = r.statement(STATS_SQL);
  st.bind_text(1, cutoff);
  st.step();
  sqlite3_stmt* s = st.get();
  const std::int64_t count = int_at(s, 0);
  // SUM yields an integer unless some stored reachable value is real, so both storage types are
  // accepted.
  const double sum = sqlite3_column_type(s, 1) == SQLITE_FLOAT ? sqlite3_column_double(s, 1)
                                                               : static_cast<double>(int_at(s, 1));
  Stats out;
  // NULL when no reachable probe had a latency; avg_latency_ms then stays empty.
  if (sqlite3_column_type(s, 2) != SQLITE_NULL)
    out.avg_latency_ms = round_saturating(sqlite3_column_double(s, 2));
  // Reset before the switch counts run other statements on r.
  st.reset();

  std::int64_t* counts[] = {&out.switches_24h, &out.switches_7d, &out.switches_90d};
  for (int i = 0; i < 3; ++i) *counts[i] = count_switches_since(r, cutoffs.of[i].second);
  // For example, 3 reachable probes out of 4 give 75.0; no probes give 0 rather than a division by
  // zero.
  out.uptime_pct = count > 0 ? sum * 100.0 / static_cast<double>(count) : 0.0;
  out.probes = count;
  out.uptime_days = STATS_WINDOW_DAYS;

  // Four windows: the 7-day probe window, then one switch window for each of the three cutoffs.
  windows.push_back({STATS_WINDOW_DAYS, cutoff, edge(r, PROBE_EDGE_SQL, cutoff)});
  for (const auto& [days, c] : cutoffs.of)
    windows.push_back({days, c, edge(r, SWITCH_EDGE_SQL, c)});
  return out;
}

void read_history(DbRead& r, std::int64_t days,
                  const std::function<void(const SwitchRow&)>& on_switch,
                  const std::function<void(const ProbeRow&)>& on_probe,
                  std::vector<Window>& windows) {
  // One cutoff for both lists, as if the two reads ran at the same moment.
  const std::string cutoff = since_days(r, days);
  // Switches before probes, matching the order the header promises the sinks.
  windows.push_back(
      read_rows(r, SWITCHES_SQL, days, cutoff, [&](sqlite3_stmt* s) { on_switch(switch_row(s)); }));
  windows.push_back(
      read_rows(r, PROBES_SQL, days, cutoff, [&](sqlite3_stmt* s) { on_probe(probe_row(s)); }));
}

History load_history(const Db& db, std::int64_t days) {
  History h;
  std::vector<Window> windows;
  DbRead r(db);
  // Both lists are read inside one transaction, so they come from one snapshot.
  ReadTxn txn(r);
  read_history(
      r, days,
      [&](const SwitchRow& s) {
        // Copied now: the row's views last only until the next step.
        h.switches.push_back({s.id, std::string(s.ts), owned(s.from_node), owned(s.to_node),
                              std::string(s.reason), s.latency_ms});
      },
      [&](const ProbeRow& p) {
        h.probes.push_back(
            {p.id, std::string(p.ts), p.reachable, p.latency_ms, owned(p.selected_node)});
      },
      windows);
  txn.commit();
  return h;
}

// Each DELETE evaluates its own 'now'; the result is the sum of the row counts the two deletes
// report.
std::uint64_t prune_history(const Db& db) {
  auto lock = lock_db(db);
  auto& conn = lock.conn();
  std::uint64_t n = 0;
  n += static_cast<std::uint64_t>(conn.exec(
      "DELETE FROM switch_history WHERE ts < strftime('%Y-%m-%dT%H:%M:%fZ','now','-90 days')"));
  n += static_cast<std::uint64_t>(conn.exec(
      "DELETE FROM probe_log WHERE ts < strftime('%Y-%m-%dT%H:%M:%fZ','now','-90 days')"));
  return n;
}

}  // namespace corvane
