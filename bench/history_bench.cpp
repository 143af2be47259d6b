// The store at its largest: 90 days of probes every five minutes (the default
// interval) plus a switch an hour, the size the retention keeps it at.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "history.hpp"
#include "history_json.hpp"

namespace corvane {
namespace {

// Named after the process id, so parallel runs each get their own file in the temp directory;
// every call rebuilds the same path, which the exit handler relies on.
std::string store_path() {
  return (std::filesystem::temp_directory_path() /
          ("corvane-bench-" + std::to_string(::getpid()) + ".db"))
      .string();
}

// Builds the store at its full size: a file left by an earlier run with this id is removed first,
// and the exit handler also removes the WAL and shared-memory files beside it.
Db fill_store() {
  std::filesystem::remove(store_path());
  std::atexit([] {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store_path() + suffix);
  });
  Db d = open_db(store_path());
  auto lock = lock_db(d);
  // 25920 probes are 90 days of 288 each; the i-th lies i × 300 seconds back, so the oldest is
  // 7776000 seconds, 90 days, ago. One in 17 is unreachable, latencies run 20 to 99 and 12 node
  // names rotate.
  lock.conn().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25920) "
      "INSERT INTO probe_log(ts, reachable, latency_ms, selected_node) "
      "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now', '-' || (i * 300) || ' seconds'), "
      "i % 17 != 0, 20 + i % 80, 'node' || (i % 12) FROM n");
  // 2160 switches, one an hour for 90 days, all between the same two nodes with the same reason.
  lock.conn().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2160) "
      "INSERT INTO switch_history(ts, from_node, to_node, reason) "
      "SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now', '-' || i || ' hours'), 'a', 'b', "
      "'gen204_unreachable' FROM n");
  return d;
}

Db full_store() {
  // A function-local static: filled once, on first use, and shared by every benchmark in the
  // process.
  static Db db = fill_store();
  return db;
}

// The answers kept for the full store, as the daemon's state keeps them.
AnswerCache& full_store_answers() {
  // Shared by all benchmarks too, so an answer kept by one is still kept when the next starts.
  static AnswerCache answers;
  return answers;
}

void BM_load_history(benchmark::State& state) {
  Db db = full_store();
  for (auto _ : state) benchmark::DoNotOptimize(load_history(db, state.range(0)));
}
BENCHMARK(BM_load_history)->Arg(1)->Arg(7)->Arg(90)->Unit(benchmark::kMillisecond);

// The answers as served: kept, and read afresh after a write.
void BM_history_answer_kept(benchmark::State& state) {
  Db db = full_store();
  for (auto _ : state)
    benchmark::DoNotOptimize(history_answer(db, full_store_answers(), state.range(0)));
}
BENCHMARK(BM_history_answer_kept)->Arg(90)->Unit(benchmark::kMicrosecond);

void BM_history_answer_fresh(benchmark::State& state) {
  Db db = full_store();
  for (auto _ : state) {
    // The lock is taken and released with timing paused, so only the reread that the raised
    // generation forces is measured.
    state.PauseTiming();
    { auto lock = lock_db(db); }  // raises the write generation
    state.ResumeTiming();
    benchmark::DoNotOptimize(history_answer(db, full_store_answers(), state.range(0)));
  }
}
BENCHMARK(BM_history_answer_fresh)->Arg(1)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_stats_answer_kept(benchmark::State& state) {
  Db db = full_store();
  for (auto _ : state) benchmark::DoNotOptimize(stats_answer(db, full_store_answers()));
}
BENCHMARK(BM_stats_answer_kept)->Unit(benchmark::kMicrosecond);

void BM_stats_answer_fresh(benchmark::State& state) {
  Db db = full_store();
  for (auto _ : state) {
    state.PauseTiming();
    { auto lock = lock_db(db); }
    state.ResumeTiming();
    benchmark::DoNotOptimize(stats_answer(db, full_store_answers()));
  }
}
BENCHMARK(BM_stats_answer_fresh)->Unit(benchmark::kMillisecond);

void BM_record_probe(benchmark::State& state) {
  // A fresh in-memory store that grows by one row each iteration.
  Db db = open_db(":memory:");
  for (auto _ : state) record_probe(db, true, 42, std::string("node1"));
}
BENCHMARK(BM_record_probe)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
