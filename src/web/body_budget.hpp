#pragma once
// The bytes of request bodies held at once by every connection of one HTTP
// front, under one bound: each connection may keep a body of BODY_LIMIT,
// but the connection cap follows the descriptor limit, not memory.
#include <atomic>
#include <cstddef>

#include "web/reply.hpp"

namespace corvane::web {

// 32 bodies at the limit.
inline constexpr std::size_t BODIES_HELD_LIMIT = 32 * BODY_LIMIT;

// Shared by the connections of all threads; lock-free.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit = BODIES_HELD_LIMIT) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` more bytes; false, with nothing taken, when that would pass the bound.
  bool take(std::size_t n);
  void give_back(std::size_t n);
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// One request's share of the budget, given back when it goes, whatever way
// the request ends.
class BodyHold {
 public:
  BodyHold() = default;
  explicit BodyHold(BodyBudget& budget) : budget_(&budget) {}
  BodyHold(BodyHold&& other) noexcept;
  BodyHold& operator=(BodyHold&& other) noexcept;
  ~BodyHold() { release(); }

  // Grows the share to at least `total` bytes; false, the share unchanged,
  // when the budget has no room for it.
  bool cover(std::size_t total);
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace corvane::web
