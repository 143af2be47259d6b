#include "state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

TEST(State, StartsEmptyAndHasNoTargetWithoutGateway) {
  asio::io_context io;
  AppState state(open_db(":memory:"), Settings{}, io.get_executor());
  auto st = state.status->get();
  EXPECT_FALSE(st.last_probe || st.passwall_state || st.updated_at || st.note);
  EXPECT_EQ(st.consecutive_failures, 0u);
  EXPECT_FALSE(state.ssh_target());
}

TEST(State, TargetIsASnapshotOfGatewayAndSettings) {
  asio::io_context io;
  AppState state(open_db(":memory:"), Settings{}, io.get_executor());
  AppState copy = state;  // copies share the values
  copy.gateway->set(asio::ip::make_address_v4("192.168.1.1"));

  auto first = state.ssh_target();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host, "192.168.1.1");
  EXPECT_EQ(first->port, 22);
  EXPECT_EQ(first->user, "root");
  EXPECT_EQ(first->auth_mode, SshAuthMode::SystemKey);
  EXPECT_EQ(first->password, "");
  EXPECT_EQ(first->key_path, "");
  EXPECT_EQ(first->askpass_exe.front(), '/');

  Settings changed;
  changed.ssh_user = "  admin ";
  changed.ssh_port = 2222;
  changed.ssh_auth_mode = SshAuthMode::Password;
  changed.ssh_password = "pw";
  state.settings->set(changed);
  auto second = state.ssh_target();
  EXPECT_EQ(first->user, "root");
  EXPECT_EQ(second->user, "  admin ");
  EXPECT_EQ(second->port, 2222);
  EXPECT_EQ(second->password, "pw");
  EXPECT_EQ(second->auth_mode, SshAuthMode::Password);
}

TEST(State, KickKeepsAtMostOnePendingWakeUp) {
  auto woke = test::run_async([](asio::io_context& io) -> asio::awaitable<std::vector<bool>> {
    Kick kick(io.get_executor());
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

TEST(State, KickWakesAWaiterAtOnce) {
  auto woke = test::run_async([](asio::io_context& io) -> asio::awaitable<bool> {
    Kick kick(io.get_executor());
    asio::steady_timer later(io, std::chrono::milliseconds(10));
    asio::steady_timer limit(io, std::chrono::seconds(30));
    auto notifier = [&]() -> asio::awaitable<void> {
      co_await later.async_wait(asio::use_awaitable);
      kick.notify();
    };
    auto r = co_await ((kick.wait() || limit.async_wait(asio::use_awaitable)) && notifier());
    co_return r.index() == 0;
  });
  EXPECT_TRUE(woke);
}

TEST(State, AsyncMutexWaitersGetTheLockInArrivalOrder) {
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
        out += m.try_lock(probe) ? "free" : "held";
        first.release();
        co_await (std::move(a) && std::move(b));
        out += m.try_lock(probe) ? "free" : "held";
        co_return out;
      },
      1);
  EXPECT_EQ(order, "heldabfree");
}

}  // namespace
}  // namespace corvane
