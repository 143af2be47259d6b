#pragma once
// Pauses given in minutes, as the settings give them.
#include <chrono>
#include <cstdint>

namespace corvane {

// A pause of `minutes` minutes of `unit` each (tests shorten the minute); a
// pause of absurd length stays within what the clock can hold (a century).
std::chrono::milliseconds pause_of(std::uint64_t minutes,
                                   std::chrono::milliseconds unit = std::chrono::minutes(1));

}  // namespace corvane
