// The bytes the binary route holds at once, across its calls. A call's body
// is read into the host's memory and stays there, as the call's payload,
// until the call has been answered; without a bound, a page that sends
// large calls faster than they are answered makes the host hold all of
// them. Each call takes a share of one budget as its body is read and gives
// it back once it is answered; a call whose body does not fit in what is
// left is refused whole, before anything of it is run.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace zelvor::shell {

// The largest body one call may carry. The largest body the program sends
// is a vault record of the MLS state: about 25 KB per conversation, a few
// megabytes at two hundred conversations; 32 MiB leaves that room to grow
// tenfold.
inline constexpr std::size_t kMaxBinaryCallBytes = std::size_t(32) << 20;
// The bodies held at once across calls: two of the largest bodies, or a
// great many ordinary ones (a record read or written is a few kilobytes).
// Reading a body briefly holds it twice (its pieces and the whole), so the
// host holds at most about twice this for the route.
inline constexpr std::size_t kBinaryBytesInFlight = std::size_t(64) << 20;

// The answers of the refusals (texts the page shows or acts on).
std::string binary_call_too_large_text();
std::string binary_call_busy_text();

class InFlightBudget {
  struct State {
    explicit State(std::size_t l) : limit(l) {}
    const std::size_t limit;
    std::atomic<std::size_t> used{0};
  };

 public:
  explicit InFlightBudget(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

  // One call's part of the budget, given back when destroyed (from any
  // thread). A share may outlive its budget.
  class Share {
   public:
    Share() = default;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    Share(Share&& o) noexcept : state_(std::move(o.state_)), held_(o.held_) { o.held_ = 0; }
    Share& operator=(Share&& o) noexcept;
    ~Share() { release(); }
    // Takes `n` more bytes; false, taking nothing, when they do not fit in
    // what is left of the budget.
    bool grow(std::size_t n);
    // Gives back what it holds beyond `n` bytes.
    void shrink_to(std::size_t n);
    std::size_t held() const { return held_; }
    // Gives every byte back at once.
    void release();

   private:
    friend class InFlightBudget;
    explicit Share(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
    std::size_t held_ = 0;
  };

  // A share holding nothing yet.
  Share share() const { return Share(state_); }
  std::size_t in_flight() const { return state_->used.load(); }
  std::size_t limit() const { return state_->limit; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelvor::shell
