#include "shell/gtk/main_thread.h"

#include <glib.h>

namespace korvane::shell::gtk {

namespace {
gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void post_to_main(std::function<void()> fn) {
  // Sources of one priority are dispatched in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), destroy);
}

void GlibMainThread::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

}  // namespace korvane::shell::gtk
