#pragma once
// The main thread of the desktop shell: work is handed to the GTK main loop through
// g_idle_add_full on the default main context (g_main_context_invoke would run it in place when
// no loop is running yet).
#include <functional>
#include <thread>

#include "shell/runtime/main_thread.h"

namespace korvane::shell::gtk {

class GlibMainThread final : public MainThread {
 public:
  // The constructing thread becomes the main thread.
  GlibMainThread() : owner_(std::this_thread::get_id()) {}
  void post(std::function<void()> fn) override;
  bool is_current() const override { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_;
};

// Runs fn once on the main loop, from any thread, in posting order.
void post_to_main(std::function<void()> fn);

}  // namespace korvane::shell::gtk
