#include "history.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace corvane {

namespace {
template <class T>
void bind_opt(SQLite::Statement& st, int i, const std::optional<T>& v) {
  if (v) {
    st.bind(i, *v);
  } else {
    st.bind(i);
  }
}

std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  if (!c.isText()) throw SQLite::Exception("invalid column type: expected text");
  return c.getString();
}

std::optional<std::int64_t> opt_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  if (!c.isInteger()) throw SQLite::Exception("invalid column type: expected integer");
  return c.getInt64();
}

std::int64_t req_int(const SQLite::Column& c) {
  if (!c.isInteger()) throw SQLite::Exception("invalid column type: expected integer");
  return c.getInt64();
}

std::string req_text(const SQLite::Column& c) {
  if (!c.isText()) throw SQLite::Exception("invalid column type: expected text");
  return c.getString();
}
}  // namespace

std::int64_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

void record_probe(const Db& db, bool reachable, std::optional<std::int64_t> latency_ms,
                  const std::optional<std::string>& selected_node) {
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

std::string since_days(SQLite::Database& conn, std::int64_t days) {
  SQLite::Statement st(conn, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now',?1)");
  st.bind(1, fmt::format("-{} days", days));
  st.executeStep();
  return req_text(st.getColumn(0));
}

std::int64_t count_switches_since(SQLite::Database& conn, std::int64_t days) {
  auto cutoff = since_days(conn, days);
  SQLite::Statement st(conn,
                       "SELECT COUNT(*) FROM switch_history\n"
                       "WHERE ts >= ?1 AND reason != 'startup'");
  st.bind(1, cutoff);
  st.executeStep();
  return req_int(st.getColumn(0));
}

Stats compute_stats(const Db& db) {
  auto lock = lock_db(db);
  auto& conn = lock.conn();
  auto cutoff = since_days(conn, STATS_WINDOW_DAYS);
  SQLite::Statement st(conn,
                       "SELECT COUNT(*),\n"
                       "COALESCE(SUM(reachable),0),\n"
                       "AVG(CASE WHEN reachable=1 THEN latency_ms END)\n"
                       "FROM probe_log WHERE ts >= ?1");
  st.bind(1, cutoff);
  st.executeStep();
  const std::int64_t count = req_int(st.getColumn(0));
  const auto sum_col = st.getColumn(1);
  const double sum = sum_col.getType() == SQLITE_FLOAT ? sum_col.getDouble()
                                                       : static_cast<double>(req_int(sum_col));
  const auto avg_col = st.getColumn(2);
  Stats s;
  if (!avg_col.isNull()) s.avg_latency_ms = round_saturating(avg_col.getDouble());
  s.switches_24h = count_switches_since(conn, 1);
  s.switches_7d = count_switches_since(conn, 7);
  s.switches_90d = count_switches_since(conn, 90);
  s.uptime_pct = count > 0 ? sum * 100.0 / static_cast<double>(count) : 0.0;
  s.probes = count;
  s.uptime_days = STATS_WINDOW_DAYS;
  return s;
}

History load_history(const Db& db, std::int64_t days) {
  History h;
  {
    auto lock = lock_db(db);
    auto cutoff = since_days(lock.conn(), days);
    SQLite::Statement st(lock.conn(),
                         "SELECT id, ts, from_node, to_node, reason, latency_ms\n"
                         "FROM switch_history\n"
                         "WHERE ts >= ?1\n"
                         "ORDER BY ts DESC\n"
                         "LIMIT 5000");
    st.bind(1, cutoff);
    while (st.executeStep()) {
      h.switches.push_back(SwitchRecord{req_int(st.getColumn(0)), req_text(st.getColumn(1)),
                                        opt_text(st.getColumn(2)), opt_text(st.getColumn(3)),
                                        req_text(st.getColumn(4)), opt_int(st.getColumn(5))});
    }
  }
  {
    auto lock = lock_db(db);
    auto cutoff = since_days(lock.conn(), days);
    SQLite::Statement st(lock.conn(),
                         "SELECT id, ts, reachable, latency_ms, selected_node\n"
                         "FROM probe_log\n"
                         "WHERE ts >= ?1\n"
                         "ORDER BY ts DESC\n"
                         "LIMIT 5000");
    st.bind(1, cutoff);
    while (st.executeStep()) {
      h.probes.push_back(ProbeRecord{req_int(st.getColumn(0)), req_text(st.getColumn(1)),
                                     req_int(st.getColumn(2)) != 0, opt_int(st.getColumn(3)),
                                     opt_text(st.getColumn(4))});
    }
  }
  return h;
}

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
