/*
 * Checks that a Kick coalesces notifications into at most one stored wake-up, and that a notify
 * from another coroutine ends a pending wait promptly; both cases run on an io_context through
 * test::run_async.
 */
#include "kick.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "support/async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(Kick, KeepsAtMostOnePendingWakeUp) {
  auto woke = test::run_async([](asio::io_context& io) -> asio::awaitable<std::vector<bool>> {
    Kick kick(io.get_executor());
    // Three notifies before any wait leave one stored wake-up. The first wait consumes it and
    // pending() is false again, so the vector reads false, true, false.
    std::vector<bool> pending{kick.pending()};
    kick.notify();
    kick.notify();
    kick.notify();
    pending.push_back(kick.pending());
    co_await kick.wait();
    pending.push_back(kick.pending());
    co_return pending;
  });
  EXPECT_EQ(woke, (std::vector<bool>{false, true, false}));
}

TEST(Kick, WakesAWaiterAtOnce) {
  auto woke = test::run_async([](asio::io_context& io) -> asio::awaitable<bool> {
    Kick kick(io.get_executor());
    asio::steady_timer later(io, std::chrono::milliseconds(10));
    asio::steady_timer limit(io, std::chrono::seconds(30));
    auto notifier = [&]() -> asio::awaitable<void> {
      co_await later.async_wait(asio::use_awaitable);
      kick.notify();
    };
    // The || races the Kick's wait against a 30-second limit. Variant index 0 means the wait
    // finished first, which happens only if the notify 10 ms later woke it.
    auto r = co_await ((kick.wait() || limit.async_wait(asio::use_awaitable)) && notifier());
    co_return r.index() == 0;
  });
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace corvane
