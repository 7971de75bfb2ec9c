/*
 * Tests the id registry and the per-host permits against a manual clock and a small runtime. Each
 * Registry test gets a fresh registry with a 300 s idle limit and a 60 s placeholder life, and
 * passes the hand-moved clock's now() into every call, so each prune decision follows exact
 * elapsed times. The HostPermits tests start acquire through co_spawn with futures and block the
 * test thread on get or wait_for to see which waits are still queued.
 */
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "printer_http/state.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace korvane;
using namespace korvane::hub::printer_http;

namespace {

// An empty type is enough, since the registry only checks whether an entry holds a kept object and
// how many references to it exist.
struct Thing {};

using Permit = base::AsyncSemaphore::Permit;

// A permit wait in a shape a future can carry.
asio::awaitable<std::optional<base::Result<Permit>>> wait_permit(HostPermits& permits, base::Url url) {
  auto op = permits.acquire(url);
  co_return co_await std::move(op);
}

class RegistryTest : public ::testing::Test {
 protected:
  base::Runtime runtime_{2, 1};
  base::ManualClock clock_;
  // A 300 s idle limit and a 60 s placeholder life, the same values as the PrinterHttpSettings
  // defaults.
  Registry<Thing> registry_{runtime_.executor(), 300s, 60s};
  TimePoint now() const { return clock_.now(); }
};

}  // namespace

TEST_F(RegistryTest, CancelBeforeRegistrationLeavesAPlaceholder) {
  // Cancelling an unknown id plants a cancelled placeholder, so the register at 59 s, still inside
  // its 60 s life, fails with "Request aborted" and removes it.
  registry_.cancel("f", now());
  clock_.advance(59s);
  auto r = registry_.register_id("f", now());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Request aborted");
  auto again = registry_.register_id("f", now());
  EXPECT_TRUE(again.ok());
}

TEST_F(RegistryTest, CancelTwiceLeavesNoEntry) {
  registry_.cancel("f", now());
  // The first cancel plants a placeholder; the second finds it, erases it and cancels its token,
  // so nothing is left.
  registry_.cancel("f", now());
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(RegistryTest, PlaceholderLivesSixtySeconds) {
  registry_.cancel("at60", now());
  clock_.advance(1s);
  registry_.cancel("at61", now());
  clock_.advance(60s);  // "at60" is 61 s old, "at61" exactly 60 s
  // prune removes a placeholder only when its idle time is strictly over 60 s, so the 61 s one
  // goes and the one at exactly 60 s stays.
  registry_.prune(now());
  EXPECT_FALSE(registry_.contains("at60"));
  EXPECT_TRUE(registry_.contains("at61"));
}

TEST_F(RegistryTest, LiveIdIsRefusedAndUntouched) {
  auto first = registry_.register_id("f", now());
  ASSERT_TRUE(first.ok());
  auto second = registry_.register_id("f", now());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Request f is already in flight");
  EXPECT_FALSE(first->token().cancelled());
  EXPECT_TRUE(registry_.contains("f"));
}

TEST_F(RegistryTest, GuardRemovesAnUnkeptEntryButNeverCancels) {
  std::optional<base::CancelToken> token;
  {
    auto guard = registry_.register_id("f", now());
    ASSERT_TRUE(guard.ok());
    token = guard->token();
    EXPECT_FALSE(registry_.lookup("f", now()));  // in flight: nothing to read yet
  }
  // The guard's destructor drops the entry by its serial but leaves its token uncancelled.
  EXPECT_FALSE(registry_.contains("f"));
  EXPECT_FALSE(token->cancelled());
}

TEST_F(RegistryTest, KeepAfterCancelIsAborted) {
  auto guard = registry_.register_id("f", now());
  ASSERT_TRUE(guard.ok());
  auto token = guard->token();
  registry_.cancel("f", now());
  EXPECT_TRUE(token.cancelled());
  // cancel erased the entry, so keep finds nothing to store into and drops the Thing.
  auto kept = registry_.keep(std::move(*guard), std::make_shared<Thing>(), now());
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error(), "Request aborted");
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(RegistryTest, AnOldGuardDoesNotRemoveALaterRegistration) {
  auto registered = registry_.register_id("f", now());
  ASSERT_TRUE(registered.ok());
  auto old_guard = std::make_unique<RegistrationGuard<Thing>>(std::move(*registered));
  registry_.cancel("f", now());
  // The placeholder went with the cancel of a live entry, so the id is free again.
  auto fresh = registry_.register_id("f", now());
  ASSERT_TRUE(fresh.ok());
  // The old guard's serial differs from the fresh entry's, so its drop leaves the fresh
  // registration in place.
  old_guard.reset();
  EXPECT_TRUE(registry_.contains("f"));
}

TEST_F(RegistryTest, IdleKeptEntriesArePrunedUnlessInUse) {
  auto a = registry_.register_id("idle", now());
  auto b = registry_.register_id("reading", now());
  auto c = registry_.register_id("exact", now());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  auto idle_token = a->token();
  ASSERT_TRUE(registry_.keep(std::move(*a), std::make_shared<Thing>(), now()).ok());
  ASSERT_TRUE(registry_.keep(std::move(*b), std::make_shared<Thing>(), now()).ok());
  clock_.advance(1s);
  ASSERT_TRUE(registry_.keep(std::move(*c), std::make_shared<Thing>(), now()).ok());
  // The returned Lookup holds a second reference to the kept object, so its use_count is 2 and
  // prune skips it however long it is idle.
  auto reading = registry_.lookup("reading", now() - 1s);  // a read in progress, touched at 0 s
  ASSERT_TRUE(reading);
  auto in_flight = registry_.register_id("in-flight", now());
  ASSERT_TRUE(in_flight.ok());

  clock_.advance(300s);  // idle: 301 s, reading: 301 s but in use, exact: 300 s
  registry_.prune(now());
  EXPECT_FALSE(registry_.contains("idle"));
  EXPECT_TRUE(idle_token.cancelled());
  EXPECT_TRUE(registry_.contains("reading"));
  EXPECT_TRUE(registry_.contains("exact"));
  EXPECT_TRUE(registry_.contains("in-flight"));  // in flight: never pruned
  clock_.advance(10000s);
  registry_.prune(now());
  EXPECT_TRUE(registry_.contains("in-flight"));
}

TEST_F(RegistryTest, LookupTouches) {
  auto g = registry_.register_id("f", now());
  ASSERT_TRUE(registry_.keep(std::move(*g), std::make_shared<Thing>(), now()).ok());
  clock_.advance(200s);
  // This lookup at 200 s resets touched, so at 400 s the entry is only 200 s idle, under the 300 s
  // limit.
  EXPECT_TRUE(registry_.lookup("f", now()));
  clock_.advance(200s);
  registry_.prune(now());
  EXPECT_TRUE(registry_.contains("f"));
}

TEST(HostPermits, SixPerHostAcrossPortsServedInOrder) {
  // One run-time thread: the waits queue in the order they are spawned.
  base::Runtime runtime(1, 1);
  HostPermits permits(runtime.executor(), 6);
  auto acquire = [&](const char* url) {
    auto parsed = *base::parse_url(url);
    return asio::co_spawn(runtime.executor(), wait_permit(permits, parsed), asio::use_future);
  };
  std::vector<base::AsyncSemaphore::Permit> held;
  for (int i = 0; i < 6; ++i) {
    // Alternating between the default port and 7125 still draws on one host's six permits.
    auto r = acquire(i % 2 ? "http://192.168.1.5:7125/" : "http://192.168.1.5/").get();
    ASSERT_TRUE(r && r->ok());
    held.push_back(std::move(**r));
  }
  auto seventh = acquire("http://192.168.1.5:8080/");
  auto eighth = acquire("http://192.168.1.5/");
  auto other = acquire("http://192.168.1.6/").get();  // another host has its own six
  EXPECT_TRUE(other && other->ok());
  // The seventh waits even though its port differs; 100 ms without completion is read as still
  // queued.
  EXPECT_EQ(seventh.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Freeing one permit serves the seventh, which arrived first, while the eighth keeps waiting for
  // the next one.
  held.front().release();
  auto r7 = seventh.get();
  ASSERT_TRUE(r7 && r7->ok());
  EXPECT_EQ(eighth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.back().release();
  auto r8 = eighth.get();
  EXPECT_TRUE(r8 && r8->ok());
}

TEST(HostPermits, SemaphoreLivesWhileUsed) {
  base::Runtime runtime(2, 1);
  HostPermits permits(runtime.executor(), 6);
  auto url = *base::parse_url("http://10.0.0.9/");
  {
    auto p = asio::co_spawn(runtime.executor(), wait_permit(permits, url), asio::use_future).get();
    ASSERT_TRUE(p && p->ok());
    EXPECT_EQ(permits.tracked_hosts(), 1u);
  }
  // Once the permit is gone nothing holds the semaphore, so its weak entry has expired and is no
  // longer counted.
  EXPECT_EQ(permits.tracked_hosts(), 0u);
  auto file = *base::parse_url("file:///x");
  auto r = asio::co_spawn(runtime.executor(), wait_permit(permits, file), asio::use_future).get();
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), "Invalid URL: missing host");
}
