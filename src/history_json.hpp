#pragma once
// The statistics and history answers of the API as ready JSON bodies: read
// on a reading connection, written from the column values straight into one
// buffer, and kept while they are exactly what a fresh read would give.
#include <cstdint>
#include <memory>
#include <string>

#include "db.hpp"
#include "history.hpp"

namespace corvane {

// A finished answer body, shared by every request that gets it.
using JsonBody = std::shared_ptr<const std::string>;

// The statistics of compute_stats as one compact object in declared key
// order. Blocking (run it through run_db); throws what compute_stats throws.
JsonBody stats_answer(const Db& db);

// The history of load_history(days) as {"probes":[...],"switches":[...]},
// every object's keys in byte-wise order; `days` is already limited to
// 1..90. Blocking; throws what load_history throws.
//
// Both answers are kept and served again while the database is unchanged
// (no write through the Db lock, no commit seen by PRAGMA data_version, which
// also sees other processes) and no row has crossed the edge of a time
// window since the answer was read. Concurrent requests for an answer that
// is being read wait for that one read.
JsonBody history_answer(const Db& db, std::int64_t days);

// The statistics body for values already computed.
std::string stats_json_text(const Stats& stats);

}  // namespace corvane
