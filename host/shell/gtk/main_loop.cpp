/*
 * Hands closures to GLib's default context and, separately, remembers one thread's id for checks.
 * Posting asks GLib who owns the context and does not consult the marked id.
 */
#include "main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zelvor::shell {

bool post_to_main(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  // For the owner, `fn` finishes before this returns, so a lock the caller holds is still held
  // while it runs.
  if (g_main_context_is_owner(main)) {
    fn();
    return true;
  }
  // Always a queued source: handing the work to the context directly would
  // run it on this thread whenever no thread holds the loop at the moment.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // Idle sources start at priority 200; at 0 the work does not wait behind busier sources.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // The destroy notify frees the closure, so it is freed once even if the source never runs.
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, main);
  g_source_unref(source);
  return true;
}

namespace {
std::atomic<bool> main_marked{false};
std::thread::id main_thread;
}  // namespace

void mark_main_thread() {
  main_thread = std::this_thread::get_id();
  // Stored after the id, so a thread that reads true also sees the id.
  main_marked.store(true, std::memory_order_release);
}

bool on_main_thread() {
  return !main_marked.load(std::memory_order_acquire) || std::this_thread::get_id() == main_thread;
}

void main_thread_check_failed(const char* where, const char* file, int line) {
  char text[512];
  // Longer text is cut to 511 characters.
  std::snprintf(text, sizeof text, "[thread check] %s (%s:%d) ran off the thread of the window's loop\n", where, file,
                line);
  std::fputs(text, stderr);
  std::fflush(stderr);
  if (const char* log = std::getenv("ZELVOR_THREAD_CHECK_LOG"); log && *log) {
    if (std::FILE* f = std::fopen(log, "a")) {
      std::fputs(text, f);
      std::fclose(f);
    }
  }
  std::abort();
}

}  // namespace zelvor::shell
