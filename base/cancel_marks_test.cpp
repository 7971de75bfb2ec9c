#include "base/cancel_marks.h"

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using korvane::base::CancelMarks;

TEST(CancelMarks, ACancelReachesOnlyWhatStartedBeforeIt) {
  CancelMarks marks;
  marks.cancel("a");  // nothing runs: stale for everything that starts later
  auto first = marks.begin();
  EXPECT_FALSE(first.cancelled("a"));
  marks.cancel("a");
  EXPECT_TRUE(first.cancelled("a"));
  EXPECT_FALSE(first.cancelled("b"));
  auto second = marks.begin();
  EXPECT_FALSE(second.cancelled("a"));
  EXPECT_TRUE(first.cancelled("a"));
  marks.cancel("a");
  EXPECT_TRUE(second.cancelled("a"));
  EXPECT_TRUE(marks.cancelled_since("a", first.sequence()));
  EXPECT_FALSE(marks.cancelled_since("a", marks.begin().sequence()));
}

TEST(CancelMarks, StampsGoOnceNoTicketCanSeeThem) {
  CancelMarks marks;
  marks.cancel("idle");
  EXPECT_EQ(marks.stamps(), 1u);
  std::optional<CancelMarks::Ticket> old(marks.begin());
  { auto brief = marks.begin(); }  // ending a ticket drops the stamp no ticket can see
  EXPECT_EQ(marks.stamps(), 0u);
  marks.cancel("x");
  auto young = marks.begin();
  marks.cancel("y");
  { auto moved = std::move(*old); old.reset(); }  // a moved-from ticket ends nothing
  // "x" reached only the old ticket, now gone; "y" still reaches the young one.
  EXPECT_EQ(marks.stamps(), 1u);
  EXPECT_FALSE(young.cancelled("x"));
  EXPECT_TRUE(young.cancelled("y"));
}

TEST(CancelMarks, ManyThreadsAtOnce) {
  CancelMarks marks;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&marks, t] {
      for (int i = 0; i < 2000; ++i) {
        auto ticket = marks.begin();
        marks.cancel(t % 2 ? "odd" : "even");
        EXPECT_TRUE(ticket.cancelled(t % 2 ? "odd" : "even"));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(marks.stamps(), 0u);
}
