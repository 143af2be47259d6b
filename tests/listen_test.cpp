/*
 * Tests parse_listen_addrs on comma-separated lists of listen addresses. Accepted input is
 * compared after formatting each endpoint back to text, and rejected input is compared by the
 * chain of exception messages it throws. The helpers shown and failure turn both outcomes into
 * string vectors, so each case is a single EXPECT_EQ.
 */
#include "listen.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

namespace corvane {
namespace {

std::vector<std::string> shown(std::string_view text) {
  std::vector<std::string> out;
  for (auto& ep : parse_listen_addrs(text)) out.push_back(format_socket_addr(ep));
  return out;
}

// Returns the messages of the thrown exception and its nested causes, as error_chain lists them.
// It returns an empty vector when parsing succeeds, which no expectation below equals.
std::vector<std::string> failure(std::string_view text) {
  try {
    parse_listen_addrs(text);
  } catch (const std::exception& e) {
    return error_chain(e);
  }
  return {};
}

TEST(ListenAddrs, ReadsPiecesInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(shown("0.0.0.0:80,0.0.0.0:8088"), (V{"0.0.0.0:80", "0.0.0.0:8088"}));
  EXPECT_EQ(shown(" 127.0.0.1:1 , ,\t[::1]:2 "), (V{"127.0.0.1:1", "[::1]:2"}));
  // Any Unicode white space: NBSP, ideographic space, line break.
  EXPECT_EQ(shown("\u00a0127.0.0.1:1\u3000,\n[::1]:2"), (V{"127.0.0.1:1", "[::1]:2"}));
  // Duplicates are kept rather than merged: the same endpoint given twice yields two entries.
  EXPECT_EQ(shown("127.0.0.1:0,127.0.0.1:0"), (V{"127.0.0.1:0", "127.0.0.1:0"}));
  EXPECT_EQ(shown("[2001:db8::1]:65535"), (V{"[2001:db8::1]:65535"}));
  // A port may have leading zeros; an octet may not.
  EXPECT_EQ(shown("127.0.0.1:000000000000000000080"), (V{"127.0.0.1:80"}));
  EXPECT_EQ(shown("255.0.10.1:1"), (V{"255.0.10.1:1"}));
}

TEST(ListenAddrs, RejectsWhatIsNotANumericSocketAddress) {
  for (const char* piece :
       {"localhost:80", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:+80", "::1:80",
        "[::1]", "1.2.3:80", "01.2.3.4:80", "256.1.1.1:80", "1.2.3.4.5:80", "127.0.0.1:-0",
        "127.0.0.1:0x50", "127.0.0.1:8 0", "[::1]:+80", "1.+2.3.4:80", "1.-2.3.4:80",
        "1.2.3.0255:80", "1.2.3.4a:80"}) {
    // Each bad piece follows a valid one, so one bad piece fails the whole list. The outer message
    // names the piece and the inner one gives the syntax reason.
    EXPECT_EQ(failure(std::string("127.0.0.1:1, ") + piece),
              (std::vector<std::string>{std::string("invalid listen address: ") + piece,
                                        "invalid socket address syntax"}))
        << piece;
  }
}

TEST(ListenAddrs, NothingButBlanksIsNoAddress) {
  // Empty pieces are skipped rather than rejected, so a list of only blanks and commas fails with
  // the whole original text, spaces included, in its message.
  EXPECT_EQ(failure(" , "), (std::vector<std::string>{"listen_addr has no valid addresses:  , "}));
  EXPECT_EQ(failure(""), (std::vector<std::string>{"listen_addr has no valid addresses: "}));
}

}  // namespace
}  // namespace corvane
