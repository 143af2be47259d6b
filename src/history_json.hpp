#pragma once
// The statistics and history answers of the API as ready JSON bodies: read
// on a reading connection, written from the column values straight into one
// buffer, and kept in an AnswerCache while they are exactly what a fresh read
// would give.
#include <cstdint>

#include "answer_cache.hpp"
#include "db.hpp"

namespace corvane {

// The statistics as one compact object in declared key order. Blocking (run
// it through run_db); throws SQLite's error.
JsonBody stats_answer(const Db& db, AnswerCache& cache);

// The history of `days` days as {"probes":[...],"switches":[...]}, every
// object's keys in byte-wise order; `days` is already limited to 1..90.
// Blocking; throws SQLite's error or a type error for a row that cannot be
// read.
JsonBody history_answer(const Db& db, AnswerCache& cache, std::int64_t days);

}  // namespace corvane
