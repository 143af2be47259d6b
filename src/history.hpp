#pragma once
// Switch history and probe log: row writers, statistics, history and pruning.
// Every function throws SQLite's error unchanged.
#include <cstdint>
#include <optional>
#include <string>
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

void record_probe(const Db& db, bool reachable, std::optional<std::int64_t> latency_ms,
                  const std::optional<std::string>& selected_node);
void record_switch(const Db& db, const std::optional<std::string>& from_node,
                   const std::optional<std::string>& to_node, const std::string& reason,
                   std::optional<std::int64_t> latency_ms);

// Locked: the caller holds the Db lock.
std::string since_days(SQLite::Database& conn, std::int64_t days);
std::int64_t count_switches_since(SQLite::Database& conn, std::int64_t days);

Stats compute_stats(const Db& db);
// `days` is already limited to 1..90 by the caller.
History load_history(const Db& db, std::int64_t days);
// Deletes rows older than 90 days; returns how many.
std::uint64_t prune_history(const Db& db);

// Rounds half away from zero and saturates into int64 (NaN gives 0).
std::int64_t round_saturating(double v);

}  // namespace corvane
