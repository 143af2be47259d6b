/*
 * Checks how an error chain is printed at exit and how nested rethrows build that chain. The first
 * message follows "Error:". A single cause is indented four spaces. Several causes are numbered
 * from 0, and a cause's later lines line up under its text.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ExitError, PrintsTheChainLikeThis) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"boom"}, "Error: boom\n"},
      {{"invalid listen address: x:1", "invalid socket address syntax"},
       "Error: invalid listen address: x:1\n\nCaused by:\n    invalid socket address syntax\n"},
      {{"open database", "open sqlite database", "unable to open database file: /x/y.db"},
       "Error: open database\n\nCaused by:\n    0: open sqlite database\n"
       "    1: unable to open database file: /x/y.db\n"},
      {{"top", "line one\nline two"}, "Error: top\n\nCaused by:\n    line one\n    line two\n"},
      {{"top", "a", "b\nc"}, "Error: top\n\nCaused by:\n    0: a\n    1: b\n       c\n"},
  };
  for (const auto& [chain, expected] : cases) EXPECT_EQ(format_exit_error(chain), expected);
}

TEST(ExitError, ChainFollowsNestedExceptions) {
  try {
    try {
      try {
        throw std::runtime_error("sqlite says no");
      } catch (...) {
        rethrow_with("apply schema");
      }
    } catch (...) {
      rethrow_with("open database");
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(error_chain(e),
              (std::vector<std::string>{"open database", "apply schema", "sqlite says no"}));
    // top_message reads only the outermost message of the exception being handled.
    EXPECT_EQ(top_message(std::current_exception()), "open database");
  }
}

}  // namespace
}  // namespace corvane
