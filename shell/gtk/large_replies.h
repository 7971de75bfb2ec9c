#pragma once
// Large raw replies go to the page past the command channel: as sealed memory files through the
// window's page extension when it runs, else through the loopback reply listener.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/reply_listener.h"
#include "shell/runtime/invoke.h"

typedef struct _WebKitWebView WebKitWebView;

namespace korvane::shell::gtk {

// A window's page extension: once it reported in, large replies go to it as memory files.
struct PageExtension {
  std::atomic<bool> ready{false};
  std::atomic<std::uint64_t> next_token{1};
};

// A large raw reply on its way to the page: a memory file for the page extension, or the URL the
// page fetches it from on the reply listener.
struct Parked {
  std::uint64_t token = 0;
  int fd = -1;
  std::string url;
};

// On the main loop: hands the memory file to the view's page extension (which checks the page).
void send_to_extension(WebKitWebView* view, const Parked& parked);

struct LargeReplies {
  std::shared_ptr<ReplyListener> listener;
  std::size_t min_bytes = 0;

  // Absent for every other reply, which takes the channel. A large reply's bytes leave `reply`:
  // moved into a memory file (never copied whole beside themselves), or its file handed on.
  std::optional<Parked> park(Reply& reply, PageExtension* extension) const;
};

}  // namespace korvane::shell::gtk
