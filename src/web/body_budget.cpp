/*
 * Keeps the request-body bytes held by all connections under one bound; a BodyHold grows its share
 * through cover and gives it back on release, move-assignment or destruction.
 */
#include "web/body_budget.hpp"

#include <utility>

namespace corvane::web {

bool BodyBudget::take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Checked against the room left, not as held + n, so a huge n cannot wrap past the bound;
    // after a lost race the loop rechecks against the fresh count.
    if (n > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give_back(std::size_t n) {
  held_.fetch_sub(n, std::memory_order_relaxed);
}

BodyHold::BodyHold(BodyHold&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool BodyHold::cover(std::size_t total) {
  if (total <= bytes_) return true;
  if (budget_ == nullptr || !budget_->take(total - bytes_)) return false;
  bytes_ = total;
  return true;
}

void BodyHold::release() {
  if (bytes_ != 0) budget_->give_back(std::exchange(bytes_, 0));
}

}  // namespace corvane::web
