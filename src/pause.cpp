/*
 * Converts a minute count into milliseconds, capped at a century.
 */
#include "pause.hpp"

#include <algorithm>

namespace corvane {

std::chrono::milliseconds pause_of(std::uint64_t minutes, std::chrono::milliseconds unit) {
  constexpr std::int64_t max = 100LL * 365 * 24 * 3600 * 1000;  // a century
  // Units below 1 ms count as 1 ms, so max / per never divides by zero.
  const auto per = std::max<std::int64_t>(unit.count(), 1);
  if (minutes > static_cast<std::uint64_t>(max / per)) return std::chrono::milliseconds(max);
  return std::chrono::milliseconds(static_cast<std::int64_t>(minutes) * per);
}

}  // namespace corvane
