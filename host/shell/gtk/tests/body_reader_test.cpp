#include "../body_reader.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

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

// A stream with a blocking read only: no read of its own that returns at
// once, not pollable. WebKit's stream of a request body is one of these
// when the body holds a file; GLib would then read it on a worker thread
// of its own, where WebKit's objects must never be touched.
struct BlockingStream {
  GInputStream parent;
};
struct BlockingStreamClass {
  GInputStreamClass parent;
};
struct BlockingStreamData {
  Bytes body;
  std::size_t at = 0;
  std::mutex mu;
  std::set<std::thread::id> read_on;
};
G_DEFINE_TYPE(BlockingStream, blocking_stream, G_TYPE_INPUT_STREAM)

BlockingStreamData* blocking_data(gpointer stream) {
  return static_cast<BlockingStreamData*>(g_object_get_data(G_OBJECT(stream), "zelvor-test-data"));
}

gssize blocking_read(GInputStream* in, void* buffer, gsize count, GCancellable*, GError**) {
  BlockingStreamData* d = blocking_data(in);
  std::lock_guard lk(d->mu);
  d->read_on.insert(std::this_thread::get_id());
  const std::size_t n = std::min(count, d->body.size() - d->at);
  std::copy_n(d->body.data() + d->at, n, static_cast<std::uint8_t*>(buffer));
  d->at += n;
  return gssize(n);
}

void blocking_stream_class_init(BlockingStreamClass* klass) { G_INPUT_STREAM_CLASS(klass)->read_fn = blocking_read; }
void blocking_stream_init(BlockingStream*) {}

// Whatever kind of stream WebKit hands over, it is read on the thread that
// runs the main loop, and the whole body arrives there.
TEST(BodyReader, ReadsAStreamWithoutAReadOfItsOwnOnTheLoopThread) {
  for (std::size_t size : {std::size_t(0), std::size_t(3000), 3 * MiB + 17}) {
    SCOPED_TRACE(size);
    GInputStream* in = G_INPUT_STREAM(g_object_new(blocking_stream_get_type(), nullptr));
    auto* data = new BlockingStreamData;
    data->body = pattern(size);
    g_object_set_data_full(G_OBJECT(in), "zelvor-test-data", data,
                           [](gpointer p) { delete static_cast<BlockingStreamData*>(p); });
    ASSERT_FALSE(G_IS_POLLABLE_INPUT_STREAM(in));
    InFlightBudget budget(64 * MiB);
    std::optional<BodyRead> got;
    std::thread::id done_on;
    read_body(in, 32 * MiB, budget.share(), [&](BodyRead r) {
      done_on = std::this_thread::get_id();
      got = std::move(r);
    });
    while (!got) g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(got->body);
    EXPECT_EQ(*got->body, data->body);
    EXPECT_EQ(done_on, std::this_thread::get_id());
    {
      std::lock_guard lk(data->mu);
      EXPECT_EQ(data->read_on, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    got.reset();
    g_object_unref(in);
  }
}

// A pollable stream whose bytes come in slowly (a pipe written by another
// thread): the reader waits for it on the loop and gets the whole body.
TEST(BodyReader, WaitsOnTheLoopForAStreamThatHasNothingYet) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  GInputStream* in = g_unix_input_stream_new(fds[0], TRUE);
  ASSERT_TRUE(g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(in)));
  const Bytes body = pattern(300000);
  std::thread writer([&] {
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::min<std::size_t>(40000, body.size() - at);
      ASSERT_EQ(write(fds[1], body.data() + at, n), ssize_t(n));
      at += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fds[1]);
  });
  InFlightBudget budget(64 * MiB);
  std::optional<BodyRead> got;
  read_body(in, 32 * MiB, budget.share(), [&](BodyRead r) { got = std::move(r); });
  while (!got) g_main_context_iteration(nullptr, TRUE);
  writer.join();
  ASSERT_TRUE(got->body);
  EXPECT_EQ(*got->body, body);
  got.reset();
  g_object_unref(in);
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
