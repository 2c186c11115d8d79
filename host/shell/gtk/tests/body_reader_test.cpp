#include "../body_reader.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace zelvor::shell {
namespace {

constexpr std::size_t MiB = std::size_t(1) << 20;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 7 + 3);
  return b;
}

struct Outcome {
  BodyRead read;
  goffset consumed;  // bytes taken from the stream
};

// Reads `body` through a memory stream with the given limit and share, on
// this thread's main loop.
Outcome read_all(const Bytes& body, std::size_t limit, InFlightBudget::Share share) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  std::optional<BodyRead> got;
  read_body(in, limit, std::move(share), [&](BodyRead r) { got = std::move(r); });
  while (!got) g_main_context_iteration(nullptr, TRUE);
  Outcome out{std::move(*got), g_seekable_tell(G_SEEKABLE(in))};
  g_object_unref(in);
  return out;
}

struct Case {
  const char* what;
  std::size_t body;
  std::size_t limit;
  std::size_t budget;
  std::size_t held_by_others;  // bytes other calls hold of the budget
  std::size_t announced;       // taken ahead from the request's stated length
  BodyRefusal refusal;
};

// A body is taken whole only when it fits under the limit of one body and
// in what the other calls leave of the budget; otherwise the read stops
// early and gives back every byte it took.
TEST(BodyReader, TakesABodyWholeOrGivesEverythingBack) {
  const Case cases[] = {
      {"empty", 0, 32 * MiB, 64 * MiB, 0, 0, BodyRefusal::None},
      {"a small record", 3000, 32 * MiB, 64 * MiB, 0, 0, BodyRefusal::None},
      {"exactly the limit", 5 * MiB, 5 * MiB, 64 * MiB, 0, 0, BodyRefusal::None},
      {"one byte past the limit", 5 * MiB + 1, 5 * MiB, 64 * MiB, 0, 0, BodyRefusal::TooLarge},
      {"far past the limit", 40 * MiB, 5 * MiB, 64 * MiB, 0, 0, BodyRefusal::TooLarge},
      {"beside others, fits", 20 * MiB, 32 * MiB, 64 * MiB, 40 * MiB, 0, BodyRefusal::None},
      {"beside others, does not fit", 30 * MiB, 32 * MiB, 64 * MiB, 40 * MiB, 0, BodyRefusal::Busy},
      {"budget full", 10, 32 * MiB, 64 * MiB, 64 * MiB, 0, BodyRefusal::Busy},
      {"announced length taken once", 20 * MiB, 32 * MiB, 21 * MiB, 0, 20 * MiB, BodyRefusal::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InFlightBudget budget(c.budget);
    auto others = budget.share();
    ASSERT_TRUE(others.grow(c.held_by_others));
    auto share = budget.share();
    ASSERT_TRUE(share.grow(c.announced));
    const Bytes body = pattern(c.body);
    Outcome out = read_all(body, c.limit, std::move(share));
    EXPECT_EQ(out.read.refusal, c.refusal);
    if (c.refusal == BodyRefusal::None) {
      ASSERT_TRUE(out.read.body);
      EXPECT_EQ(*out.read.body, body);
      // The call holds its body's length until it is answered.
      EXPECT_EQ(out.read.share.held(), c.body);
      EXPECT_EQ(budget.in_flight(), c.held_by_others + c.body);
    } else {
      EXPECT_FALSE(out.read.body);
      EXPECT_EQ(out.read.share.held(), 0u);
      EXPECT_EQ(budget.in_flight(), c.held_by_others);
      // The read stopped early: never more than a piece past the limit or
      // what was left of the budget.
      EXPECT_LE(std::size_t(out.consumed), std::min(c.limit + 1, c.budget - c.held_by_others) + MiB);
    }
    out.read.share.release();
    others.release();
    EXPECT_EQ(budget.in_flight(), 0u);
  }
}

TEST(InFlightBudget, SharesAddUpAndGiveBackOnce) {
  InFlightBudget budget(100);
  auto a = budget.share();
  auto b = budget.share();
  EXPECT_TRUE(a.grow(60));
  EXPECT_FALSE(b.grow(41));
  EXPECT_EQ(b.held(), 0u);
  EXPECT_TRUE(b.grow(40));
  EXPECT_FALSE(a.grow(1));
  EXPECT_EQ(budget.in_flight(), 100u);
  a.shrink_to(10);
  EXPECT_EQ(budget.in_flight(), 50u);
  {
    auto moved = std::move(a);
    EXPECT_EQ(a.held(), 0u);
    a.release();  // the moved-from share gives nothing back
    EXPECT_EQ(budget.in_flight(), 50u);
  }
  EXPECT_EQ(budget.in_flight(), 40u);
  b = budget.share();
  EXPECT_EQ(budget.in_flight(), 0u);
  // A request larger than the whole budget is never taken.
  EXPECT_FALSE(b.grow(std::size_t(-1)));
}

}  // namespace
}  // namespace zelvor::shell
