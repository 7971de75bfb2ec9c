/*
 * Tests the JSON form of printer states, the publication rule, and the manager's workers against
 * fake sessions. The publication test drives publish_if_changed with a manual clock, so every
 * count follows from exact time steps. The worker tests run a real runtime with a 10 ms poll and
 * 40 ms gap. They poll with short sleeps until fakes report ended sessions or events arrive.
 * Requests go straight into a worker's channel, and the replies are read from a OneShot.
 */
#include "bambu/manager.h"

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "bambu/test_fakes.h"

namespace korvane::hub::bambu {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;

// The arguments vary only observed_at and the nozzle temperature, so two calls differ exactly
// where a test needs them to.
drv::PrinterSnapshot snapshot_of(std::uint64_t observed_at = 1, float nozzle = 20.0f) {
  drv::PrinterSnapshot s;
  s.id = "bambu:S1";
  s.serial = "S1";
  s.model = "P1S";
  s.vendor = "bambu";
  s.connection = drv::PrinterConnection::Online;
  s.activity = drv::PrinterActivity::Idle;
  s.temps.nozzle = {nozzle, 0};
  s.observed_at = observed_at;
  return s;
}

// ---- the JSON form ----

TEST(PrinterStateJson, MembersInOrderAndOptionalOnesLeftOut) {
  drv::PrinterSnapshot s = snapshot_of(1700000000, 25.0f);
  // A NaN target is written as null, while the 0.1f current is printed as 0.1.
  s.temps.bed = {0.1f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(base::json::dump(to_json(PrinterStateEvent{"bambu:S1", s})),
            R"({"id":"bambu:S1","state":{"id":"bambu:S1","serial":"S1","model":"P1S","vendor":"bambu",)"
            R"("connection":"online","activity":"idle","temps":{"nozzle":{"current":25.0,"target":0.0},)"
            R"("bed":{"current":0.1,"target":null}},"errors":[],"observed_at":1700000000}})");

  // With no layer and no remaining time, job holds only name and progress.
  s.job = drv::PrinterJob{"benchy", 42, std::nullopt, std::nullopt};
  s.temps.chamber = drv::TempPair{35.5f, 0};
  s.errors = {{"0300_0001", drv::ErrorSeverity::Fatal, "нагрев"}};
  s.connection = drv::PrinterConnection::DeveloperModeOff;
  s.activity = drv::PrinterActivity::Unknown;
  EXPECT_EQ(base::json::dump(to_json(s)),
            R"({"id":"bambu:S1","serial":"S1","model":"P1S","vendor":"bambu","connection":"developer_mode_off",)"
            R"("activity":"unknown","job":{"name":"benchy","progress":42},"temps":{"nozzle":{"current":25.0,)"
            R"("target":0.0},"bed":{"current":0.1,"target":null},"chamber":{"current":35.5,"target":0.0}},)"
            R"("errors":[{"code":"0300_0001","severity":"fatal","text":"нагрев"}],"observed_at":1700000000})");

  // Once set, layer and remaining_sec appear after progress.
  s.job->layer = drv::JobLayer{12, 250};
  s.job->remaining_sec = 90;
  EXPECT_EQ(base::json::dump(to_json(s)["job"]),
            R"({"name":"benchy","progress":42,"layer":{"current":12,"total":250},"remaining_sec":90})");
}

TEST(PrinterStateJson, EnumerationNames) {
  using C = drv::PrinterConnection;
  using A = drv::PrinterActivity;
  EXPECT_EQ(json_name(C::Online), "online");
  EXPECT_EQ(json_name(C::Offline), "offline");
  EXPECT_EQ(json_name(C::Unauthorized), "unauthorized");
  EXPECT_EQ(json_name(C::HostUnavailable), "host_unavailable");
  EXPECT_EQ(json_name(A::Printing), "printing");
  EXPECT_EQ(json_name(A::Paused), "paused");
  EXPECT_EQ(json_name(A::Error), "error");
  EXPECT_EQ(json_name(A::Finished), "finished");
  EXPECT_EQ(json_name(drv::ErrorSeverity::Info), "info");
  EXPECT_EQ(json_name(drv::ErrorSeverity::Warning), "warning");
}

// ---- the publication rule ----

struct Publications {
  std::vector<PrinterStateEvent> events;
  StateEmitter emitter() {
    // Captures this, so the Publications value must outlive the returned emitter.
    return [this](PrinterStateEvent e) { events.push_back(std::move(e)); };
  }
};

TEST(PublishIfChanged, TheRuleStepByStep) {
  base::ManualClock clock;
  PrinterLiveState live;
  Publications seen;
  const auto emit = seen.emitter();
  const auto step = [&](drv::PrinterSnapshot s) { publish_if_changed(live, "bambu:S1", std::move(s), emit, clock, 500ms); };

  // Trace at 500 ms gap: t=0 first publish, count 1.
  step(snapshot_of(1));
  ASSERT_EQ(seen.events.size(), 1u) << "the first snapshot is always published";
  EXPECT_EQ(seen.events[0].id, "bambu:S1");

  clock.advance(100ms);
  // t=100 ms differs from the published snapshot but the gap is not met.
  step(snapshot_of(2));
  EXPECT_EQ(seen.events.size(), 1u) << "a change within 500 ms waits";
  EXPECT_EQ(live.latest->observed_at, 2u) << "but becomes the latest";

  clock.advance(400ms);
  // t=500 ms equals the published snapshot, so no event despite the gap.
  step(snapshot_of(1));
  EXPECT_EQ(seen.events.size(), 1u) << "back at the published state: nothing to publish";
  // Same instant, differs, and 500 ms is at least the gap: count 2.
  step(snapshot_of(2));
  ASSERT_EQ(seen.events.size(), 2u) << "a difference in observed_at alone counts once 500 ms passed";
  EXPECT_EQ(seen.events[1].state.observed_at, 2u);

  clock.advance(10s);
  step(snapshot_of(2));
  EXPECT_EQ(seen.events.size(), 2u) << "unchanged";

  // A temperature that is not a number never equals itself.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < 3; ++i) {
    clock.advance(500ms);
    // NaN compares unequal, so each step after 500 ms publishes: counts 3, 4, 5.
    step(snapshot_of(2, nan));
  }
  EXPECT_EQ(seen.events.size(), 5u);
  // Positive and negative zero are the same temperature.
  clock.advance(500ms);
  // 0.0 differs from the published NaN: count 6; the next -0.0 compares equal to 0.0, so it stays
  // 6.
  step(snapshot_of(2, 0.0f));
  clock.advance(500ms);
  step(snapshot_of(2, -0.0f));
  EXPECT_EQ(seen.events.size(), 6u);
}

// ---- workers ----

struct ManagerFixture : ::testing::Test {
  ManagerFixture() {
    ManagerSettings settings;
    // Short times keep the worker tests fast; the prober and connector are null because handles
    // are installed directly.
    settings.state_poll_interval = 10ms;
    settings.publish_gap = 40ms;
    manager = std::make_unique<Manager>(
        runtime, std::make_shared<Registry>(tree.root(), std::make_shared<testing::FakeProtection>()),
        [this](PrinterStateEvent e) {
          // The emitter runs on runtime threads, so events are guarded and stamped with real time
          // for gap checks.
          std::lock_guard lock(mutex);
          events.push_back({std::chrono::steady_clock::now(), std::move(e)});
        },
        settings, nullptr, nullptr);
  }
  // Runs the shut-down even when a test already did; a second run finds the table empty.
  ~ManagerFixture() override { run(manager_shutdown(*manager)); }

  template <typename T>
  T run(asio::awaitable<T> op) {
    // Blocks the test thread on the future until the coroutine finishes on the runtime.
    return asio::co_spawn(runtime.executor(), std::move(op), asio::use_future).get();
  }
  void run(asio::awaitable<void> op) { asio::co_spawn(runtime.executor(), std::move(op), asio::use_future).get(); }

  std::shared_ptr<FakeSession> session(const std::string& serial) {
    return FakeSession::make(runtime.executor(), drv::SessionTarget{"10.0.0.2", serial, "P1S", "12345678"});
  }
  void install(const std::string& id, const FakeSession& s) {
    // The first snapshot is read from the fake's own state, as a connector's caller would supply
    // it.
    run(install_worker(*manager, id, s.handle(), drv::snapshot(*s.state)));
  }
  std::vector<PrinterStateEvent> events_of(const std::string& id) {
    std::lock_guard lock(mutex);
    std::vector<PrinterStateEvent> out;
    for (const auto& [at, e] : events)
      if (e.id == id) out.push_back(e);
    return out;
  }
  bool wait_events(const std::string& id, std::size_t n) {
    // Gives up after 1000 tries of 5 ms, about five seconds.
    for (int i = 0; i < 1000; ++i) {
      if (events_of(id).size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Sends a request the way bambu_command does and gives its outcome, or nothing when the
  // reply closed without one.
  std::future<std::optional<drv::CommandResult>> request(const std::string& id, drv::ControlCommand command) {
    std::shared_ptr<CommandChannel> channel;
    run([&]() -> asio::awaitable<void> {
      // The map is read only while the workers lock is held.
      auto g = co_await manager->workers.lock.lock();
      channel = manager->workers.map.at(id).commands;
    }());
    auto shot = std::make_shared<base::OneShot<drv::CommandResult>>(runtime.executor());
    // try_send does not wait; it fails when the 16-slot queue is full or the channel is closed.
    EXPECT_TRUE(channel->try_send(ControlRequest{command, CommandReply(shot)}));
    return asio::co_spawn(
        runtime.executor(),
        [shot]() -> asio::awaitable<std::optional<drv::CommandResult>> {
          try {
            // A reply closed without an outcome makes wait throw ChannelClosed, which maps to
            // nullopt.
            co_return co_await shot->wait();
          } catch (const base::ChannelClosed&) {
            co_return std::nullopt;
          }
        },
        asio::use_future);
  }

  base::Runtime runtime{2, 1};
  base::testing::TempTree tree;
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, PrinterStateEvent>> events;
  std::unique_ptr<Manager> manager;
};

TEST_F(ManagerFixture, TheFirstSnapshotIsPublishedAtInstallThenChangesAtMostOncePerGap) {
  auto s = session("S1");
  install("bambu:S1", *s);
  ASSERT_EQ(events_of("bambu:S1").size(), 1u) << "published before the first read";
  // The printer changes at every read; events still come at least 40 ms apart.
  for (int i = 0; i < 40; ++i) {
    // Forty reports 5 ms apart, about 200 ms, against a 40 ms gap: at least three events are
    // expected.
    s->report(20.0f + static_cast<float>(i));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(wait_events("bambu:S1", 3));
  std::lock_guard lock(mutex);
  // Only one printer is installed, so all recorded events are consecutive publications of it.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].first - events[i - 1].first, 40ms);
}

TEST_F(ManagerFixture, StatesListTheLatestReadByIdAndAReplacementKeepsTheLiveState) {
  auto b = session("B2");
  auto a = session("A1");
  install("bambu:B2", *b);
  install("bambu:A1", *a);
  a->report(30.0f);
  // Several 10 ms polls pass, so A1's latest holds the 30.0 report.
  std::this_thread::sleep_for(100ms);
  auto states = run(printer_states(*manager));
  ASSERT_EQ(states.size(), 2u);
  // B2 was installed first, yet the map orders ids by bytes.
  EXPECT_EQ(states[0].id, "bambu:A1");
  EXPECT_EQ(states[1].id, "bambu:B2");
  EXPECT_EQ(states[0].state.temps.nozzle.current, 30.0f);

  // The same printer on a new session: the old session ends, and an unchanged printer gives no
  // event.
  auto again = session("A1");
  again->report(30.0f);
  const auto before = events_of("bambu:A1").size();
  // The new worker inherits the published snapshot, so a matching first snapshot emits nothing.
  install("bambu:A1", *again);
  EXPECT_EQ(events_of("bambu:A1").size(), before);
  // Replacing aborts the old worker, whose dropped handle ends the old session.
  for (int i = 0; i < 500 && !a->ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(a->ended());
  EXPECT_FALSE(again->ended());
}

TEST_F(ManagerFixture, RequestsAreCarriedAndAnsweredAndDroppedWithTheirWorker) {
  auto s = session("S1");
  s->report();
  install("bambu:S1", *s);

  auto cancel = request("bambu:S1", drv::ControlCommand::Cancel);
  std::optional<korvane::bambu::MqttRequest> sent;
  for (int i = 0; i < 500 && !sent; ++i) {
    sent = s->queue->try_pop();
    if (!sent) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(sent);
  const auto body = base::json::Json::parse(sent->payload);
  EXPECT_EQ(body["print"]["command"], "stop");
  // Echoing the request's sequence_id lets route_reply find the waiting command.
  base::json::Json answer = {{"print", {{"command", "stop"}, {"result", "success"}, {"sequence_id", body["print"]["sequence_id"]}}}};
  drv::route_reply(answer, "S1", *s->waiters, *s->state);
  auto outcome = cancel.get();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->ok());

  // One left waiting: stopping the worker closes its reply without an outcome.
  auto pause = request("bambu:S1", drv::ControlCommand::Pause);
  // Gives the worker time to send the pause, which is never answered.
  std::this_thread::sleep_for(50ms);
  run([&]() -> asio::awaitable<void> {
    auto g = co_await manager->workers.lock.lock();
    // Extracted under the lock, so the table no longer lists the worker while it stops.
    auto node = manager->workers.map.extract("bambu:S1");
    co_await stop_worker(node.mapped());
  }());
  ASSERT_EQ(pause.wait_for(5s), std::future_status::ready);
  // Stopping set the stop event, so the carried request gave up and its reply closed empty.
  EXPECT_FALSE(pause.get().has_value());
  for (int i = 0; i < 500 && !s->ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(s->ended());
}

TEST_F(ManagerFixture, ShutdownStopsEveryWorkerAndRefusesLaterInstalls) {
  auto a = session("A1");
  auto b = session("B2");
  install("bambu:A1", *a);
  install("bambu:B2", *b);
  run(manager_shutdown(*manager));
  EXPECT_TRUE(manager->shutdown_token.cancelled());
  EXPECT_TRUE(run(printer_states(*manager)).empty());
  EXPECT_TRUE(a->ended() && b->ended()) << "the sessions are closed when the shut-down returns";

  auto late = session("C3");
  const auto before = events.size();
  // Returns at the cancelled token; the dropped handle ends the late session, and nothing is
  // published.
  install("bambu:C3", *late);
  for (int i = 0; i < 500 && !late->ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(late->ended());
  EXPECT_TRUE(run(printer_states(*manager)).empty());
  EXPECT_EQ(events.size(), before);
}

TEST_F(ManagerFixture, OperationLocksLiveOnlyWhileHeld) {
  auto first = run(hold_printer_op_lock(*manager, "bambu:S1"));
  EXPECT_EQ(manager->op_locks.live(), 1u);
  auto second = asio::co_spawn(runtime.executor(), hold_printer_op_lock(*manager, "bambu:S1"), asio::use_future);
  auto other = run(hold_printer_op_lock(*manager, "bambu:S2"));
  // The second holder waits while the first holds the same printer's lock; S2 has its own lock.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "one holder per printer";
  // Assigning an empty value drops the guard, which lets the waiting holder acquire the lock.
  first = HeldOpLock{};
  auto held = second.get();
  held = HeldOpLock{};
  other = HeldOpLock{};
  EXPECT_EQ(manager->op_locks.live(), 0u);
}

}  // namespace
}  // namespace korvane::hub::bambu
