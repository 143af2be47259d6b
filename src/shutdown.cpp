#include "shutdown.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <vector>

namespace corvane {

ShutdownWait::ShutdownWait(boost::asio::any_io_executor ex)
    : signals_(std::make_unique<boost::asio::signal_set>(std::move(ex))) {
  boost::system::error_code ec;
  signals_->add(SIGINT, ec);
  if (!ec) signals_->add(SIGTERM, ec);
  failed_ = static_cast<bool>(ec);
}

boost::asio::awaitable<void> ShutdownWait::wait() {
  if (failed_ || !signals_) co_return;
  co_await signals_->async_wait(boost::asio::use_awaitable);
  // Never destroyed from here on: a destroyed set gives the signals their
  // default action back, and a second Ctrl-C would then kill the ending
  // daemon before its database is closed. Signals that reach the kept set
  // with no wait on it only mark it pending.
  static_cast<void>(signals_.release());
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
  std::erase(st.watches, this);
}

Stop::Stop(boost::asio::any_io_executor ex)
    : ended_(std::make_shared<decltype(ended_)::element_type>(std::move(ex), 0)) {}

void Stop::request() const {
  ended_->close();
}

boost::asio::awaitable<void> Stop::wait() const {
  // Completes with "channel closed": that is the stop.
  co_await ended_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace corvane
