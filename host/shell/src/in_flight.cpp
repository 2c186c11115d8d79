/*
 * Counts the bytes that calls have in flight against one shared limit: a share adds to the count,
 * remembers how much it added in held_, and gives back no more than that when it shrinks, is
 * released or is assigned over.
 */
#include <zelvor/shell/in_flight.hpp>

#include <utility>

namespace zelvor::shell {

std::string binary_call_too_large_text() {
  return "the call carries more data than the host takes at once (" +
         std::to_string(kMaxBinaryCallBytes >> 20) + " MiB)";
}

std::string binary_call_busy_text() {
  return "the host is busy with the data of other calls; try again once they are answered";
}

InFlightBudget::Share& InFlightBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

bool InFlightBudget::Share::grow(std::size_t n) {
  if (!state_) return false;
  std::size_t used = state_->used.load();
  do {
    // Compares by subtraction, as used + n could overflow: with limit 100 and used 80, n = 20
    // passes and 21 fails.
    if (n > state_->limit || used > state_->limit - n) return false;
  } while (!state_->used.compare_exchange_weak(used, used + n));
  held_ += n;
  return true;
}

void InFlightBudget::Share::shrink_to(std::size_t n) {
  if (!state_ || held_ <= n) return;
  state_->used.fetch_sub(held_ - n);
  held_ = n;
}

void InFlightBudget::Share::release() {
  if (state_ && held_) state_->used.fetch_sub(held_);
  held_ = 0;
}

}  // namespace zelvor::shell
