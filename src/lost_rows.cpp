/*
 * Throttles the log lines about lost rows. Each RowKind keeps its own tally under one mutex.
 * report_lost_row reaches the process's current LostRows through a global slot that
 * replace_lost_rows can swap. The reporter is copied out under the slot's lock and used after the
 * lock is released, so a swap during a report keeps the old reporter alive until that report ends.
 */
#include "lost_rows.hpp"

#include <string>
#include <string_view>

#include "error.hpp"
#include "log.hpp"
#include "lost_rows_reporter.hpp"

namespace corvane {

namespace {

constexpr std::string_view row_name(RowKind kind) {
  switch (kind) {
    case RowKind::Probe:
      return "probe";
    case RowKind::Switch:
      return "switch";
    case RowKind::NodeTest:
      return "node_test";
  }
  return "";
}

struct Installed {
  std::mutex mutex;
  std::shared_ptr<LostRows> reporter = std::make_shared<LostRows>();
};

// Never destroyed: a row may fail on a thread still running at exit.
Installed& installed() {
  static auto* instance = new Installed;
  return *instance;
}

}  // namespace

LostRows::LostRows(Clock now) : now_(std::move(now)) {}

void LostRows::report(RowKind kind, std::exception_ptr error) {
  std::uint64_t lost = 0;
  {
    std::lock_guard lock(mutex_);
    Tally& tally = tallies_[static_cast<std::size_t>(kind)];
    const auto now = now_();
    ++tally.lost;
    // With QUIET at one minute, losses at 0 s, 20 s, 40 s and 70 s log at 0 s with lost=1 and at
    // 70 s with lost=3; the two in between are only counted.
    if (tally.last_line && now - *tally.last_line < QUIET) return;
    lost = tally.lost;
    tally.lost = 0;
    tally.last_line = now;
  }
  // Logged after the lock is released, so a slow sink never holds mutex_ while other threads
  // report.
  log_event(LOG_TARGET, Level::Warn, "failed to record a row",
            {{"row", std::string(row_name(kind))},
             {"lost", std::to_string(lost)},
             {"error", top_message(error)}});
}

void report_lost_row(RowKind kind, std::exception_ptr error) {
  std::shared_ptr<LostRows> reporter;
  {
    auto& in = installed();
    std::lock_guard lock(in.mutex);
    reporter = in.reporter;
  }
  try {
    reporter->report(kind, std::move(error));
  } catch (...) {
    // Out of memory while telling of a lost row: the row stays lost.
  }
}

std::shared_ptr<LostRows> replace_lost_rows(std::shared_ptr<LostRows> next) {
  auto& in = installed();
  std::lock_guard lock(in.mutex);
  std::swap(in.reporter, next);
  return next;
}

}  // namespace corvane
