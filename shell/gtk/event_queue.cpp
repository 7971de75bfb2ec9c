/*
 * Turns events, channel messages and replies into JSON delivery items and keeps them in one
 * mutex-guarded list until the main loop drains it. Every push goes through append, which answers
 * true at most once between two take_script calls and only while the page is ready; `scheduled_`
 * enforces that. page_gone and page_ready bracket each document: the first bumps the document
 * number and drops per-document items, the second opens delivery again.
 */
#include "shell/gtk/event_queue.h"

#include <fmt/format.h>

#include "base/json.h"

namespace korvane::shell::gtk {

namespace {
// The name goes through the JSON writer, so a quote or `</script>` in it stays inside a JSON
// string literal.
std::string js_string(std::string_view text) { return base::json::dump(base::json::Json(std::string(text))); }
}  // namespace

bool EventQueue::push_event(std::string_view event, std::string_view payload_json) {
  // Events are not per-document, so page_gone keeps them for the next page.
  return append(
      {fmt::format("{{\"kind\":\"event\",\"event\":{},\"payload\":{}}}", js_string(event), payload_json), false});
}

bool EventQueue::push_channel(std::uint64_t channel_id, std::string_view message_json) {
  return append(
      {fmt::format("{{\"kind\":\"channel\",\"channel\":{},\"message\":{}}}", channel_id, message_json), true});
}

bool EventQueue::push_reply(std::uint64_t document, std::string reply_json) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock, then released before append takes it again. A reply for a document
    // that page_gone has already replaced is dropped here, so it never reaches the next page.
    if (document != document_) return false;
  }
  return append({std::move(reply_json), true});
}

bool EventQueue::append(Item item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
  // Only the first push after a flush asks for one; later pushes ride on the flush already
  // scheduled until take_script clears the flag.
  if (!ready_ || scheduled_) return false;
  scheduled_ = true;
  return true;
}

std::uint64_t EventQueue::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

void EventQueue::page_gone() {
  std::lock_guard lock(mutex_);
  ready_ = false;
  ++document_;
  std::erase_if(items_, [](const Item& i) { return i.per_document; });
}

bool EventQueue::page_ready() {
  std::lock_guard lock(mutex_);
  ready_ = true;
  // Items queued while the page was not ready asked for no flush, so this call must ask for it.
  if (items_.empty() || scheduled_) return false;
  scheduled_ = true;
  return true;
}

std::string EventQueue::take_script() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mutex_);
    // Cleared even on the empty return, so the next push after any take asks for a new flush.
    scheduled_ = false;
    if (!ready_ || items_.empty()) return {};
    items.swap(items_);
  }
  std::size_t size = 0;
  // The +1 per item covers its separating comma; the extra 64 covers the `window.…([` and `]);`
  // wrapper.
  for (const auto& i : items) size += i.json.size() + 1;
  std::string script;
  script.reserve(size + 64);
  script += "window.";
  script += kDeliverFunction;
  script += "([";
  for (std::size_t n = 0; n < items.size(); ++n) {
    if (n) script += ',';
    script += items[n].json;
  }
  script += "]);";
  return script;
}

}  // namespace korvane::shell::gtk
