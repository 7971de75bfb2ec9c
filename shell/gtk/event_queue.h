#pragma once
// What goes to one page: command replies, events and channel messages. Emitters on any thread
// only append; the main loop takes everything queued as one script per turn (one evaluation per
// item is far too slow). Nothing is handed out before the page's client has reported in.
//
// Each loaded document has a number. Replies and channel messages belong to the document whose
// calls produced them and are dropped when it goes away; events are kept for the next one.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::shell::gtk {

class EventQueue {
 public:
  // Each answers true when the caller must schedule a flush on the main loop.
  bool push_event(std::string_view event, std::string_view payload_json);
  bool push_channel(std::uint64_t channel_id, std::string_view message_json);
  // `reply_json` is a whole reply item; it is dropped unless `document` is still the current one.
  bool push_reply(std::uint64_t document, std::string reply_json);

  std::uint64_t document() const;
  // A new document replaced the old one: hold everything until it reports in.
  void page_gone();
  // The page's client reported in; answers true when a flush must be scheduled.
  bool page_ready();

  // On the main loop: the script that delivers every queued item in order, or an empty text
  // when there is nothing to deliver (or no page to deliver to).
  std::string take_script();

 private:
  struct Item {
    std::string json;
    bool per_document;
  };
  bool append(Item item);
  mutable std::mutex mutex_;
  std::vector<Item> items_;
  std::uint64_t document_ = 1;
  bool ready_ = false;
  bool scheduled_ = false;
};

// The page client's delivery function.
inline constexpr std::string_view kDeliverFunction = "__korvane_deliver";

}  // namespace korvane::shell::gtk
