/*
 * Tests how request bodies and queries are read and rejected. `is_json_content_type` gates JSON
 * bodies, and fixed helpers build the 415, 413 and 400 buffering rejections. `read_json` fills a
 * payload and returns a response only when it rejects. Malformed JSON gives 400 with the SYNTAX
 * prefix, and a well-formed value of the wrong shape gives 422 with the DATA prefix, a field path
 * and a line and column. `rejection` wraps `read_json` for terse checks. `settings_body` and
 * `settings_with` build a valid settings object to vary. `read_query` is checked the same way for
 * the history `days` parameter.
 */
#include <gtest/gtest.h>

#include <string>

#include "text.hpp"
#include "web/body.hpp"

namespace corvane::web {
namespace {

// The two prefixes tell the 400 syntax rejections apart from the 422 shape rejections.
constexpr std::string_view SYNTAX = "Failed to parse the request body as JSON: ";
constexpr std::string_view DATA = "Failed to deserialize the JSON body into the target type: ";

// Holds the status and a copy of the body text so the response can be dropped.
struct Rejection {
  unsigned status;
  std::string text;
};

// Returns nullopt when the body is accepted. Every rejection must also be plain UTF-8 text.
template <class Payload>
std::optional<Rejection> rejection(std::string_view body) {
  Payload p;
  auto r = read_json(body, p);
  if (!r) return std::nullopt;
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  return Rejection{r->status, std::string(r->body_view())};
}

TEST(JsonContentType, AcceptsJsonAndSuffixedJsonWithParameters) {
  struct Case {
    std::optional<std::string_view> value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=\"utf-8\"", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; q=1", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json\x01", false},
      {"application/json; name=\xc3\xa9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_json_content_type(c.value), c.json) << (c.value ? *c.value : "<absent>");
}

TEST(JsonContentType, RejectionTextsAreTheFixedMessages) {
  auto r415 = reject_json_content_type();
  EXPECT_EQ(r415.status, 415u);
  EXPECT_EQ(r415.body_view(), "Expected request with `Content-Type: application/json`");
  auto r413 = reject_body_too_large();
  EXPECT_EQ(r413.status, 413u);
  EXPECT_EQ(r413.body_view(), "Failed to buffer the request body: length limit exceeded");
  auto r400 = reject_body_unreadable("bad chunk");
  EXPECT_EQ(r400.status, 400u);
  EXPECT_EQ(r400.body_view(), "Failed to buffer the request body: bad chunk");
  EXPECT_EQ(r400.header("Content-Type"), "text/plain; charset=utf-8");
  // Header names are looked up without regard to ASCII case, and whole.
  EXPECT_EQ(r400.header("content-TYPE"), "text/plain; charset=utf-8");
  EXPECT_EQ(r400.header("Content-Typ"), std::nullopt);
  EXPECT_EQ(r400.header("Content-Types"), std::nullopt);
}

TEST(JsonBody, NodePayloadFormsAndRejections) {
  struct Case {
    std::string body;
    unsigned status;  // 0: accepted
    std::string text;
  } cases[] = {
      {R"({"node_id":"hk1"})", 0, "hk1"},
      {R"({"other":[1,{"a":2}],"node_id":"hk1","other":3})", 0, "hk1"},
      {R"(["hk2"])", 0, "hk2"},
      {" \n{\"node_id\" : \"\"}\t", 0, ""},
      {"{", 400, ""},
      {"", 400, ""},
      {R"({"node_id":"a"} x)", 400, ""},
      {R"({"node_id":"a"}{})", 400, ""},
      {R"({"node_id":"a",})", 400, ""},
      {"{}", 422, std::string(DATA) + "missing field `node_id` at line 1 column 2"},
      {"{\n  \"x\": 1\n}", 422, std::string(DATA) + "missing field `node_id` at line 3 column 1"},
      {"[]", 422,
       std::string(DATA) +
           "invalid length 0, expected struct SwitchPayload with 1 element at line 1 column 2"},
      {R"(["a","b"])", 422,
       std::string(DATA) +
           "invalid length 2, expected struct SwitchPayload with 1 element at line 1 column 9"},
      {R"("hk2")", 422,
       std::string(DATA) +
           "invalid type: string \"hk2\", expected struct SwitchPayload at line 1 column 5"},
      {"null", 422,
       std::string(DATA) + "invalid type: null, expected struct SwitchPayload at line 1 column 4"},
      {"12", 422,
       std::string(DATA) +
           "invalid type: integer `12`, expected struct SwitchPayload at line 1 column 2"},
      {R"({"node_id":5})", 422,
       std::string(DATA) +
           "node_id: invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"node_id":null})", 422,
       std::string(DATA) + "node_id: invalid type: null, expected a string at line 1 column 15"},
      {R"({"node_id":["x"]})", 422,
       std::string(DATA) +
           "node_id: invalid type: sequence, expected a string at line 1 column 16"},
      {R"([7])", 422,
       std::string(DATA) + "[0]: invalid type: integer `7`, expected a string at line 1 column 2"},
      {R"({"node_id":"a","node_id":"b"})", 422,
       std::string(DATA) + "duplicate field `node_id` at line 1 column 24"},
  };
  // For 400 cases only the prefix is compared, because the syntax detail is checked in its own
  // test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SwitchPayload p;
    auto r = read_json(c.body, p);
    if (c.status == 0) {
      // The streamed text is only built when the assertion fails, which is when `r` holds a
      // rejection.
      ASSERT_FALSE(r) << r->body_view();
      EXPECT_EQ(p.node_id, c.text);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 400)
      EXPECT_EQ(r->body_view().substr(0, SYNTAX.size()), SYNTAX) << r->body_view();
    else
      EXPECT_EQ(r->body_view(), c.text);
  }
}

// The struct name in the message follows the payload type being filled.
TEST(JsonBody, TestNodePayloadNamesItself) {
  auto r = rejection<TestNodePayload>("[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->text,
      std::string(DATA) +
          "invalid length 0, expected struct TestNodePayload with 1 element at line 1 column 2");
  r = rejection<TestNodePayload>("true");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text,
            std::string(DATA) +
                "invalid type: boolean `true`, expected struct TestNodePayload at line 1 column 4");
}

TEST(JsonBody, SyntaxErrorsCarryPathLineAndColumn) {
  auto r = rejection<SwitchPayload>("{");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->text,
            std::string(SYNTAX) +
                "syntax error while parsing object key - unexpected end of input; expected "
                "string literal at line 1 column 1");

  r = rejection<SwitchPayload>("{\"node_id\": \"abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->text.substr(0, SYNTAX.size() + 9), std::string(SYNTAX) + "node_id: ") << r->text;

  r = rejection<SwitchPayload>("{\"node_id\": \"a\"}\n  x");
  ASSERT_TRUE(r);
  EXPECT_NE(r->text.find("at line 2 column 3"), std::string::npos) << r->text;
  EXPECT_EQ(r->text.find("node_id"), std::string::npos) << r->text;
}

TEST(JsonBody, SyntaxErrorTextNeverEchoesTheBody) {
  // An unterminated string that itself holds the text the reader puts
  // between its echo and what it expected, followed by bytes that are no text.
  const std::string body = "{\"node_id\": \"1'; expected \xb7\xb7\xb7";
  auto r = rejection<SwitchPayload>(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  // Invalid bytes in the body must not reach the message. It stays valid UTF-8, and neither the
  // planted `expected` text nor any `last read` echo appears.
  EXPECT_TRUE(is_valid_utf8(r->text)) << r->text;
  EXPECT_EQ(r->text.find("expected \xb7"), std::string::npos) << r->text;
  EXPECT_EQ(r->text.find("last read"), std::string::npos) << r->text;
}

TEST(JsonBody, NestingBeyond128LevelsIsMalformed) {
  // Depth counts the outer object plus levels-1 brackets. `nested(128)` is therefore 128 deep and
  // accepted, while `nested(129)` is rejected with its path starting at `x[0][0]`.
  auto nested = [](int levels) {
    return R"({"x":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + R"(,"node_id":"n"})";
  };
  EXPECT_FALSE(rejection<SwitchPayload>(nested(128)));
  auto r = rejection<SwitchPayload>(nested(129));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_NE(r->text.find("recursion limit exceeded"), std::string::npos) << r->text;
  EXPECT_EQ(r->text.substr(0, SYNTAX.size() + 7), std::string(SYNTAX) + "x[0][0]") << r->text;
}

// Holds all eight required settings fields. `extra` is placed before the closing brace, so it must
// start with a comma.
std::string settings_body(const std::string& extra = "") {
  return R"({"check_interval_min":5,"fail_threshold":2,"cooldown_min":10,"ssh_port":22,)"
         R"("ssh_auth_mode":"password","gen204_url":"http://x/","auto_switch_enabled":true,)"
         R"("push_interval_min":15)" +
         extra + "}";
}

// The required settings with one value replaced.
std::string settings_with(std::string_view key, std::string_view value) {
  std::string body = settings_body();
  const std::string at = "\"" + std::string(key) + "\":";
  // The key is found with its quotes and colon, and its value runs to the next comma or brace. For
  // example, `settings_with("ssh_port", "65536")` replaces `22`. Only keys present in
  // `settings_body` work here.
  auto start = body.find(at) + at.size();
  auto end = body.find_first_of(",}", start);
  return body.replace(start, end - start, value);
}

// Absent optional texts stay nullopt, `ssh_key_path` defaults to an empty string, and
// `candidate_nodes` defaults to empty.
TEST(JsonBody, SettingsPayloadDefaultsAndOptionalTexts) {
  SettingsPayload p;
  ASSERT_FALSE(read_json(settings_body(), p));
  EXPECT_EQ(p.check_interval_min, 5u);
  EXPECT_EQ(p.fail_threshold, 2u);
  EXPECT_EQ(p.ssh_port, 22u);
  EXPECT_EQ(p.ssh_auth_mode, "password");
  EXPECT_FALSE(p.ssh_user);
  EXPECT_FALSE(p.ssh_password);
  EXPECT_FALSE(p.listen_addr);
  EXPECT_EQ(p.ssh_key_path, "");
  EXPECT_TRUE(p.candidate_nodes.empty());

  // A field given twice is rejected even when both values are fine.
  auto dup = rejection<SettingsPayload>(settings_body(R"(,"fail_threshold":3)"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->status, 422u);
  EXPECT_NE(dup->text.find("duplicate field `fail_threshold`"), std::string::npos);

  // This body still passes with zero intervals, the u32 and u16 maxima and a null `ssh_user`.
  // Spaces inside the password and listen text are kept, duplicate candidates stay in order, and
  // the unknown `ssh_password_set` key is ignored.
  SettingsPayload r;
  ASSERT_FALSE(read_json(
      R"({"check_interval_min":0,"fail_threshold":4294967295,"cooldown_min":0,"ssh_port":65535,)"
      R"("ssh_user":null,"ssh_auth_mode":"x","ssh_password":" pw ","gen204_url":"",)"
      R"("candidate_nodes":["b","a","b"],"auto_switch_enabled":false,"push_interval_min":0,)"
      R"("ssh_password_set":true,"listen_addr":" 127.0.0.1:1 "})",
      r));
  EXPECT_EQ(r.fail_threshold, 4294967295u);
  EXPECT_EQ(r.ssh_port, 65535u);
  EXPECT_FALSE(r.ssh_user);
  EXPECT_EQ(r.ssh_password, " pw ");
  EXPECT_EQ(r.candidate_nodes, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(r.listen_addr, " 127.0.0.1:1 ");
  EXPECT_FALSE(r.auto_switch_enabled);
}

// Numbers beyond u64 are reported as floating point, and `5e0` shows as `5.0`, while a negative is
// an invalid value. Only the prefix is compared, since the position suffix differs between cases.
TEST(JsonBody, SettingsPayloadShapeRejections) {
  struct Case {
    std::string body;
    std::string detail;
  } cases[] = {
      {R"({"gen204_url":"u"})", "missing field `check_interval_min`"},
      {R"({"check_interval_min":1,"fail_threshold":1,"cooldown_min":1,"ssh_port":1,)"
       R"("ssh_auth_mode":"a","auto_switch_enabled":true,"push_interval_min":1})",
       "missing field `gen204_url`"},
      {settings_with("check_interval_min", R"("5")"),
       "check_interval_min: invalid type: string \"5\", expected u64"},
      {settings_with("check_interval_min", "5.0"),
       "check_interval_min: invalid type: floating point `5.0`, expected u64"},
      {settings_with("check_interval_min", "5e0"),
       "check_interval_min: invalid type: floating point `5.0`, expected u64"},
      {settings_with("check_interval_min", "-1"),
       "check_interval_min: invalid value: integer `-1`, expected u64"},
      {settings_with("check_interval_min", "18446744073709551616"),
       "check_interval_min: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {settings_with("fail_threshold", "4294967296"),
       "fail_threshold: invalid value: integer `4294967296`, expected u32"},
      {settings_with("ssh_port", "65536"),
       "ssh_port: invalid value: integer `65536`, expected u16"},
      {settings_with("auto_switch_enabled", "1"),
       "auto_switch_enabled: invalid type: integer `1`, expected a boolean"},
      {settings_with("ssh_auth_mode", "null"),
       "ssh_auth_mode: invalid type: null, expected a string"},
      {settings_body(R"(,"ssh_key_path":null)"),
       "ssh_key_path: invalid type: null, expected a string"},
      {settings_body(R"(,"ssh_user":1)"), "ssh_user: invalid type: integer `1`, expected a string"},
      {settings_body(R"(,"candidate_nodes":["a",2])"),
       "candidate_nodes[1]: invalid type: integer `2`, expected a string"},
      {settings_body(R"(,"candidate_nodes":null)"),
       "candidate_nodes: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = rejection<SettingsPayload>(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422u);
    EXPECT_EQ(r->text.substr(0, DATA.size() + c.detail.size()), std::string(DATA) + c.detail)
        << r->text;
  }
}

// Entries are split on commas and trimmed, and the first bad entry is named. Blank or empty text
// and null are accepted. Text holding only a comma and spaces is refused as having no valid
// addresses.
TEST(JsonBody, SettingsListenTextIsReadAsStartUpReadsIt) {
  struct Case {
    std::string value;    // the JSON value of listen_addr
    std::string refusal;  // empty: accepted
  } cases[] = {
      {R"("not an addr")", "listen_addr: invalid listen address: not an addr at line 1 column "},
      {R"(" 127.0.0.1:1, localhost:80 ")", "listen_addr: invalid listen address: localhost:80 at"},
      {R"("127.0.0.1:65536")", "listen_addr: invalid listen address: 127.0.0.1:65536 at"},
      {R"(" , ")", "listen_addr: listen_addr has no valid addresses: , at"},
      {R"(" 127.0.0.1:1 , [::1]:2 ")", ""},
      {R"("0.0.0.0:80,0.0.0.0:8088")", ""},
      {R"(" \t ")", ""},
      {R"("")", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string body = settings_body(R"(,"listen_addr":)" + c.value);
    auto r = rejection<SettingsPayload>(body);
    if (c.refusal.empty()) {
      EXPECT_FALSE(r) << r->text;
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422u);
    EXPECT_EQ(r->text.substr(0, DATA.size() + c.refusal.size()), std::string(DATA) + c.refusal);
  }
  // Column 18 is just past the `"x"` value. This shows the listen text is checked as it is read,
  // before the missing required fields are reported.
  auto exact = rejection<SettingsPayload>(R"({"listen_addr":"x","check_interval_min":1})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->text,
            std::string(DATA) + "listen_addr: invalid listen address: x at line 1 column 18");
  auto array = rejection<SettingsPayload>(
      R"([1,2,3,4,"u","key_path","p","/k","10.0.0.1","http://g/",["a"],false,"http://p/",6,"x"])");
  ASSERT_TRUE(array);
  // In the array form the path is the element index, and index 14 is the listen text.
  EXPECT_EQ(array->text, std::string(DATA) + "[14]: invalid listen address: x at line 1 column 85");
}

// The asserted positions are: 0 `check_interval_min`, 3 `ssh_port`, 4 `ssh_user`, 7
// `ssh_key_path`, 10 `candidate_nodes`, 13 `push_interval_min` and 14 `listen_addr`.
TEST(JsonBody, SettingsPayloadArrayForm) {
  const std::string fifteen =
      R"([1,2,3,4,"u","key_path","p","/k","10.0.0.1","http://g/",["a"],false,"http://p/",6,"0.0.0.0:9"])";
  SettingsPayload p;
  ASSERT_FALSE(read_json(fifteen, p));
  EXPECT_EQ(p.check_interval_min, 1u);
  EXPECT_EQ(p.ssh_port, 4u);
  EXPECT_EQ(p.ssh_user, "u");
  EXPECT_EQ(p.ssh_key_path, "/k");
  EXPECT_EQ(p.candidate_nodes, std::vector<std::string>{"a"});
  EXPECT_EQ(p.push_interval_min, 6u);
  EXPECT_EQ(p.listen_addr, "0.0.0.0:9");

  // Cutting at the last comma drops the final element, so fourteen elements leave `listen_addr`
  // out. Thirteen fall short of the required fields and are refused.
  const std::string fourteen = fifteen.substr(0, fifteen.rfind(',')) + "]";
  SettingsPayload q;
  ASSERT_FALSE(read_json(fourteen, q));
  EXPECT_FALSE(q.listen_addr);
  EXPECT_EQ(q.push_interval_min, 6u);

  const std::string thirteen = fourteen.substr(0, fourteen.rfind(',')) + "]";
  auto r = rejection<SettingsPayload>(thirteen);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422u);
  EXPECT_NE(r->text.find("invalid length 13, expected struct SettingsPayload with 15 elements"),
            std::string::npos)
      << r->text;
}

// Both fields are required. A missing one is reported where the object closes, as at column 28
// here.
TEST(JsonBody, AutoPayloadNeedsBothFields) {
  AutoPayload p;
  ASSERT_FALSE(read_json(R"({"candidate_nodes":["x","x"],"auto_switch_enabled":false})", p));
  EXPECT_FALSE(p.auto_switch_enabled);
  EXPECT_EQ(p.candidate_nodes, (std::vector<std::string>{"x", "x"}));

  auto r = rejection<AutoPayload>(R"({"auto_switch_enabled":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, std::string(DATA) + "missing field `candidate_nodes` at line 1 column 28");
  r = rejection<AutoPayload>("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, std::string(DATA) + "missing field `auto_switch_enabled` at line 1 column 2");
  r = rejection<AutoPayload>(R"([true])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text,
            std::string(DATA) +
                "invalid length 1, expected struct AutoPayload with 2 elements at line 1 column 6");
}

// Keys are percent-decoded and then matched exactly, so `d%61ys` counts while `Days` and bare keys
// are ignored, and a bad escape in another pair does no harm. A raw `+` fails like `%20`, but
// `%2B5` reads as 5. Leading zeros and `-0` are accepted. A second `days` is refused before its
// value is parsed.
TEST(HistoryQueryReader, DaysValuesAndFailures) {
  constexpr std::string_view PREFIX = "Failed to deserialize query string: ";
  struct Case {
    std::string_view query;
    std::optional<std::int64_t> days;
    std::string_view error;  // empty: read
  } cases[] = {
      {"", std::nullopt, ""},
      {"&&", std::nullopt, ""},
      {"Days=3&DAYS=4&x", std::nullopt, ""},
      {"days=7", 7, ""},
      {"x=%zz&days=-3&y", -3, ""},
      {"days=%2B5", 5, ""},
      {"d%61ys=12", 12, ""},
      {"days=9223372036854775807", 9223372036854775807, ""},
      {"days=-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"days=-0", 0, ""},
      {"days=000000000000000000000042", 42, ""},
      {"days=", std::nullopt, "cannot parse integer from empty string"},
      {"days", std::nullopt, "cannot parse integer from empty string"},
      {"days=+5", std::nullopt, "invalid digit found in string"},
      {"days=-", std::nullopt, "invalid digit found in string"},
      {"days=%2B", std::nullopt, "invalid digit found in string"},
      {"days=%2B-1", std::nullopt, "invalid digit found in string"},
      {"days=--1", std::nullopt, "invalid digit found in string"},
      {"days=1.5", std::nullopt, "invalid digit found in string"},
      {"days=abc", std::nullopt, "invalid digit found in string"},
      {"days=%205", std::nullopt, "invalid digit found in string"},
      {"days=9223372036854775808", std::nullopt, "number too large to fit in target type"},
      {"days=-9223372036854775809", std::nullopt, "number too small to fit in target type"},
      // The first fault found names it.
      {"days=99999999999999999999x", std::nullopt, "number too large to fit in target type"},
      {"days=-99999999999999999999x", std::nullopt, "number too small to fit in target type"},
      {"days=12x99999999999999999999", std::nullopt, "invalid digit found in string"},
      {"days=1&days=2", std::nullopt, "duplicate field `days`"},
      {"days=1&days=x", std::nullopt, "duplicate field `days`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HistoryQuery q;
    auto r = read_query(c.query, q);
    if (c.error.empty()) {
      ASSERT_FALSE(r) << r->body_view();
      // With no `days` key, `days` stays nullopt.
      EXPECT_EQ(q.days, c.days);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400u);
      EXPECT_EQ(r->body_view(), std::string(PREFIX) + std::string(c.error));
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace corvane::web
