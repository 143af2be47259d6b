#pragma once
// Switch history and probe log: the row writers, the reads of the statistics
// and the history, and pruning; the one home of their SQL. Every function
// throws SQLite's error unchanged, or a type error for a column of an
// unexpected type.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db.hpp"

namespace corvane {

inline constexpr std::int64_t STATS_WINDOW_DAYS = 7;
inline constexpr std::size_t HISTORY_LIMIT = 5000;

struct SwitchRecord {
  std::int64_t id = 0;
  std::string ts;
  std::optional<std::string> from_node;
  std::optional<std::string> to_node;
  std::string reason;
  std::optional<std::int64_t> latency_ms;
  bool operator==(const SwitchRecord&) const = default;
};

struct ProbeRecord {
  std::int64_t id = 0;
  std::string ts;
  bool reachable = false;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::string> selected_node;
  bool operator==(const ProbeRecord&) const = default;
};

struct History {
  std::vector<SwitchRecord> switches;
  std::vector<ProbeRecord> probes;
};

struct Stats {
  std::int64_t uptime_days = STATS_WINDOW_DAYS;
  double uptime_pct = 0.0;
  std::optional<std::int64_t> avg_latency_ms;
  std::int64_t probes = 0;
  std::int64_t switches_24h = 0;
  std::int64_t switches_7d = 0;
  std::int64_t switches_90d = 0;
};

// The records as read, without copies: the texts point into the statement
// and last until the next row.
struct SwitchRow {
  std::int64_t id;
  std::string_view ts;
  std::optional<std::string_view> from_node;
  std::optional<std::string_view> to_node;
  std::string_view reason;
  std::optional<std::int64_t> latency_ms;
};

struct ProbeRow {
  std::int64_t id;
  std::string_view ts;
  bool reachable;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::string_view> selected_node;
};

// A time window that a read counted rows in: the cutoff it was read from and
// the oldest row that counted, none when no row did. What was read stays the
// same until the cutoff passes that row.
struct Window {
  std::int64_t days;
  std::string cutoff;
  std::optional<std::string> edge;
};

// The cutoffs of a few windows, by their days, taken at one moment.
struct Cutoffs {
  std::array<std::pair<std::int64_t, std::string>, 3> of;
  std::size_t n = 0;
  // Null when no cutoff of `days` was taken.
  const std::string* find(std::int64_t days) const;
};

void record_probe(const Db& db, bool reachable, std::optional<std::int64_t> latency_ms,
                  const std::optional<std::string>& selected_node);
void record_switch(const Db& db, const std::optional<std::string>& from_node,
                   const std::optional<std::string>& to_node, const std::string& reason,
                   std::optional<std::int64_t> latency_ms);

// The reads below run on `r`, inside the caller's ReadTxn when they must
// agree with each other. Blocking.

// The cutoffs now of the statistics' windows (1, 7 and 90 days), and of a
// history of `days` days.
Cutoffs stats_cutoffs(DbRead& r);
Cutoffs history_cutoffs(DbRead& r, std::int64_t days);

// The statistics of the last seven days, their cutoffs taken at one moment;
// appends the four windows they count.
Stats read_stats(DbRead& r, std::vector<Window>& windows);

// The switches, then the probes, of the last `days` days (already limited to
// 1..90), both from one cutoff, newest first, at most HISTORY_LIMIT each.
// Each row goes to its sink as it is read; a row that cannot be read fails
// the whole read. Appends the two windows.
void read_history(DbRead& r, std::int64_t days,
                  const std::function<void(const SwitchRow&)>& on_switch,
                  const std::function<void(const ProbeRow&)>& on_probe,
                  std::vector<Window>& windows);

// read_history on a snapshot of its own, as records.
History load_history(const Db& db, std::int64_t days);
// Deletes rows older than 90 days; returns how many.
std::uint64_t prune_history(const Db& db);

// Rounds half away from zero and saturates into int64 (NaN gives 0).
std::int64_t round_saturating(double v);

}  // namespace corvane
