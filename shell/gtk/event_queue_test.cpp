/*
 * Checks the queue only through its public calls: nothing is delivered before page_ready, one
 * flush request per drained batch, replacing the document, JSON quoting of event names, and each
 * emitter's order while two threads push and the loop drains.
 */
#include "shell/gtk/event_queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvane::shell::gtk {
namespace {

TEST(EventQueue, HoldsEverythingUntilThePageReportsIn) {
  EventQueue q;
  EXPECT_FALSE(q.push_event("bambu-state", R"({"a":1})"));
  EXPECT_FALSE(q.push_channel(3, "7"));
  EXPECT_EQ(q.take_script(), "");
  // True because two items wait, and neither push asked for a flush, since `ready_` was still
  // false.
  EXPECT_TRUE(q.page_ready());  // something is waiting: one flush
  EXPECT_EQ(q.take_script(), R"(window.__korvane_deliver([{"kind":"event","event":"bambu-state","payload":{"a":1}},)"
                             R"({"kind":"channel","channel":3,"message":7}]);)");
  EXPECT_EQ(q.take_script(), "");
}

TEST(EventQueue, OneFlushPerTurnWhateverTheNumberOfItems) {
  EventQueue q;
  EXPECT_FALSE(q.page_ready());  // nothing queued, nothing to schedule
  EXPECT_TRUE(q.push_event("e", "1"));
  // False because the first push already set `scheduled_`, and take_script has not run since.
  EXPECT_FALSE(q.push_event("e", "2"));
  // The reply is for the current document, so it is queued; it also answers false because a flush
  // is still pending.
  EXPECT_FALSE(q.push_reply(q.document(), R"({"kind":"reply","id":1})"));
  EXPECT_EQ(q.take_script(), R"(window.__korvane_deliver([{"kind":"event","event":"e","payload":1},)"
                             R"({"kind":"event","event":"e","payload":2},{"kind":"reply","id":1}]);)");
  // take_script cleared `scheduled_`, so the first push after it asks again.
  EXPECT_TRUE(q.push_event("e", "3"));  // the next turn gets its own flush
}

TEST(EventQueue, ANewDocumentDropsTheOldOnesRepliesAndChannelsButKeepsEvents) {
  EventQueue q;
  q.page_ready();
  auto old_document = q.document();
  q.push_reply(old_document, "R1");
  q.push_channel(1, "\"progress\"");
  q.push_event("auth-status-changed", "true");
  q.page_gone();
  // `ready_` is false after page_gone, so nothing is handed out even though the event is still
  // held.
  EXPECT_EQ(q.take_script(), "");
  // A reply that comes back late for the old document is dropped too.
  EXPECT_FALSE(q.push_reply(old_document, "R2"));
  EXPECT_TRUE(q.page_ready());
  EXPECT_EQ(q.take_script(),
            R"(window.__korvane_deliver([{"kind":"event","event":"auth-status-changed","payload":true}]);)");
}

TEST(EventQueue, EventNamesAreQuotedAsJson) {
  EventQueue q;
  q.page_ready();
  q.push_event("a\"b</script>", "null");
  EXPECT_EQ(q.take_script(), R"(window.__korvane_deliver([{"kind":"event","event":"a\"b</script>","payload":null}]);)");
}

TEST(EventQueue, KeepsEachEmittersOrderWhileTheMainLoopTakes) {
  EventQueue q;
  q.page_ready();
  constexpr int kPerThread = 2000;
  std::atomic<int> running{2};
  auto emit = [&](const char* name) {
    for (int i = 0; i < kPerThread; ++i) q.push_event(name, std::to_string(i));
    --running;
  };
  std::thread a(emit, "a");
  std::thread b(emit, "b");
  std::string all;
  while (running > 0) all += q.take_script();
  a.join();
  b.join();
  all += q.take_script();
  for (const char* name : {"a", "b"}) {
    int expected = 0;
    std::string key = fmt::format("\"event\":\"{}\",\"payload\":", name);
    // The payloads must read 0, 1, 2 … in sequence, and the count check after the loop shows that
    // none was lost or duplicated.
    for (auto at = all.find(key); at != std::string::npos; at = all.find(key, at)) {
      at += key.size();
      EXPECT_EQ(std::stoi(all.substr(at)), expected++);
    }
    EXPECT_EQ(expected, kPerThread);
  }
}

}  // namespace
}  // namespace korvane::shell::gtk
