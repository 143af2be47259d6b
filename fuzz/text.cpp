// The text helpers: trimming, lossy UTF-8, debug quoting, shell quoting and
// lower-casing, each against a property an independent reader checks.
#include "text.hpp"

#include <cstdio>
#include <optional>

#include "check.hpp"
#include "passwall.hpp"

namespace {

using corvane::fuzz::as_text;

// Strict UTF-8: shortest forms only, no surrogates, at most U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a debug-quoted text back; nothing when it is not one.
std::optional<std::string> read_debug_quoted(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    switch (q[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'u': {
        if (i + 1 >= q.size() || q[i + 1] != '{') return std::nullopt;
        auto close = q.find('}', i + 2);
        if (close == std::string_view::npos || close == i + 2 || close > i + 4) return std::nullopt;
        int v = 0;
        for (auto k = i + 2; k < close; ++k) {
          int d = hex_digit(q[k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + d;
        }
        out += static_cast<char>(v);
        i = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// How a POSIX shell reads one word made of single-quoted parts and
// backslash escapes; nothing for anything else (an unquoted blank, operator,
// expansion, glob or double quote), which a quoting must never leave.
std::optional<std::string> read_shell_word(std::string_view q) {
  constexpr std::string_view special = " \t\n|&;<>()$`\"*?[#~";
  std::string out;
  std::size_t i = 0;
  if (q.empty()) return std::nullopt;
  while (i < q.size()) {
    char c = q[i];
    if (c == '\'') {
      auto close = q.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(q.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '\\') {
      if (i + 1 == q.size()) return std::nullopt;
      if (q[i + 1] != '\n') out += q[i + 1];  // backslash-newline joins lines
      i += 2;
    } else if (special.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The word as /bin/sh reads it, through printf; only for texts without NUL.
std::optional<std::string> shell_reads(const std::string& quoted) {
  std::string command = "printf '[%s]' " + quoted;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = as_text(data, size);

  // trim: a piece of the input, and trimming again changes nothing.
  auto t = corvane::trim(in);
  FUZZ_CHECK(t.data() >= in.data() && t.data() + t.size() <= in.data() + in.size());
  FUZZ_CHECK(corvane::trim(t) == t);

  // lossy UTF-8: always valid, the input itself when it was valid.
  const bool valid = valid_utf8(in);
  FUZZ_CHECK(corvane::is_valid_utf8(in) == valid);
  auto lossy = corvane::utf8_lossy(in);
  FUZZ_CHECK(valid_utf8(lossy));
  if (valid) FUZZ_CHECK(lossy == in);
  FUZZ_CHECK(lossy.size() <= 3 * in.size());

  // debug quoting: no control byte out, and it reads back as the input.
  auto dq = corvane::debug_quote(in);
  for (unsigned char c : dq) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  auto back = read_debug_quoted(dq);
  FUZZ_CHECK(back && *back == in);

  // shell quoting: one word that reads back as the input.
  auto sq = corvane::shell_quote(in);
  auto word = read_shell_word(sq);
  FUZZ_CHECK(word && *word == in);
  // The real shell too, when asked (scripts/fuzz does it on the seed corpus:
  // a shell per input would slow the search a thousandfold).
  static const bool with_sh = std::getenv("CORVANE_FUZZ_SH") != nullptr;
  if (with_sh && in.find('\0') == std::string_view::npos) {
    auto read = shell_reads(sq);
    FUZZ_CHECK(read && *read == "[" + std::string(in) + "]");
  }

  // lower-casing: valid UTF-8 whatever came in.
  FUZZ_CHECK(valid_utf8(corvane::to_lower_full(in)));
  return 0;
}
