#include "web/query.hpp"

#include <limits>
#include <variant>

#include "text.hpp"

namespace corvane::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  return utf8_lossy(out);
}

// Decimal signed 64-bit, read digit by digit: the first fault found names it.
std::variant<std::int64_t, std::string> parse_i64(std::string_view s) {
  if (s.empty()) return std::string("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
    if (s.size() == 1) return std::string("invalid digit found in string");
  }
  std::int64_t v = 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::string("invalid digit found in string");
    const int d = s[i] - '0';
    if (!negative) {
      if (v > (max - d) / 10) return std::string("number too large to fit in target type");
      v = v * 10 + d;
    } else {
      if (v < (min + d) / 10) return std::string("number too small to fit in target type");
      v = v * 10 - d;
    }
  }
  return v;
}

}  // namespace

std::optional<Reply> read_query(std::string_view query, HistoryQuery& out) {
  auto fail = [](const std::string& text) {
    return rejection(400, "Failed to deserialize query string: " + text, "query");
  };
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    if (name != "days") continue;
    if (out.days) return fail("duplicate field `days`");
    std::string value =
        eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    auto parsed = parse_i64(value);
    if (auto* e = std::get_if<std::string>(&parsed)) return fail(*e);
    out.days = std::get<std::int64_t>(parsed);
  }
  return std::nullopt;
}

}  // namespace corvane::web
