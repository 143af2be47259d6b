#pragma once
// Rows of the probe log and the switch history that could not be written:
// the callers go on as if written, and the loss is told in the log at WARN
// (target "corvane"), at most one line a minute per kind of row.
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace corvane {

enum class RowKind { Probe, Switch, NodeTest };

class LostRows {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes QUIET{1};

  explicit LostRows(Clock now = std::chrono::steady_clock::now);

  // Counts one lost row. The first loss of a kind is logged at once; later
  // ones less than a minute after that kind's last line are only counted,
  // and the next one after the minute logs the count since that line. The
  // line's `error` is the outermost message of `error`. Any thread.
  void report(RowKind kind, std::exception_ptr error);

 private:
  struct Tally {
    std::optional<std::chrono::steady_clock::time_point> last_line;
    std::uint64_t lost = 0;  // since the last line
  };
  Clock now_;
  std::mutex mutex_;
  std::array<Tally, 3> tallies_;
};

// Reports through the process's reporter. Call inside a catch or with the
// failure in hand; never throws.
void report_lost_row(RowKind kind, std::exception_ptr error);

}  // namespace corvane
