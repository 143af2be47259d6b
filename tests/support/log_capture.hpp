#pragma once
// Captures the process's log for the lifetime of one object: installs a
// writer that keeps every line and puts back, on destruction, exactly the
// writer it replaced, so tests pass in any order and all in one process.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace", bool color = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written, byte for byte: time stamps and line ends included.
  std::string text() const;
  // The lines without their time stamp and line end, in the order written.
  std::vector<std::string> lines() const;
  // How many lines hold `part`.
  std::size_t count(std::string_view part) const;
  // Waits until one line holds every one of `parts`; false after `limit`.
  bool wait_for(const std::vector<std::string>& parts,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::test
