/*
 * Tests the logging front end. parse_log_filter turns a comma-separated list of directives into
 * per-target levels, log_filter_from_env supplies a fallback when the value is absent or
 * unreadable, and log_event writes single lines that test::LogCapture intercepts. The line tests
 * pin the exact layout, the colour escapes, and the escaping of control bytes and invalid UTF-8 in
 * messages and field values. A LogCapture swaps the process's writer for its lifetime and puts the
 * previous one back when destroyed.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ssh.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

using namespace std::string_literals;

TEST(LogFilter, DirectivesChooseTheMostSpecificTarget) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool shown;
  };
  // The longest matching target prefix wins whatever the directive order. Matching stops at ::
  // boundaries, so corvanex is held to the bare warn rather than corvane=debug. A target with no
  // match and no bare level shows nothing, the empty filter shows nothing, and level names ignore
  // case.
  const Case cases[] = {
      {"info,corvane=info", "corvane", Level::Info, true},
      {"info,corvane=info", "corvane", Level::Debug, false},
      {"info,corvane=info", "http::request", Level::Debug, false},
      {"info,corvane=info", "http::request", Level::Error, true},
      {"debug", "corvane::monitor", Level::Debug, true},
      {"warn,corvane=debug", "corvane::monitor", Level::Debug, true},
      {"warn,corvane=debug", "corvanex", Level::Info, false},
      {"debug,corvane=off", "corvane::pusher", Level::Error, false},
      {"corvane=trace,corvane::pusher=error", "corvane::pusher", Level::Warn, false},
      {"corvane::pusher=error,corvane=trace", "corvane::pusher", Level::Warn, false},
      {"corvane::pusher=error,corvane=trace", "corvane::monitor", Level::Trace, true},
      {"corvane=info", "other", Level::Error, false},
      {"", "corvane", Level::Error, false},
      {"INFO", "corvane", Level::Info, true},
  };
  for (const auto& c : cases) {
    auto f = parse_log_filter(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.target, c.level), c.shown) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, AnUnreadableDirectiveDropsTheWholeValue) {
  // Only blanks and tabs around a directive are dropped: other white space,
  // a line break or an NBSP, leaves it unreadable.
  for (const char* bad : {"info,corvane=loud", "verbose", "=info", "corvane=", "a b=info",
                          "debug\n", "info,\u00a0corvane=debug"})
    EXPECT_FALSE(parse_log_filter(bad)) << bad;
  // Empty directives from doubled or trailing commas are ignored rather than rejected.
  EXPECT_TRUE(parse_log_filter("info,,corvane=debug,"));
  auto spaced = parse_log_filter(" warn ,\t corvane=debug\t, ");
  ASSERT_TRUE(spaced);
  // A bare level becomes a directive with an empty target, kept in the order written.
  EXPECT_EQ(spaced->directives, (std::vector<std::pair<std::string, Level>>{
                                    {"", Level::Warn}, {"corvane", Level::Debug}}));

  // An unreadable value falls back to a filter that shows corvane at Info but not Debug. A null
  // value gives a filter that passes Warn for any target, and an empty string gives a filter that
  // passes nothing.
  auto fallback = log_filter_from_env("info,corvane=loud");
  EXPECT_TRUE(fallback.enabled("corvane", Level::Info));
  EXPECT_FALSE(fallback.enabled("corvane", Level::Debug));
  EXPECT_TRUE(log_filter_from_env(nullptr).enabled("x", Level::Warn));
  EXPECT_FALSE(log_filter_from_env("").enabled("corvane", Level::Error));
}

TEST(LogLine, OneLineWithLevelTargetMessageAndFields) {
  std::string line;
  {
    test::LogCapture log("debug");
    log_event("corvane::monitor", Level::Warn, "gen_204 unreachable", {{"failures", "3"}});
    log_event("corvane", Level::Trace, "hidden");
    line = log.text();
  }
  // Exactly one newline is written, because the debug filter drops the Trace event. Offsets 4 and
  // 26 pin the time stamp's shape: a dash after the year, and the UTC mark at index 26 followed by
  // a space.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find(" WARN corvane::monitor: gen_204 unreachable failures=3\n"),
            std::string::npos)
      << line;
  // Without colour requested, no escape byte appears anywhere in the line.
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line.substr(26, 2), "Z ") << line;

  // Colour: the level word in its colour, the target dim, field names italic.
  test::LogCapture log("trace", true);
  log_event("corvane::monitor", Level::Warn, "gen_204 unreachable", {{"failures", "3"}});
  log_event("corvane", Level::Trace, "t");
  log_event("corvane", Level::Debug, "d");
  log_event("corvane", Level::Info, "i");
  log_event("corvane", Level::Error, "e");
  // lines() strips time stamps. Level words are padded to five characters, so WARN and INFO carry
  // their leading space inside the colour code.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "\x1b[33m WARN\x1b[0m \x1b[2mcorvane::monitor:\x1b[0m gen_204 unreachable "
                "\x1b[3mfailures\x1b[0m=3",
                "\x1b[35mTRACE\x1b[0m \x1b[2mcorvane:\x1b[0m t",
                "\x1b[34mDEBUG\x1b[0m \x1b[2mcorvane:\x1b[0m d",
                "\x1b[32m INFO\x1b[0m \x1b[2mcorvane:\x1b[0m i",
                "\x1b[31mERROR\x1b[0m \x1b[2mcorvane:\x1b[0m e",
            }));
}

TEST(LogLine, OutsideTextStaysOnOneLineWithoutControlBytes) {
  // The router's error text embeds a forged log line with CR, LF, ESC and BEL. These must be
  // escaped so the forged text cannot start a line of its own or drive the terminal.
  const std::string router_error =
      SshError::non_zero(1,
                         "uci: Entry not found\n"
                         "2024-01-01T00:00:00.000000Z ERROR corvane: forged\r\n\x1b[2J\x1b]0;t\x07")
          .what();
  struct Case {
    std::string message;
    std::string value;
    std::string shown;  // the line after the time stamp
  } cases[] = {
      {"failed to read passwall state over ssh", router_error,
       " WARN corvane: failed to read passwall state over ssh error=ssh exited with status 1: uci: "
       "Entry not found\\n2024-01-01T00:00:00.000000Z ERROR corvane: forged\\r\\n\\u{1b}[2J"
       "\\u{1b}]0;t\\u{7}"},
      {"accept error: a\nb", "tab\there\0nul\x7f\xc2\x9b"s + "c1",
       " WARN corvane: accept error: a\\nb error=tab\\there\\0nul\\u{7f}\\u{9b}c1"},
      // Plain texts, quotes, backslashes and UTF-8 look as they are.
      {"listening \u2014 open http://127.0.0.1:0/ ",
       R"(Some("x\"y\\z") caf)"
       "\u00e9",
       " WARN corvane: listening \u2014 open http://127.0.0.1:0/  error=Some(\"x\\\"y\\\\z\") "
       "caf\u00e9"},
      {"bytes", "a\xff\xc2z", " WARN corvane: bytes error=a\uFFFD\uFFFDz"},
  };
  for (const auto& c : cases) {
    test::LogCapture log("info");
    log_event("corvane", Level::Warn, c.message, {{"error", c.value}});
    const std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.shown;
    // Every byte before the final newline must be printable, so no C0 control or DEL survives. The
    // cases show that C1 controls such as U+009B are escaped as well, and invalid UTF-8 bytes
    // become U+FFFD.
    EXPECT_TRUE(std::none_of(text.begin(), text.end() - 1, [](unsigned char b) {
      return b < 0x20 || b == 0x7f;
    })) << text;
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.shown});
  }
}

TEST(LogLine, ACaptureRestoresTheWriterItReplaced) {
  test::LogCapture outer("info");
  {
    test::LogCapture inner("debug");
    log_event("corvane", Level::Debug, "inner");
    // log_enabled follows the innermost capture's filter and reverts once that capture ends.
    EXPECT_TRUE(log_enabled("corvane", Level::Debug));
  }
  // The outer writer is back, with its own filter.
  EXPECT_FALSE(log_enabled("corvane", Level::Debug));
  log_event("corvane", Level::Info, "outer");
  EXPECT_EQ(outer.lines(), std::vector<std::string>{" INFO corvane: outer"});
}

}  // namespace
}  // namespace corvane
