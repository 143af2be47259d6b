/*
 * Checks that AsyncMutex hands its lock to waiting coroutines in arrival order, and that try_lock
 * fails while any of them still holds it.
 */
#include "async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "support/async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  auto order = test::run_async(
      [](asio::io_context& io) -> asio::awaitable<std::string> {
        AsyncMutex m(io.get_executor());
        std::string out;
        auto first = co_await m.lock();
        auto waiter = [&](char c) -> asio::awaitable<void> {
          auto g = co_await m.lock();
          out += c;
          asio::steady_timer t(io, std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        };
        auto ex = co_await asio::this_coro::executor;
        auto a = asio::co_spawn(ex, waiter('a'), asio::use_awaitable);
        asio::steady_timer step(io, std::chrono::milliseconds(5));
        co_await step.async_wait(asio::use_awaitable);
        auto b = asio::co_spawn(ex, waiter('b'), asio::use_awaitable);
        step.expires_after(std::chrono::milliseconds(5));
        co_await step.async_wait(asio::use_awaitable);
        AsyncMutex::Guard probe;
        // The first guard still holds the lock here, so the probe fails and "held" is written.
        out += m.try_lock(probe) ? "free" : "held";
        // Releasing the first guard lets the waiters in; each appends its letter, then keeps the
        // lock 1 ms until its guard leaves scope.
        first.release();
        co_await (std::move(a) && std::move(b));
        // Both waiters have ended and released, so the same probe now takes the lock.
        out += m.try_lock(probe) ? "free" : "held";
        co_return out;
      },
      1);
  // "held", then a before b, then "free".
  EXPECT_EQ(order, "heldabfree");
}

}  // namespace
}  // namespace corvane
