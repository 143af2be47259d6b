#include "log.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace corvane {
namespace {

TEST(LogFilter, DirectivesChooseTheMostSpecificTarget) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool shown;
  };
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
  for (const char* bad : {"info,corvane=loud", "verbose", "=info", "corvane=", "a b=info"})
    EXPECT_FALSE(parse_log_filter(bad)) << bad;
  EXPECT_TRUE(parse_log_filter("info,,corvane=debug,"));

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
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find(" WARN corvane::monitor: gen_204 unreachable failures=3\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line.substr(26, 2), "Z ") << line;

  test::LogCapture log("info", true);
  log_event("corvane", Level::Info, "colour");
  EXPECT_NE(log.text().find('\x1b'), std::string::npos);
}

TEST(LogLine, ACaptureRestoresTheWriterItReplaced) {
  test::LogCapture outer("info");
  {
    test::LogCapture inner("debug");
    log_event("corvane", Level::Debug, "inner");
    EXPECT_TRUE(log_enabled("corvane", Level::Debug));
  }
  // The outer writer is back, with its own filter.
  EXPECT_FALSE(log_enabled("corvane", Level::Debug));
  log_event("corvane", Level::Info, "outer");
  EXPECT_EQ(outer.lines(), std::vector<std::string>{" INFO corvane: outer"});
}

}  // namespace
}  // namespace corvane
