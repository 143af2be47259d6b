/*
 * Runtime helpers built on Asio. AsyncMutex and Kick each use a one-slot channel: a token in it
 * marks the mutex free, and a queued value marks a pending wake-up. pause_of turns minutes into a
 * clamped pause. The signal wait and the process-wide shutdown state coordinate begin_shutdown
 * with short-lived ShutdownHold and ShutdownWatch objects.
 */
#include "sync.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>
#include <vector>

#include "runtime.hpp"

namespace corvane {

asio::thread_pool& blocking_pool() {
  // Created on first use and sized by blocking_threads().
  static asio::thread_pool pool(blocking_threads());
  return pool;
}

std::chrono::milliseconds pause_of(std::uint64_t minutes, std::chrono::milliseconds unit) {
  // The limit is 3,153,600,000,000 ms. With a one-minute unit (60000 ms), 5 minutes give 300000
  // ms, and more than 52,560,000 minutes clamp to the limit. A unit of zero or less counts as 1
  // ms, and checking by division keeps the multiplication from overflowing.
  constexpr std::int64_t max = 100LL * 365 * 24 * 3600 * 1000;  // a century
  const auto per = std::max<std::int64_t>(unit.count(), 1);
  if (minutes > static_cast<std::uint64_t>(max / per)) return std::chrono::milliseconds(max);
  return std::chrono::milliseconds(static_cast<std::int64_t>(minutes) * per);
}

AsyncMutex::AsyncMutex(asio::any_io_executor ex) : token_(std::move(ex), 1) {
  // The initial token leaves the mutex unlocked: lock takes the token and release sends it back.
  token_.try_send(boost::system::error_code{});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await token_.async_receive(asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncMutex::try_lock(Guard& out) {
  // Fails without waiting when no token is in the slot.
  bool got = token_.try_receive([](boost::system::error_code) {});
  if (got) out = Guard(this);
  return got;
}

void AsyncMutex::Guard::release() {
  // Clearing m_ makes a second release, or the destructor after one, do nothing.
  if (m_ != nullptr) {
    m_->token_.try_send(boost::system::error_code{});
    m_ = nullptr;
  }
}

Kick::Kick(asio::any_io_executor ex) : slot_(std::move(ex), 1) {}

void Kick::notify() {
  // With the slot full, the send fails silently, so repeated notifications merge into one.
  slot_.try_send(boost::system::error_code{});
}

asio::awaitable<void> Kick::wait() {
  co_await slot_.async_receive(asio::use_awaitable);
}

namespace {
// Once one wait has seen the signal, later waits end at once: a wait that
// began just after the signal came must not hang the shutdown.
std::atomic<bool> shutdown_seen{false};
}  // namespace

ShutdownWait::ShutdownWait(asio::any_io_executor ex) : signals_(std::move(ex)) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  if (!ec) signals_.add(SIGTERM, ec);
  failed_ = static_cast<bool>(ec);
}

asio::awaitable<void> ShutdownWait::wait() {
  // Checked first, so a wait begun after another wait has seen the signal does not hang.
  if (failed_ || shutdown_seen) co_return;
  co_await signals_.async_wait(asio::use_awaitable);
  shutdown_seen = true;
}

asio::awaitable<void> shutdown_signal() {
  ShutdownWait waiter(co_await asio::this_coro::executor);
  co_await waiter.wait();
}

namespace {

struct ShutdownState {
  std::atomic<bool> begun{false};
  std::shared_mutex holds;  // shared by every ShutdownHold
  std::mutex watches_mutex;
  std::vector<ShutdownWatch*> watches;
};

// Never destroyed: holds and watches may live on threads still running at exit.
ShutdownState& shutdown_state() {
  static auto* state = new ShutdownState;
  return *state;
}

}  // namespace

void begin_shutdown() {
  auto& st = shutdown_state();
  {
    // The exclusive lock waits until no ShutdownHold lives, and the exchange lets only the first
    // caller go on to wake the watches.
    std::unique_lock lock(st.holds);
    if (st.begun.exchange(true)) return;
  }
  std::lock_guard lock(st.watches_mutex);
  for (ShutdownWatch* w : st.watches) w->wake_();
  st.watches.clear();
}

bool shutting_down() {
  return shutdown_state().begun.load();
}

ShutdownHold::ShutdownHold()
    : lock_(shutdown_state().holds), allowed_(!shutdown_state().begun.load()) {}

ShutdownWatch::ShutdownWatch(std::function<void()> wake) : wake_(std::move(wake)) {
  auto& st = shutdown_state();
  // This mutex is also the one the wake loop takes, and begun is set before that loop runs. A new
  // watch therefore either sees begun or is already listed when the loop runs.
  std::lock_guard lock(st.watches_mutex);
  if (st.begun) {
    wake_();
  } else {
    st.watches.push_back(this);
  }
}

ShutdownWatch::~ShutdownWatch() {
  auto& st = shutdown_state();
  std::lock_guard lock(st.watches_mutex);
  // Removing the watch here, under the mutex, keeps begin_shutdown from calling a destroyed watch.
  std::erase(st.watches, this);
}

}  // namespace corvane
