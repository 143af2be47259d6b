/*
 * Implements the header's text helpers. trim, is_valid_utf8 and rewrite_code_points all walk UTF-8
 * with ICU's U8_NEXT/U8_PREV macros, through next_cp for the forward direction.
 * rewrite_code_points is the shared loop behind utf8_lossy and escape_controls. It writes U+FFFD
 * for each invalid sequence and passes every valid code point, with its raw bytes, to a callback.
 * debug_quote works byte by byte instead, and the time formatters build an RFC 3339 UTC string.
 */
#include "text.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace corvane {

namespace {
// Decodes the code point at i; -1 (and one byte consumed) for an invalid one.
UChar32 next_cp(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}
}  // namespace

std::string_view trim(std::string_view text) {
  int32_t begin = 0;
  const auto n = static_cast<int32_t>(text.size());
  // Only whole code points are skipped. An invalid byte stops the scan, so it stays in the result.
  // When every byte is white space, begin reaches n and the back loop never runs, giving an empty
  // view.
  while (begin < n) {
    int32_t i = begin;
    UChar32 c = next_cp(text, i);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // U8_PREV takes begin as its lower bound, so the backward scan never re-reads the trimmed
    // front. For " a\xC2\xA0", begin becomes 1 and the two-byte U+00A0 moves end back to 2, giving
    // "a".
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_trimmed(std::string_view text, char sep,
                                            std::string_view (*trim_piece)(std::string_view)) {
  std::vector<std::string_view> out;
  for (;;) {
    // With no separator left, find gives npos, and substr(0, npos) takes the rest. So "a, ,b"
    // split on ',' yields "a" and "b", because the blank middle piece trims to empty and is
    // dropped.
    const auto end = text.find(sep);
    if (auto piece = trim_piece(text.substr(0, end)); !piece.empty()) out.push_back(piece);
    if (end == std::string_view::npos) return out;
    // A trailing separator leaves an empty final piece, which is then dropped as well.
    text.remove_prefix(end + 1);
  }
}

std::string to_lower_full(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale applies the default Unicode mappings rather than any language-specific ones.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_to_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because three-iterator std::equal assumes b is at least as long
  // as a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_to_lower(x) == ascii_to_lower(y);
         });
}

bool is_valid_utf8(std::string_view bytes) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    // next_cp always advances i by at least one byte, so this loop ends even on garbage input.
    if (next_cp(bytes, i) < 0) return false;
  }
  return true;
}

namespace {

// Walks the code points of `bytes`, each invalid sequence becoming U+FFFD;
// `put(out, c, raw)` writes a valid one (its bytes are `raw`).
template <class Put>
std::string rewrite_code_points(std::string_view bytes, std::size_t room, Put put) {
  std::string out;
  // room is only a capacity hint for growth from replacements or escapes.
  out.reserve(bytes.size() + room);
  int32_t i = 0;
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c = next_cp(bytes, i);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      put(out, c,
          bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // When nothing needs replacing, a plain copy skips the per-code-point walk.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return rewrite_code_points(bytes, 8,
                             [](std::string& out, UChar32, std::string_view raw) { out += raw; });
}

namespace {
bool is_control(UChar32 c) {
  // This tests code points, not bytes. A C1 control is caught only as a valid two-byte sequence; a
  // lone 0x85 byte is invalid and becomes U+FFFD instead.
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

void append_control(std::string& out, UChar32 c) {
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      out += fmt::format("\\u{{{:x}}}", c);
  }
}
}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Bytes at or above 0x80, including C1 encodings and invalid UTF-8, are copied unchanged; only
  // C0 and DEL are escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      append_control(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  // Most texts are printable ASCII: those are returned as they are.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
    return std::string(text);
  return rewrite_code_points(text, 16, [](std::string& out, UChar32 c, std::string_view raw) {
    if (is_control(c))
      append_control(out, c);
    else
      out += raw;
  });
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not truncation, so for times before the epoch t - days is still a non-negative time of
  // day.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return "";
  hh_mm_ss hms{floor<nanoseconds>(t - days)};
  auto nanos = hms.subseconds().count();
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                  hms.seconds().count());
  if (nanos != 0) {
    // For example, 120000000 ns formats as "120000000" and trims to "12", giving ".12".
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string rfc3339_now() {
  return format_rfc3339(std::chrono::system_clock::now());
}

}  // namespace corvane
