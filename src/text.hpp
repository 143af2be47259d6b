#pragma once
// Text helpers shared by the modules: Unicode trimming and lower-casing,
// lossy UTF-8 decoding and the RFC 3339 times of the status.
#include <chrono>
#include <string>
#include <string_view>

namespace corvane {

// Removes characters with the Unicode White_Space property at both ends.
// Invalid UTF-8 bytes are never white space.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing (root locale); invalid sequences become U+FFFD.
std::string to_lower_full(std::string_view text);

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The text in double quotes with the escapes of a debug form: \" \\ \n \r
// \t \0, other control characters as \u{hex}.
std::string debug_quote(std::string_view text);

// The text with every control character (C0, DEL and C1) written in the
// escapes of the debug form and every invalid UTF-8 sequence as U+FFFD;
// anything else, quotes and backslashes too, stays as it is. The result holds
// no line break and nothing a terminal acts on.
std::string escape_controls(std::string_view text);

// RFC 3339 UTC: seconds, then "." and 1-9 digits only when there is a
// fraction, then "Z". Empty when the year is outside 0..9999.
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string rfc3339_now();

}  // namespace corvane
