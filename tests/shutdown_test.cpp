#include "shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdlib>

namespace corvane {
namespace {

namespace asio = boost::asio;

// The signal wait keeps its handlers for the rest of the process, so it is
// tried in a process of its own.
TEST(ShutdownDeathTest, AWaitAfterTheSignalCompletesAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        asio::io_context io;
        ShutdownWait signals(io.get_executor());
        ::raise(SIGTERM);  // before the wait: kept for it
        int waits = 0;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              co_await signals.wait();
              ++waits;
              co_await signals.wait();
              ++waits;
              ::raise(SIGINT);  // taken and dropped
              co_await signals.wait();
              ++waits;
            },
            asio::detached);
        io.run();
        std::_Exit(waits == 3 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane
