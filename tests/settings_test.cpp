/*
 * Tests how settings load from per-key texts and save back to them. settings_from_texts asks a
 * lookup for each key's text and keeps a field's default when its text breaks that field's rule.
 * settings_to_texts gives key/text pairs in storage order. The string-list writer and parser must
 * round-trip. Most cases override one key and take the rest from the shared default table.
 */
#include "settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "support/default_config.hpp"

namespace corvane {
namespace {

// This is a linear search of the default table, and a key that is not in the table yields an empty
// text.
std::string default_text(std::string_view key) {
  for (auto [k, v] : test::DEFAULT_CONFIG_TEXTS)
    if (k == key) return std::string(v);
  return std::string();
}

// Loads settings where only `key` holds `text`; every other key its default.
Settings load_with(std::string_view key, std::string text) {
  return settings_from_texts([&](std::string_view k) { return k == key ? text : default_text(k); });
}

// The table the store is seeded from, and what the default value saves as,
// are the fifteen default texts in storage order; those texts load as it.
TEST(Settings, DefaultsAreWhatTheDefaultTextsLoadAs) {
  // Checks the seed table against the test's copy entry by entry. Then checks that a default
  // Settings saves to the same pairs in the same order, and that those texts load back equal to
  // it.
  const auto& want = test::DEFAULT_CONFIG_TEXTS;
  ASSERT_EQ(CONFIG_DEFAULTS.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(CONFIG_DEFAULTS[i], want[i]) << i;
  auto texts = settings_to_texts(Settings{});
  ASSERT_EQ(texts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(texts[i].first, want[i].first);
    EXPECT_EQ(texts[i].second, want[i].second) << want[i].first;
  }
  EXPECT_EQ(settings_from_texts(default_text), Settings{});
}

TEST(Settings, DecimalRule) {
  struct Case {
    const char* key;
    std::string text;
    std::uint64_t expected;
  };
  // The rule the cases show is an optional single '+' followed by decimal digits only, with no
  // spaces and no '-', leading zeros allowed, and a value that fits the field. Anything else keeps
  // the default: 2, 22, 5 or 10. For example, "4294967296" is one past the 32-bit maximum, so
  // fail_threshold stays 2. "65536" overflows ssh_port's 65535, so it gives 22.
  const Case cases[] = {
      {"fail_threshold", "+7", 7},
      {"fail_threshold", "7 ", 2},
      {"fail_threshold", " 7", 2},
      {"fail_threshold", "-1", 2},
      {"fail_threshold", "-0", 2},
      {"fail_threshold", "", 2},
      {"fail_threshold", "+", 2},
      {"fail_threshold", "++7", 2},
      {"fail_threshold", "7.0", 2},
      {"fail_threshold", "4294967295", 4294967295u},
      {"fail_threshold", "4294967296", 2},
      {"fail_threshold", "0", 0},
      {"fail_threshold", "007", 7},
      {"ssh_port", "0", 0},
      {"ssh_port", "65535", 65535},
      {"ssh_port", "65536", 22},
      {"ssh_port", "+", 22},
      {"check_interval_min", "18446744073709551615", 18446744073709551615ull},
      {"check_interval_min", "18446744073709551616", 5},
      {"check_interval_min", "99999999999999999999999", 5},
      {"cooldown_min", "x", 10},
      {"push_interval_min", "0", 0},
  };
  for (const auto& c : cases) {
    Settings s = load_with(c.key, c.text);
    std::string_view key = c.key;
    // Picks the field for the case's key; any other key falls through to check_interval_min, and
    // only that key's cases rely on it.
    std::uint64_t got = key == "fail_threshold"      ? s.fail_threshold
                        : key == "ssh_port"          ? s.ssh_port
                        : key == "cooldown_min"      ? s.cooldown_min
                        : key == "push_interval_min" ? s.push_interval_min
                                                     : s.check_interval_min;
    EXPECT_EQ(got, c.expected) << c.key << " <- \"" << c.text << "\"";
  }
}

TEST(Settings, BooleanAndModeRules) {
  // Only the exact text "0" loads as false; anything else, even "false", "00" or empty, loads as
  // true.
  const std::pair<std::string, bool> booleans[] = {{"0", false}, {"1", true},  {"false", true},
                                                   {"00", true}, {" 0", true}, {"", true}};
  for (const auto& [text, expected] : booleans)
    EXPECT_EQ(load_with("auto_switch_enabled", text).auto_switch_enabled, expected) << text;

  // Modes match case-sensitively and without trimming; any unmatched text, empty included, becomes
  // SystemKey.
  const std::pair<std::string, SshAuthMode> modes[] = {
      {"password", SshAuthMode::Password},   {"Password", SshAuthMode::SystemKey},
      {"key_path", SshAuthMode::KeyPath},    {"KEY_PATH", SshAuthMode::SystemKey},
      {" password", SshAuthMode::SystemKey}, {"", SshAuthMode::SystemKey},
      {"system_key", SshAuthMode::SystemKey}};
  for (const auto& [text, expected] : modes)
    EXPECT_EQ(load_with("ssh_auth_mode", text).ssh_auth_mode, expected) << text;
}

TEST(Settings, CandidateListRule) {
  using L = std::vector<std::string>;
  const std::pair<std::string, L> cases[] = {
      {"[]", {}},
      {" [ \"a\" , \"b\" ] \n", {"a", "b"}},
      {"[\"a\",\"a\",\"\"]", {"a", "a", ""}},
      {"[\"a\\u00e9\\n\"]", {"a\xC3\xA9\n"}},
      {"[1]", {}},
      {"[\"a\",[\"b\"]]", {}},
      {"null", {}},
      {"{}", {}},
      {"", {}},
      {"[\"a\"] x", {}},
      {"[\"a\"", {}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(load_with("candidate_nodes", text).candidate_nodes, expected) << text;
}

TEST(Settings, CandidateListIsWrittenCompactWithMinimalEscapes) {
  EXPECT_EQ(write_string_list({}), "[]");
  EXPECT_EQ(write_string_list({"a\"b\\c\nd", "x/y\xC3\xA9", std::string("\x01\t\b\f\r", 5)}),
            "[\"a\\\"b\\\\c\\nd\",\"x/y\xC3\xA9\",\"\\u0001\\t\\b\\f\\r\"]");
}

TEST(Settings, CandidateListEscapesEveryControlCharacterAndNothingElse) {
  std::string controls;
  std::string escaped;
  for (int c = 0; c < 0x20; ++c) {
    controls += static_cast<char>(c);
    switch (c) {
      case '\b':
        escaped += "\\b";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\f':
        escaped += "\\f";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += fmt::format("\\u{:04x}", c);
    }
  }
  // DEL, HTML-sensitive characters, U+2028 and a four-byte emoji must all come out unescaped.
  const std::string plain = "\x7f/'<>&\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80 ~";
  EXPECT_EQ(write_string_list({controls, plain, "\"\\\"", ""}),
            "[\"" + escaped + "\",\"" + plain + "\",\"\\\"\\\\\\\"\",\"\"]");
  EXPECT_EQ(parse_string_list(write_string_list({controls, plain})),
            (std::vector<std::string>{controls, plain}));
}

TEST(Settings, SaveThenLoadGivesTheSameValue) {
  Settings s;
  s.check_interval_min = UINT64_MAX;
  s.fail_threshold = 0;
  s.cooldown_min = 0;
  s.ssh_port = 65535;
  // Leading and trailing spaces must survive the round trip, so neither saving nor loading trims
  // these texts.
  s.ssh_user = "  -oProxyCommand=x ";
  s.ssh_auth_mode = SshAuthMode::KeyPath;
  s.ssh_password = "p'a\"ss word";
  s.ssh_key_path = " /k ";
  s.gateway_override = "10.0.0.1";
  s.gen204_url = "";
  s.candidate_nodes = {"a\"\\\n", "", "a", "\xE2\x82\xAC/"};
  s.auto_switch_enabled = false;
  s.push_url = "http://x/";
  s.push_interval_min = 1;
  s.listen_addr = "";
  std::map<std::string, std::string, std::less<>> stored;
  // The transparent comparator lets find take the string_view key directly; find->second assumes
  // every key that is loaded was saved.
  for (auto& [k, v] : settings_to_texts(s)) stored[std::string(k)] = v;
  EXPECT_EQ(settings_from_texts([&](std::string_view k) { return stored.find(k)->second; }), s);
}

TEST(Settings, ViewHidesThePassword) {
  Settings s;
  // Any non-empty password counts as set, even a single space.
  s.ssh_password = " ";
  EXPECT_TRUE(settings_view(s).ssh_password_set);
  s.ssh_password.clear();
  EXPECT_FALSE(settings_view(s).ssh_password_set);
}

}  // namespace
}  // namespace corvane
