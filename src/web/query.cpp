/*
 * Reads a query string into HistoryQuery. The pieces between '&' are form-decoded, only the "days"
 * key is kept, and its value is read as a signed 64-bit integer. A duplicate key or a bad number
 * gives a 400 rejection whose text names the fault.
 */
#include "web/query.hpp"

#include "text.hpp"

namespace corvane::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns '+' into a space and "%XX" into its byte. A '%' not followed by two hex digits, as in "%4"
// or "%zz", is kept as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Percent escapes can produce any byte sequence, hence the pass through utf8_lossy.
  return utf8_lossy(out);
}

// The query's own words for each fault of the integer reader.
std::string_view int_error_text(IntError e) {
  switch (e) {
    case IntError::Empty:
      return "cannot parse integer from empty string";
    case IntError::TooLarge:
      return "number too large to fit in target type";
    case IntError::TooSmall:
      return "number too small to fit in target type";
    case IntError::InvalidDigit:
    case IntError::None:
      break;
  }
  return "invalid digit found in string";
}

}  // namespace

std::optional<Reply> read_query(std::string_view query, HistoryQuery& out) {
  auto fail = [](std::string_view text) {
    return rejection(400, "Failed to deserialize query string: " + std::string(text), "query");
  };
  std::size_t start = 0;
  // The `<=` test, with start set to size+1 after the last piece, runs the body once for the final
  // piece. "a&" gives "a" and then an empty piece, and an empty query gives one empty piece.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    // Empty pieces from "&&" or a trailing '&' are skipped.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    // Keys other than "days" are ignored without checking their values.
    if (name != "days") continue;
    // A second "days" is refused even when it repeats the same value.
    if (out.days) return fail("duplicate field `days`");
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    auto parsed = read_int<std::int64_t>(value);
    if (!parsed) return fail(int_error_text(parsed.error));
    out.days = parsed.value;
  }
  return std::nullopt;
}

}  // namespace corvane::web
