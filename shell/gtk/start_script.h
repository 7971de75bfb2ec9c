#pragma once
// The shell's own start-up script, injected at document start into the top frame of the
// application's pages, before any page script: it hands the page client this launch's key of the
// command channel as window.__KORVANE_IPC__ (frozen, not writable).
#include <string>
#include <string_view>

namespace korvane::shell::gtk {

// `page_origin` is "scheme://host"; the script does nothing on a page of another origin.
std::string start_script(std::string_view secret, std::string_view page_origin, std::string_view raw_endpoint);

// A fresh per-launch key: 32 random bytes as hexadecimal text.
std::string new_channel_secret();

}  // namespace korvane::shell::gtk
