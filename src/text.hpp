#pragma once
// Text helpers shared by the modules: Unicode trimming and lower-casing,
// splitting into trimmed pieces, ASCII letter case, integer reading, lossy
// UTF-8 decoding, escapes and the RFC 3339 times of the status.
#include <charconv>
#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Removes characters with the Unicode White_Space property at both ends.
// Invalid UTF-8 bytes are never white space.
std::string_view trim(std::string_view text);

// The pieces of `text` between the `sep` bytes, in order, each trimmed by
// `trim_piece`; the pieces that are then empty are left out.
std::vector<std::string_view> split_trimmed(
    std::string_view text, char sep, std::string_view (*trim_piece)(std::string_view) = trim);

// Full Unicode lower-casing (root locale); invalid sequences become U+FFFD.
std::string to_lower_full(std::string_view text);

// ASCII letters only: every other byte, UTF-8 included, stays as it is.
constexpr char ascii_to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_to_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Why a text is not an integer of the wanted type.
enum class IntError { None, Empty, InvalidDigit, TooLarge, TooSmall };

template <std::integral T>
struct IntRead {
  T value{};
  IntError error = IntError::None;
  explicit operator bool() const { return error == IntError::None; }
};

// Whether one leading '+' may stand before the digits.
enum class Plus { Allowed, Refused };

// Reads the whole text as a T in `base` (10 or 16: digits, then a-f in either
// case). No blanks, nothing after the digits, any number of leading zeros. A
// '-' only for signed types, a '+' unless refused, never both and never alone.
// Faults: Empty for the empty text; InvalidDigit for any byte that is not a
// digit where one is wanted (a lone sign included); TooLarge or TooSmall when
// the digits are all right but the value is beyond T.
template <std::integral T>
IntRead<T> read_int(std::string_view text, Plus plus = Plus::Allowed, int base = 10) {
  if (text.empty()) return {T{}, IntError::Empty};
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' && plus == Plus::Allowed) {
    digits.remove_prefix(1);
  } else if (digits.front() == '-' && std::signed_integral<T>) {
    negative = true;
    digits.remove_prefix(1);
  }
  // from_chars would take a '-' after the '+' and has no '+' of its own.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-')
    return {T{}, IntError::InvalidDigit};
  // The sign is given to from_chars with the digits, so T's minimum is read.
  const char* first = negative ? digits.data() - 1 : digits.data();
  const char* last = digits.data() + digits.size();
  T value{};
  auto [end, ec] = std::from_chars(first, last, value, base);
  if (ec == std::errc::result_out_of_range)
    return {T{}, negative ? IntError::TooSmall : IntError::TooLarge};
  if (ec != std::errc() || end != last) return {T{}, IntError::InvalidDigit};
  return {value, IntError::None};
}

// read_int without the reason: nothing for any fault.
template <std::integral T>
std::optional<T> parse_int(std::string_view text, Plus plus = Plus::Allowed, int base = 10) {
  auto r = read_int<T>(text, plus, base);
  return r ? std::optional<T>(r.value) : std::nullopt;
}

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
