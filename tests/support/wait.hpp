#pragma once
// The one wait for a condition that gives no wake-up to await: another
// process's output or exit, a file another process writes, a child reaped on
// another thread, handlers run by the test's own thread.
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

namespace corvane::test {

// Checks `done` until it holds or `limit` has passed, calling `step` between
// two checks; true when `done` held. The last check follows the last step,
// so a condition met during it is seen.
template <class Done, class Step>
requires std::is_invocable_r_v<bool, Done&> && std::is_invocable_v<Step&>
bool wait_until(Done&& done, std::chrono::nanoseconds limit, Step&& step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    step();
  }
}

// As above, sleeping `step` between two checks.
template <class Done>
requires std::is_invocable_r_v<bool, Done&>
bool wait_until(Done&& done, std::chrono::nanoseconds limit = std::chrono::seconds(20),
                std::chrono::nanoseconds step = std::chrono::milliseconds(10)) {
  return wait_until(std::forward<Done>(done), limit, [step] { std::this_thread::sleep_for(step); });
}

}  // namespace corvane::test
