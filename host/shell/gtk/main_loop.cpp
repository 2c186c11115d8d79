#include "main_loop.hpp"

#include <glib.h>

namespace zelvor::shell {

bool post_to_main(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return true;
  }
  // Always a queued source: handing the work to the context directly would
  // run it on this thread whenever no thread holds the loop at the moment.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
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

}  // namespace zelvor::shell
