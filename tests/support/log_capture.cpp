/*
 * Swaps the process logger for a sink that appends each written line to a shared string, and puts
 * the previous setup back on destruction. Readers take the same mutex as the sink. wait_for sleeps
 * on a condition variable that the sink signals after each append, rechecking the whole text each
 * time.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "log.hpp"

namespace corvane::test {

struct LogCapture::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string text;
  LogSetup replaced;
};

namespace {

// For "T1 info started\nT2 warn x\n" this gives {"info started", "warn x"}. A line with no blank
// is kept whole, and a final newline adds no empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = std::min(text.find('\n', start), text.size());
    std::string_view line(text.data() + start, end - start);
    // Drop the time stamp: everything up to the first blank.
    auto blank = line.find(' ');
    out.emplace_back(blank == std::string_view::npos ? line : line.substr(blank + 1));
    start = end + 1;
  }
  return out;
}

}  // namespace

LogCapture::LogCapture(std::string_view filter, bool color) : state_(std::make_shared<State>()) {
  auto parsed = parse_log_filter(filter);
  if (!parsed) throw std::invalid_argument("unreadable log filter: " + std::string(filter));
  // The sink captures its own shared_ptr, so the State lives as long as the installed sink does.
  auto sink = [state = state_](std::string_view line) {
    {
      std::lock_guard lock(state->mutex);
      state->text += line;
    }
    // Notifies after the lock is released, so woken waiters can take the mutex at once.
    state->changed.notify_all();
  };
  state_->replaced = replace_logging({std::move(*parsed), color, std::move(sink)});
}

LogCapture::~LogCapture() {
  replace_logging(std::move(state_->replaced));
}

std::string LogCapture::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

std::vector<std::string> LogCapture::lines() const {
  return split_lines(text());
}

std::size_t LogCapture::count(std::string_view part) const {
  auto all = lines();
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

bool LogCapture::wait_for(const std::vector<std::string>& parts,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The predicate runs under the mutex and re-splits all the text on each wake. With an empty
  // parts list, it returns true as soon as any line exists.
  return state_->changed.wait_for(lock, limit, [&] {
    for (const auto& line : split_lines(state_->text)) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](const std::string& p) { return line.find(p) != line.npos; }))
        return true;
    }
    return false;
  });
}

}  // namespace corvane::test
