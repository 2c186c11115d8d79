#include "../main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zelvor::shell {
namespace {

// Runs the default context on this thread until `done`.
void iterate_until(const std::atomic<bool>& done) {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

// Answers from worker threads (the vault's writer, the Tor watcher) touch
// WebKit objects, so they must never run on the worker, not even while no
// thread is running the loop (before it starts, after it ended).
TEST(PostToMain, WorkFromAnotherThreadRunsOnTheLoopThreadOnly) {
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_TRUE(post_to_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    }));
  });
  worker.join();
  iterate_until(ran);
  EXPECT_EQ(ran_on, loop_thread);
}

// The check every use of WebKit and GTK makes: off the loop's thread it ends
// the program and names the place; on it, nothing happens.
TEST(MainThreadCheck, AUseOffTheLoopThreadEndsTheProgramNamingThePlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mark_main_thread();
        std::thread other([] { ZELVOR_ON_MAIN_THREAD("the reply to a page call"); });
        other.join();
      },
      "the reply to a page call .*main_loop_test.cpp:[0-9]+. ran off the thread of the window's loop");
  mark_main_thread();
  ZELVOR_ON_MAIN_THREAD("the loop's own thread");
}

TEST(PostToMain, WorkFromTheLoopThreadRunsAtOnce) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  bool at_once = false;
  struct Ctx {
    GMainLoop* loop;
    bool* at_once;
  } ctx{loop, &at_once};
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Ctx*>(p);
        bool ran = false;
        post_to_main([&] { ran = true; });
        *c->at_once = ran;
        g_main_loop_quit(c->loop);
        return G_SOURCE_REMOVE;
      },
      &ctx);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_TRUE(at_once);
}

}  // namespace
}  // namespace zelvor::shell
