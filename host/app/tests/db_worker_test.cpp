// The database commands on their own thread: the window's loop keeps
// turning while db_init derives the database key, the answers come back on
// the loop, in the order the commands came, and what was queued before the
// exit still runs.
#include <zelvor/app/db_worker.hpp>
#include <zelvor/app/dispatch.hpp>

#include "fake_app.hpp"
#include "main_loop.hpp"
#include "proc_helpers.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using zelvor::shell::Json;
using zelvor::test::FakeApp;

// Answers handed to the main loop, as the window's responders do; records
// each with the loop's tick count at the moment it arrived there.
struct Answers {
  struct One {
    std::string cmd;
    bool success;
    std::string text;
    int tick;
    bool on_loop_thread;
  };
  std::vector<One> got;
  int tick = 0;
  GMainLoop* loop = nullptr;
  std::size_t expected = 0;
  std::thread::id loop_thread;
};

class LoopResponder : public zelvor::shell::Responder {
 public:
  LoopResponder(Answers& a, std::string cmd) : a_(a), cmd_(std::move(cmd)) {}
  void ok(std::string t) override { post(true, std::move(t)); }
  void fail(std::string t) override { post(false, std::move(t)); }

 private:
  void post(bool success, std::string text) {
    zelvor::shell::post_to_main([&a = a_, cmd = cmd_, success, text = std::move(text)] {
      a.got.push_back({cmd, success, text, a.tick, std::this_thread::get_id() == a.loop_thread});
      if (a.got.size() == a.expected) g_main_loop_quit(a.loop);
    });
  }
  Answers& a_;
  std::string cmd_;
};

void send(FakeApp& app, Answers& a, const std::string& cmd, const Json& payload) {
  zelvor::shell::Invocation inv;
  inv.cmd = cmd;
  inv.payload.value = payload;
  inv.app = &app;
  inv.responder = std::make_shared<LoopResponder>(a, cmd);
  ASSERT_TRUE(zelvor::app::dispatch_command(std::move(inv)));
}

struct Fixture {
  zelvor::test::TempDir tmp;
  FakeApp app;
  std::shared_ptr<zelvor::app::DbWorker> worker = std::make_shared<zelvor::app::DbWorker>();
  Fixture() {
    ::unsetenv("ZELVOR_DATA_DIR");
    app.path_resolver.roaming = tmp.path();
    app.managed.manage(worker);
  }
};

// Runs the loop with a tick source of 1 ms until every answer came; `start`
// runs on the loop once it turns and returns the tick count it saw.
int run_loop(Answers& a, const std::function<void()>& start) {
  GMainContext* ctx = g_main_context_default();
  a.loop = g_main_loop_new(ctx, FALSE);
  a.loop_thread = std::this_thread::get_id();
  guint ticker = g_timeout_add(1, +[](gpointer p) -> gboolean {
    ++static_cast<Answers*>(p)->tick;
    return G_SOURCE_CONTINUE;
  }, &a);
  int tick_after_start = -1;
  struct Start {
    const std::function<void()>* fn;
    Answers* a;
    int* seen;
  } s{&start, &a, &tick_after_start};
  g_idle_add(+[](gpointer p) -> gboolean {
    auto* s = static_cast<Start*>(p);
    (*s->fn)();
    *s->seen = s->a->tick;
    return G_SOURCE_REMOVE;
  }, &s);
  g_main_loop_run(a.loop);
  g_source_remove(ticker);
  g_main_loop_unref(a.loop);
  return tick_after_start;
}

const Json kKey = {{"encryptionKey", "3f1c9a5e0b7d2468ace13579bdf02468ace13579bdf02468ace13579bdf0246"}};

TEST(DbWorker, TheLoopKeepsTurningWhileDbInitDerivesItsKeyAndTheAnswerComesBackOnIt) {
  Fixture f;
  Answers a;
  a.expected = 1;
  int after = run_loop(a, [&] { send(f.app, a, "db_init", kKey); });
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_TRUE(a.got[0].success) << a.got[0].text;
  EXPECT_EQ(a.got[0].text, "null");
  EXPECT_TRUE(a.got[0].on_loop_thread);
  // The command returned to the loop before its answer, and the loop's
  // ticks went on while the key was derived.
  EXPECT_GT(a.got[0].tick, after);
  f.worker->finish();
  zelvor::store::db_close(*f.app.managed.get<zelvor::store::DbState>());
}

TEST(DbWorker, CommandsSentBehindDbInitFindTheDatabaseOpenAndAreAnsweredInOrder) {
  Fixture f;
  Answers a;
  a.expected = 4;
  run_loop(a, [&] {
    send(f.app, a, "db_init", kKey);
    send(f.app, a, "db_create_user", {{"publicKey", "ab"}, {"name", "Ada"}});
    send(f.app, a, "db_get_user_by_pubkey", {{"publicKey", "ab"}});
    send(f.app, a, "db_get_user", {{"id", 5}});  // bad argument: answered at once, on the loop
  });
  ASSERT_EQ(a.got.size(), 4u);
  // The argument error needs no database and is answered first.
  EXPECT_EQ(a.got[0].cmd, "db_get_user");
  EXPECT_FALSE(a.got[0].success);
  std::vector<std::string> order;
  for (std::size_t i = 1; i < a.got.size(); ++i) {
    order.push_back(a.got[i].cmd);
    EXPECT_TRUE(a.got[i].success) << a.got[i].cmd << ": " << a.got[i].text;
    EXPECT_TRUE(a.got[i].on_loop_thread);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"db_init", "db_create_user", "db_get_user_by_pubkey"}));
  EXPECT_EQ(Json::parse(a.got[3].text).value("name", ""), "Ada");
  f.worker->finish();
  zelvor::store::db_close(*f.app.managed.get<zelvor::store::DbState>());
}

TEST(DbWorker, FinishRunsWhatWasQueuedAndLaterJobsRunOnTheCallersThread) {
  zelvor::app::DbWorker w;
  std::atomic<int> ran{0};
  std::thread::id worker_thread;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(w.submit([&, i] {
      if (i == 0) worker_thread = std::this_thread::get_id();
      EXPECT_EQ(ran.load(), i);  // in order
      ++ran;
    }));
  // A job that throws ends neither the thread nor the jobs behind it.
  ASSERT_TRUE(w.submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(w.submit([&] { ++ran; }));
  w.finish();
  EXPECT_EQ(ran.load(), 51);
  EXPECT_NE(worker_thread, std::this_thread::get_id());
  EXPECT_FALSE(w.submit([] {}));
  w.finish();
}

}  // namespace
