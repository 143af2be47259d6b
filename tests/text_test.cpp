#include "text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace corvane {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(ascii_to_lower("Content-TYPE: Json 09 @[`{"), "content-type: json 09 @[`{");
  // Non-ASCII bytes, UTF-8 included, are left alone (no locale at work).
  EXPECT_EQ(ascii_to_lower("\xC3\x89T\xC3\xA9 \xFF"), "\xC3\x89t\xC3\xA9 \xFF");
  struct Case {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Vary", "vARY", true},          {"", "", true},    {"100-Continue", "100-continue", true},
      {"json", "jsonx", false},        {"@", "`", false}, {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(SplitTrimmed, TrimmedPiecesInOrderWithoutTheEmptyOnes) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    char sep;
    V pieces;
  } cases[] = {
      {"", ',', {}},
      {"a", ',', {"a"}},
      {" a , b ", ',', {"a", "b"}},
      {",,a,,b,,", ',', {"a", "b"}},
      {" , \t ,\n", ',', {}},
      {"a b , c", ',', {"a b", "c"}},  // white space inside a piece stays
      {"a,b;c", ';', {"a,b", "c"}},
      // Unicode white space: NBSP, ideographic space, line separator.
      {"\u00a0a\u3000,\u2028b\r\n", ',', {"a", "b"}},
      // A zero-width space is no white space, nor is an invalid byte.
      {"\u200ba, \xff ", ',', {"\u200ba", "\xff"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_trimmed(c.text, c.sep), c.pieces) << debug_quote(c.text);
  }
  // The given trim decides what is left, and so which pieces are empty.
  auto as_is = [](std::string_view s) { return s; };
  EXPECT_EQ(split_trimmed(" a ,,\u00a0", ',', as_is), (V{" a ", "\u00a0"}));
}

TEST(ReadInt, SignsBoundsAndFaults) {
  using E = IntError;
  struct Case {
    std::string_view text;
    E error;
    std::int64_t value;
  } signed_cases[] = {
      {"0", E::None, 0},
      {"42", E::None, 42},
      {"+42", E::None, 42},
      {"-42", E::None, -42},
      {"-0", E::None, 0},
      {"007", E::None, 7},
      {"9223372036854775807", E::None, INT64_MAX},
      {"-9223372036854775808", E::None, INT64_MIN},
      {"9223372036854775808", E::TooLarge, 0},
      {"-9223372036854775809", E::TooSmall, 0},
      // The first fault found names it: the overflow comes before the 'x'.
      {"99999999999999999999x", E::TooLarge, 0},
      {"12x99999999999999999999", E::InvalidDigit, 0},
      {"", E::Empty, 0},
      {"+", E::InvalidDigit, 0},
      {"-", E::InvalidDigit, 0},
      {"+-1", E::InvalidDigit, 0},
      {"-+1", E::InvalidDigit, 0},
      {"++1", E::InvalidDigit, 0},
      {" 1", E::InvalidDigit, 0},
      {"1 ", E::InvalidDigit, 0},
      {"1.0", E::InvalidDigit, 0},
      {"0x10", E::InvalidDigit, 0},
      {"\xD9\xA1", E::InvalidDigit, 0},  // Arabic-Indic one is not a digit
  };
  for (const auto& c : signed_cases) {
    auto r = read_int<std::int64_t>(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(static_cast<bool>(r), c.error == E::None) << c.text;
  }

  EXPECT_EQ(read_int<std::uint64_t>("18446744073709551615").value, UINT64_MAX);
  EXPECT_EQ(read_int<std::uint64_t>("18446744073709551616").error, E::TooLarge);
  // No '-' for unsigned types, not even for zero.
  EXPECT_EQ(read_int<std::uint64_t>("-1").error, E::InvalidDigit);
  EXPECT_EQ(read_int<std::uint64_t>("-0").error, E::InvalidDigit);
  EXPECT_EQ(parse_int<std::uint32_t>("+4294967295"), 4294967295u);
  EXPECT_EQ(parse_int<std::uint32_t>("4294967296"), std::nullopt);
  EXPECT_EQ(parse_int<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(read_int<std::uint16_t>("65536").error, E::TooLarge);
  EXPECT_EQ(parse_int<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_int<std::uint8_t>("256"), std::nullopt);

  // A refused '+' is a digit fault, as anywhere else.
  EXPECT_EQ(read_int<std::uint16_t>("+80", Plus::Refused).error, E::InvalidDigit);
  EXPECT_EQ(parse_int<std::uint16_t>("80", Plus::Refused), 80);

  // Base 16: both letter cases, no "0x".
  EXPECT_EQ(parse_int<std::uint32_t>("0101A8C0", Plus::Allowed, 16), 0x0101A8C0u);
  EXPECT_EQ(parse_int<std::uint32_t>("ffffffff", Plus::Allowed, 16), 0xFFFFFFFFu);
  EXPECT_EQ(read_int<std::uint32_t>("100000000", Plus::Allowed, 16).error, E::TooLarge);
  EXPECT_EQ(read_int<std::uint32_t>("0x1", Plus::Allowed, 16).error, E::InvalidDigit);
  EXPECT_EQ(read_int<std::uint32_t>("g", Plus::Allowed, 16).error, E::InvalidDigit);
}

TEST(EscapeControls, ControlsInDebugEscapesTheRestAsItIs) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, \"quotes\" and \\ stay", "plain text, \"quotes\" and \\ stay"},
      {"a\nb\r\tc\0d"s, "a\\nb\\r\\tc\\0d"},
      {"\x1b[31mred\x1b[0m\x07\x7f", "\\u{1b}[31mred\\u{1b}[0m\\u{7}\\u{7f}"},
      {"\xC2\x85\xC2\x9B\xC2\xA0", "\\u{85}\\u{9b}\xC2\xA0"},  // C1 controls; NBSP is not one
      {"caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"},
      {"x\x9By\xC3", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},  // invalid UTF-8
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_controls(in), out) << debug_quote(in);
  // The debug form keeps its own quoting of quotes and backslashes.
  EXPECT_EQ(debug_quote("a\"b\\c\n\x1b"), "\"a\\\"b\\\\c\\n\\u{1b}\"");
}

TEST(Utf8Lossy, EachInvalidSequenceBecomesOneReplacement) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xC3\xA9 \x1b\n", "caf\xC3\xA9 \x1b\n"},  // valid text, controls included, as it is
      {"x\x9By\xC3", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
      {"\xE2\x80\x94\xF0\x9F", "\xE2\x80\x94\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << debug_quote(in);
}

}  // namespace
}  // namespace corvane
