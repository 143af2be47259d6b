#include "web/connections.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <limits>

namespace corvane::web {

bool Connections::full_of_busy() {
  const Limits limits = read_limits();
  std::lock_guard<std::mutex> lock(mutex_);
  // Those asked to close hold their descriptors until they are gone.
  if (live_.size() >= limits.ceiling) return true;
  if (live_.size() - closing_ < limits.cap) return false;
  return std::none_of(live_.begin(), live_.end(), [](const auto& c) { return evictable(*c); });
}

std::shared_ptr<Connection> Connections::admit(boost::asio::any_io_executor strand) {
  auto c = std::make_shared<Connection>(std::move(strand));
  const std::size_t limit = read_limits().cap;
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_.size() - closing_ >= limit) {
    auto oldest = std::find_if(live_.begin(), live_.end(),
                               [](const auto& other) { return evictable(*other); });
    if (oldest != live_.end()) {
      auto old = *oldest;
      old->closing = true;
      ++closing_;
      // A request that began meanwhile is answered first.
      boost::asio::post(old->strand, [old] {
        if (old->cancel && old->phase.load(std::memory_order_relaxed) != Phase::Busy) old->cancel();
      });
    }
  }
  c->where_ = live_.insert(live_.end(), c);
  return c;
}

void Connections::remove(const std::shared_ptr<Connection>& c) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (c->closing) --closing_;
  live_.erase(c->where_);
}

Connections::Limits Connections::read_limits() const {
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  if (fixed_cap_ != 0) return {fixed_cap_, NONE};
  // Read each time: the limit may be changed from outside.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return {NONE, NONE};
  const auto n = static_cast<std::size_t>(rl.rlim_cur);
  const std::size_t cap = std::max<std::size_t>({n / 2, n > 1024 ? n - 1024 : 0, 1});
  // Half of the rest may still be held by connections on their way out.
  return {cap, cap + (n - std::min(cap, n)) / 2};
}

bool Connections::evictable(const Connection& c) {
  return !c.closing && c.phase.load(std::memory_order_relaxed) != Phase::Busy;
}

}  // namespace corvane::web
