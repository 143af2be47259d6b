/*
 * Decides whether a Content-Type value names a JSON media type. It refuses control bytes other
 * than tab and any non-ASCII byte, splits type from subtype at the first slash and checks both,
 * and any parameters, against the token grammar. Only then does it match application/json or an
 * application subtype ending in +json, ignoring case.
 */
#include "web/content_type.hpp"

#include "text.hpp"

namespace corvane::web {

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

void skip_ows(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// `; name=value` pairs, value a token or a quoted string.
bool parameters_ok(std::string_view s) {
  std::size_t i = 0;
  for (;;) {
    skip_ows(s, i);
    if (i == s.size()) return true;
    std::size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    // A parameter name is one or more token characters followed directly by '='; whitespace around
    // the '=' makes the header unreadable.
    if (i == start || i == s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // A backslash takes the next byte with it, so an escaped quote does not end the string; a
        // backslash in last place falls to the plain branch and leaves the string unclosed.
        if (s[i] == '\\' && i + 1 < s.size()) {
          i += 2;
        } else if (s[i] == '"') {
          ++i;
          closed = true;
          break;
        } else {
          ++i;
        }
      }
      if (!closed) return false;
    } else {
      start = i;
      while (i < s.size() && is_tchar(s[i])) ++i;
      if (i == start) return false;
    }
    skip_ows(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
  }
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view s = *value;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u >= 0x7f) return false;
  }
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = s.substr(0, slash);
  std::string_view rest = s.substr(slash + 1);
  auto semi = rest.find(';');
  std::string_view subtype = rest.substr(0, semi);
  // Only whitespace before the ';' is trimmed, so a space just after the slash or around the type
  // still fails the token check.
  while (!subtype.empty() && (subtype.back() == ' ' || subtype.back() == '\t'))
    subtype.remove_suffix(1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (semi != std::string_view::npos && !parameters_ok(rest.substr(semi + 1))) return false;
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(subtype, "json")) return true;
  // rfind takes the last '+', so vnd.example+json matches while json+xml does not.
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && ascii_iequals(subtype.substr(plus + 1), "json");
}

}  // namespace corvane::web
