#include "history_json.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane {

namespace {

constexpr const char* SINCE_SQL = "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now',?1)";
constexpr const char* STATS_SQL =
    "SELECT COUNT(*),\n"
    "COALESCE(SUM(reachable),0),\n"
    "AVG(CASE WHEN reachable=1 THEN latency_ms END)\n"
    "FROM probe_log WHERE ts >= ?1";
constexpr const char* COUNT_SWITCHES_SQL =
    "SELECT COUNT(*) FROM switch_history\n"
    "WHERE ts >= ?1 AND reason != 'startup'";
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
// The oldest row still counted in a window: the window's answer stays the
// same until the cutoff passes it.
constexpr const char* PROBE_EDGE_SQL = "SELECT MIN(ts) FROM probe_log WHERE ts >= ?1";
constexpr const char* SWITCH_EDGE_SQL =
    "SELECT MIN(ts) FROM switch_history WHERE ts >= ?1 AND reason != 'startup'";
constexpr const char* STATS_CUTOFFS_SQL =
    "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now','-1 days'),"
    "strftime('%Y-%m-%dT%H:%M:%fZ','now','-7 days'),"
    "strftime('%Y-%m-%dT%H:%M:%fZ','now','-90 days')";
constexpr const char* DATA_VERSION_SQL = "PRAGMA data_version";

constexpr std::size_t HISTORY_SLOTS = 3;
constexpr std::int64_t STATS_KEY = 0;  // history keys are the days, 1..90

[[noreturn]] void wrong_type(const char* expected) {
  throw SQLite::Exception(std::string("invalid column type: expected ") + expected);
}

void need(sqlite3_stmt* st, int col, int type) {
  if (sqlite3_column_type(st, col) != type) wrong_type(type == SQLITE_TEXT ? "text" : "integer");
}

// NULL or the wanted type.
bool present(sqlite3_stmt* st, int col, int type) {
  const int t = sqlite3_column_type(st, col);
  if (t == SQLITE_NULL) return false;
  if (t != type) wrong_type(type == SQLITE_TEXT ? "text" : "integer");
  return true;
}

std::string_view text_of(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))};
}

std::string since(DbRead& r, std::int64_t days) {
  auto& st = r.statement(SINCE_SQL);
  st.bind_text(1, "-" + std::to_string(days) + " days");
  st.step();
  need(st.get(), 0, SQLITE_TEXT);
  std::string cutoff(text_of(st.get(), 0));
  st.reset();
  return cutoff;
}

std::int64_t single_int(KeptStatement& st) {
  st.step();
  need(st.get(), 0, SQLITE_INTEGER);
  const std::int64_t v = sqlite3_column_int64(st.get(), 0);
  st.reset();
  return v;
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

// One read transaction: every statement sees the same snapshot, as if no
// write landed between them.
class ReadTxn {
 public:
  explicit ReadTxn(DbRead& r) : r_(r) {
    r_.statement("BEGIN").step();
    open_ = true;
  }
  ~ReadTxn() {
    if (!open_) return;
    r_.reset_statements();
    try {
      r_.statement("ROLLBACK").step();
    } catch (const std::exception&) {
      // Nothing was written; the connection ends its transaction anyway.
    }
  }
  void commit() {
    r_.reset_statements();
    r_.statement("COMMIT").step();
    open_ = false;
  }

 private:
  DbRead& r_;
  bool open_ = false;
};

// ---- JSON, byte for byte what nlohmann::json::dump(-1, ' ', false,
// error_handler_t::replace) writes.

void put_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

void put_text(std::string& out, std::string_view t) {
  for (unsigned char c : t) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      // Escapes, other scripts and invalid UTF-8: the library's own writer.
      out += nlohmann::json(std::string(t))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += t;
  out += '"';
}

void put_opt_int(std::string& out, sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) {
    out += "null";
  } else {
    put_int(out, sqlite3_column_int64(st, col));
  }
}

void put_opt_text(std::string& out, sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) {
    out += "null";
  } else {
    put_text(out, text_of(st, col));
  }
}

struct Window {
  std::int64_t days;
  std::string cutoff;               // the cutoff the rows were read with
  std::optional<std::string> edge;  // the oldest row that counts
};

struct Version {
  std::uint64_t lock_releases = 0;
  std::int64_t data_version = 0;
  const void* source = nullptr;  // the connection data_version was read on
  bool operator==(const Version&) const = default;
};

struct Built {
  JsonBody body;
  Version version;
  std::vector<Window> windows;
  std::uint64_t read_after = 0;  // the last request that came before its read began
};

// Numbers requests in the order they come, per database.
using Arrivals = std::atomic<std::uint64_t>;

// What the database looks like now: its version and the current cutoff of
// each window that an answer depends on.
struct Now {
  Version version;
  std::array<std::pair<std::int64_t, std::string>, 3> cutoffs;
  std::size_t n = 0;

  const std::string* cutoff(std::int64_t days) const {
    for (std::size_t i = 0; i < n; ++i)
      if (cutoffs[i].first == days) return &cutoffs[i].second;
    return nullptr;
  }
};

Now look(const Db& db, std::int64_t history_days) {
  Now now;
  DbRead w(db, DbRead::Watch);
  // Read under the watch: for an in-memory database this is the Db lock,
  // which every writer holds until its count is bumped.
  now.version.lock_releases = db->lock_releases();
  auto& dv = w.statement(DATA_VERSION_SQL);
  dv.step();
  now.version.data_version = sqlite3_column_int64(dv.get(), 0);
  now.version.source = &w.conn();
  if (history_days == STATS_KEY) {
    auto& st = w.statement(STATS_CUTOFFS_SQL);
    st.step();
    const std::int64_t days[] = {1, 7, 90};
    for (int i = 0; i < 3; ++i) now.cutoffs[i] = {days[i], std::string(text_of(st.get(), i))};
    now.n = 3;
  } else {
    now.cutoffs[0] = {history_days, since(w, history_days)};
    now.n = 1;
  }
  return now;
}

bool still_exact(const Built& b, const Now& now) {
  if (!(b.version == now.version)) return false;
  for (const auto& w : b.windows) {
    const std::string* c = now.cutoff(w.days);
    // A clock set back would let old rows in again; a cutoff past the edge
    // lets the oldest counted row out.
    if (c == nullptr || *c < w.cutoff || (w.edge && *w.edge < *c)) return false;
  }
  return true;
}

// compute_stats on one snapshot, its four cutoffs taken at one moment.
Stats read_stats(DbRead& r, std::vector<Window>& windows) {
  const std::int64_t days[] = {1, 7, 90};
  std::string switch_cutoffs[3];
  {
    auto& st = r.statement(STATS_CUTOFFS_SQL);
    st.step();
    for (int i = 0; i < 3; ++i) {
      need(st.get(), i, SQLITE_TEXT);
      switch_cutoffs[i] = text_of(st.get(), i);
    }
    st.reset();
  }
  const std::string& cutoff = switch_cutoffs[1];  // the seven-day window
  auto& st = r.statement(STATS_SQL);
  st.bind_text(1, cutoff);
  st.step();
  sqlite3_stmt* s = st.get();
  need(s, 0, SQLITE_INTEGER);
  const std::int64_t count = sqlite3_column_int64(s, 0);
  double sum = 0;
  if (sqlite3_column_type(s, 1) == SQLITE_FLOAT) {
    sum = sqlite3_column_double(s, 1);
  } else {
    need(s, 1, SQLITE_INTEGER);
    sum = static_cast<double>(sqlite3_column_int64(s, 1));
  }
  Stats out;
  if (sqlite3_column_type(s, 2) != SQLITE_NULL)
    out.avg_latency_ms = round_saturating(sqlite3_column_double(s, 2));
  st.reset();

  std::int64_t* counts[] = {&out.switches_24h, &out.switches_7d, &out.switches_90d};
  for (int i = 0; i < 3; ++i) {
    auto& c = r.statement(COUNT_SWITCHES_SQL);
    c.bind_text(1, switch_cutoffs[i]);
    *counts[i] = single_int(c);
  }
  out.uptime_pct = count > 0 ? sum * 100.0 / static_cast<double>(count) : 0.0;
  out.probes = count;
  out.uptime_days = STATS_WINDOW_DAYS;

  windows.push_back({STATS_WINDOW_DAYS, cutoff, edge(r, PROBE_EDGE_SQL, cutoff)});
  for (int i = 0; i < 3; ++i)
    windows.push_back({days[i], switch_cutoffs[i], edge(r, SWITCH_EDGE_SQL, switch_cutoffs[i])});
  return out;
}

// Runs `sql` from `cutoff` and writes each row with `put_row`; the edge is
// the last (oldest) row's time.
template <class PutRow>
Window read_rows(DbRead& r, const char* sql, std::int64_t days, const std::string& cutoff,
                 std::string& out, PutRow put_row) {
  Window w{days, cutoff, std::nullopt};
  auto& st = r.statement(sql);
  st.bind_text(1, w.cutoff);
  sqlite3_stmt* s = st.get();
  bool first = true;
  std::string last_ts;  // copied: a column's bytes live until the next step
  while (st.step()) {
    if (!first) out += ',';
    first = false;
    put_row(s);
    last_ts.assign(text_of(s, 1));
  }
  if (!first) w.edge = std::move(last_ts);
  return w;
}

void put_switch(std::string& out, sqlite3_stmt* s) {
  // Checked in column order, as a row is read, before anything is written.
  need(s, 0, SQLITE_INTEGER);
  need(s, 1, SQLITE_TEXT);
  present(s, 2, SQLITE_TEXT);
  present(s, 3, SQLITE_TEXT);
  need(s, 4, SQLITE_TEXT);
  present(s, 5, SQLITE_INTEGER);
  out += "{\"from_node\":";
  put_opt_text(out, s, 2);
  out += ",\"id\":";
  put_int(out, sqlite3_column_int64(s, 0));
  out += ",\"latency_ms\":";
  put_opt_int(out, s, 5);
  out += ",\"reason\":";
  put_text(out, text_of(s, 4));
  out += ",\"to_node\":";
  put_opt_text(out, s, 3);
  out += ",\"ts\":";
  put_text(out, text_of(s, 1));
  out += '}';
}

void put_probe(std::string& out, sqlite3_stmt* s) {
  need(s, 0, SQLITE_INTEGER);
  need(s, 1, SQLITE_TEXT);
  need(s, 2, SQLITE_INTEGER);
  present(s, 3, SQLITE_INTEGER);
  present(s, 4, SQLITE_TEXT);
  out += "{\"id\":";
  put_int(out, sqlite3_column_int64(s, 0));
  out += ",\"latency_ms\":";
  put_opt_int(out, s, 3);
  out += sqlite3_column_int64(s, 2) != 0 ? ",\"reachable\":true" : ",\"reachable\":false";
  out += ",\"selected_node\":";
  put_opt_text(out, s, 4);
  out += ",\"ts\":";
  put_text(out, text_of(s, 1));
  out += '}';
}

std::shared_ptr<const Built> build_stats(const Db& db, const Version& version, std::size_t,
                                         const Arrivals& arrivals) {
  auto b = std::make_shared<Built>();
  b->version = version;
  DbRead r(db);
  b->read_after = arrivals.load();
  ReadTxn txn(r);
  const Stats stats = read_stats(r, b->windows);
  txn.commit();
  b->body = std::make_shared<const std::string>(stats_json_text(stats));
  return b;
}

std::shared_ptr<const Built> build_history(const Db& db, const Version& version, std::int64_t days,
                                           std::size_t size_hint, const Arrivals& arrivals) {
  auto b = std::make_shared<Built>();
  b->version = version;
  std::string switches;
  std::string out;
  {
    DbRead r(db);
    b->read_after = arrivals.load();
    ReadTxn txn(r);
    switches.reserve(size_hint / 4);
    // One snapshot and one cutoff for both lists, as if the two reads ran at
    // the same moment: a request waiting on this read can then take it.
    const std::string cutoff = since(r, days);
    b->windows.push_back(read_rows(r, SWITCHES_SQL, days, cutoff, switches,
                                   [&](sqlite3_stmt* s) { put_switch(switches, s); }));
    out.reserve(size_hint + size_hint / 16 + switches.size() + 64);
    out += "{\"probes\":[";
    b->windows.push_back(
        read_rows(r, PROBES_SQL, days, cutoff, out, [&](sqlite3_stmt* s) { put_probe(out, s); }));
    txn.commit();
  }
  out += "],\"switches\":[";
  out += switches;
  out += "]}";
  b->body = std::make_shared<const std::string>(std::move(out));
  return b;
}

class AnswerCache {
 public:
  // A request's number, taken when it comes, before anything else.
  std::uint64_t arrive() { return ++arrivals_; }

  // Serves the kept answer when it is still exact for a fresh look at the
  // database, or when its read began after this request came (it then shows
  // the database at a moment within the request); else reads it, once for
  // all the requests that wait meanwhile.
  template <class Look, class Build>
  JsonBody get(std::int64_t key, std::uint64_t came, Look look, Build build) {
    Now now = look();
    std::unique_lock lock(mutex_);
    Slot* slot = nullptr;
    for (;;) {
      slot = find_or_add(key);
      slot->used = ++clock_;
      if (slot->built && (slot->built->read_after >= came || still_exact(*slot->built, now)))
        return slot->built->body;
      if (!slot->building) break;
      built_.wait(lock);
      // The look above may predate the read that just ended: look again.
      lock.unlock();
      now = look();
      lock.lock();
    }
    slot->building = true;
    const std::size_t hint = slot->size_hint;
    lock.unlock();
    std::shared_ptr<const Built> b;
    try {
      b = build(now.version, hint, arrivals_);
    } catch (...) {
      lock.lock();
      slot->building = false;
      built_.notify_all();
      throw;
    }
    lock.lock();
    slot->building = false;
    slot->built = b;
    slot->size_hint = b->body->size();
    built_.notify_all();
    return b->body;
  }

 private:
  struct Slot {
    std::int64_t key;
    std::shared_ptr<const Built> built;
    bool building = false;
    std::uint64_t used = 0;
    std::size_t size_hint = 0;
  };

  Slot* find_or_add(std::int64_t key) {
    for (auto& s : slots_)
      if (s->key == key) return s.get();
    if (key != STATS_KEY) {
      // Keep a few history answers: the least recently asked one goes.
      std::size_t history = 0;
      Slot* oldest = nullptr;
      for (auto& s : slots_) {
        if (s->key == STATS_KEY) continue;
        ++history;
        if (!s->building && (oldest == nullptr || s->used < oldest->used)) oldest = s.get();
      }
      if (history >= HISTORY_SLOTS && oldest != nullptr) {
        oldest->key = key;
        oldest->built.reset();
        oldest->size_hint = 0;
        return oldest;
      }
    }
    slots_.push_back(std::make_unique<Slot>(Slot{key, nullptr, false, 0, 0}));
    return slots_.back().get();
  }

  std::mutex mutex_;
  std::condition_variable built_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::uint64_t clock_ = 0;
  Arrivals arrivals_{0};
};

AnswerCache& cache_of(const Db& db) {
  return db->extension<AnswerCache>([] { return std::make_shared<AnswerCache>(); });
}

}  // namespace

std::string stats_json_text(const Stats& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["uptime_days"] = s.uptime_days;
  o["uptime_pct"] = s.uptime_pct;
  o["avg_latency_ms"] = s.avg_latency_ms ? nlohmann::ordered_json(*s.avg_latency_ms)
                                         : nlohmann::ordered_json(nullptr);
  o["probes"] = s.probes;
  o["switches_24h"] = s.switches_24h;
  o["switches_7d"] = s.switches_7d;
  o["switches_90d"] = s.switches_90d;
  return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

JsonBody stats_answer(const Db& db) {
  auto& cache = cache_of(db);
  return cache.get(
      STATS_KEY, cache.arrive(), [&] { return look(db, STATS_KEY); },
      [&](const Version& v, std::size_t hint, const Arrivals& arrivals) {
        return build_stats(db, v, hint, arrivals);
      });
}

JsonBody history_answer(const Db& db, std::int64_t days) {
  auto& cache = cache_of(db);
  return cache.get(
      days, cache.arrive(), [&] { return look(db, days); },
      [&](const Version& v, std::size_t hint, const Arrivals& arrivals) {
        return build_history(db, v, days, hint, arrivals);
      });
}

}  // namespace corvane
