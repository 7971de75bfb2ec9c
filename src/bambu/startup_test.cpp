/*
 * Tests the fleet's start-up, address follow-up and shutdown against fake sessions and fake or
 * held data protection. StartupFixture points FleetSettings at a temporary printers folder, a free
 * loopback UDP port and short intervals. Its connector records every SessionTarget and creates a
 * FakeSession. Each test writes registry JSON, calls `bambu_init`, and checks which sessions open,
 * whether the listener bound its port, and what the registry saved. HeldProtection blocks
 * `protect` until released, modelling a keyring awaiting its user, to test that start-up does not
 * wait while `restore_settled` does, within its bound. Free tests check how `session_connector`
 * spreads sessions over session threads and when the follow-up loop ends.
 */
#include "bambu/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/test_support.h"
#include "bambu/commands.h"
#include "bambu/test_fakes.h"
#include "platform/secret_call.h"
#include "shell/runtime/main_thread.h"

// g++ 12 reports the frame's own operator delete as not matching the operator new it was made
// with (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::bambu {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;
using testing::free_udp_port;
using testing::port_is_free;

// Produces the stored form of an access code, which the fixture's FakeProtection reads back as the
// plain code; the restore assertions expect accessCode to equal the argument.
std::string code_of(const std::string& code) { return base::base64_encode("\xFFtest:" + code); }

// This is a control-level entry with a host and a protected code: enough for the restore to build
// a session target.
std::string control(const std::string& serial, const std::string& host) {
  return R"({"id":"bambu:)" + serial + R"(","serial":")" + serial + R"(","modelCode":"C12","name":"n","level":"control",)"
         R"("host":")" + host + R"(","accessCodeProtected":")" + code_of("12345678") + R"(","addedAt":"t"})";
}
// With no level, host or code, this is a send-level entry, which neither the restore nor the
// follow-up ever opens.
std::string send_level(const std::string& serial) {
  return R"({"id":"bambu:)" + serial + R"(","serial":")" + serial + R"(","modelCode":"C12","name":"n","addedAt":"t"})";
}

// Announcements default to online; passing false gives one that the follow-up must ignore.
drv::DiscoveredPrinter announced(std::string serial, std::string host, bool online = true) {
  drv::DiscoveredPrinter d;
  d.serial = std::move(serial);
  d.host = std::move(host);
  d.online = online;
  return d;
}

// This is declared ahead so the fixture can return it; it is defined after the tests that do not
// use it.
class HeldProtection;

struct StartupFixture : ::testing::Test {
  StartupFixture() {
    app.set_page_sink(sink);
    settings.printers_dir = tree.root();
    settings.protection = protection;
    // With `wait_for_restore` set, `bambu_init` returns after the restore, so tests can read
    // `opened()` at once.
    settings.wait_for_restore = true;
    settings.opener = nullptr;
    settings.discovery.bind_address = "127.0.0.1";
    // A free port keeps the listener off the real one and lets `port_is_free` tell whether
    // discovery started.
    settings.discovery.port = free_udp_port();
    settings.discovery.receive_timeout = 20ms;
    settings.manager.state_poll_interval = 10ms;
    settings.manager.publish_gap = 20ms;
    // The connector may run on runtime threads, hence the mutex. `targets` and `sessions` share
    // indices in opening order.
    settings.connector = [this](const drv::SessionTarget& target) {
      std::lock_guard lock(mutex);
      targets.push_back(target);
      sessions.push_back(FakeSession::make(runtime.executor(), target));
      return sessions.back()->handle();
    };
  }
  // This runs after every test, including those that already called `bambu_shutdown`, so a second
  // call has to be harmless.
  ~StartupFixture() override { bambu_shutdown(app); }

  void write(const std::string& content) const { tree.write(kRegistryFile, content); }
  Manager& manager() { return *app.try_state<Manager>(); }
  // A saved control printer with a plain access code and a keyring held until released: the
  // restore, which seals the code, waits on it.
  std::shared_ptr<HeldProtection> held_keyring_with_a_plain_code();
  // It returns a copy made under the lock, so callers can inspect it while sessions keep opening.
  std::vector<drv::SessionTarget> opened() {
    std::lock_guard lock(mutex);
    return targets;
  }
  std::optional<std::string> follow(std::vector<drv::DiscoveredPrinter> list) {
    // Runs one pass on the runtime and blocks until it yields nullopt or the failure code.
    return asio::co_spawn(runtime.executor(), follow_presence_list(manager(), std::move(list)), asio::use_future).get();
  }
  std::vector<EntryView> saved() { return *registry_list(*manager().registry); }

  base::Runtime runtime{2, 1};
  shell::QueueMainThread main_thread;
  shell::App app{runtime, main_thread};
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<testing::FakeProtection> protection = std::make_shared<testing::FakeProtection>();
  base::testing::TempTree tree;
  FleetSettings settings;
  std::mutex mutex;
  std::vector<drv::SessionTarget> targets;
  std::vector<std::shared_ptr<FakeSession>> sessions;
};

TEST_F(StartupFixture, WithoutSavedControlPrintersNothingOpens) {
  // There are two cases: no registry file at all, and a file holding only a send-level entry. Each
  // uses a fresh App with the same settings.
  for (const std::string& file : std::vector<std::string>{"", "[" + send_level("S1") + "]"}) {
    if (!file.empty()) write(file);
    base::log::Capture capture;
    shell::App fresh(runtime, main_thread);
    bambu_init(fresh, settings);
    ASSERT_TRUE(fresh.try_state<Manager>());
    ASSERT_TRUE(fresh.try_state<HubDiscovery>());
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(port_is_free(settings.discovery.port)) << "the listener waits for a command";
    // No log line at all: a missing file is not reported as a failure.
    EXPECT_TRUE(capture.lines().empty());
    bambu_shutdown(fresh);
  }
}

TEST_F(StartupFixture, RestoresEveryControlPrinterAndStartsTheListener) {
  const std::string no_code = R"({"id":"bambu:X9","serial":"X9","modelCode":"","name":"n","level":"control",)"
                              R"("host":"10.0.0.9","addedAt":"t"})";
  // X9 is control-level but has no access code and S2 is send-level, so only C1 and C3 open.
  write("[" + control("C1", "10.0.0.2") + "," + no_code + "," + send_level("S2") + "," + control("C3", "10.0.0.3:8884") + "]");
  bambu_init(app, settings);
  const auto targets = opened();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].host, "10.0.0.2");
  EXPECT_EQ(targets[0].serial, "C1");
  // The model name comes from the saved modelCode: here C12 gives P1S.
  EXPECT_EQ(targets[0].modelName, "P1S");
  EXPECT_EQ(targets[0].accessCode, "12345678");
  // At restore the saved port stays in the host, unlike after a move by the follow-up.
  EXPECT_EQ(targets[1].host, "10.0.0.3:8884");
  // The first states are out before the hook returns, without waiting for any printer.
  const auto events = sink->events(kStateEvent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].payload.starts_with(R"({"id":"bambu:C1","state":{"id":"bambu:C1","serial":"C1","model":"P1S",)"));
  // Watched printers exist, so discovery bound the port.
  EXPECT_FALSE(port_is_free(settings.discovery.port));
}

TEST_F(StartupFixture, AnUnreadableRegistryIsAWarningAndStartsNothing) {
  // A directory in place of the registry file makes the read fail with open_failed.
  std::filesystem::create_directory(tree.root() / kRegistryFile);
  base::log::Capture capture;
  bambu_init(app, settings);
  EXPECT_TRUE(capture.contains("Не удалось восстановить принтеры Bambu: open_failed"));
  // The failed restore leaves no printer states, so the listener stays off.
  EXPECT_TRUE(port_is_free(settings.discovery.port));
}

TEST_F(StartupFixture, TheFollowUpMovesOnlyAnnouncedControlPrintersAtOtherAddresses) {
  // C2's saved host has blanks around it, yet its host part equals the announced 10.0.0.5.
  write("[" + control("C1", "192.168.1.20:8883") + "," + control("C2", " 10.0.0.5 ") + "," + send_level("S3") + "]");
  bambu_init(app, settings);
  ASSERT_EQ(opened().size(), 2u);

  // Same host parts (port and blanks aside), a silent printer, and a send printer: no change.
  EXPECT_EQ(follow({announced("C1", "192.168.1.20"), announced("C2", "10.0.0.5"), announced("S3", "10.9.9.9")}),
            std::nullopt);
  EXPECT_EQ(follow({announced("C1", "192.168.1.21", false)}), std::nullopt);
  EXPECT_EQ(opened().size(), 2u);

  EXPECT_EQ(follow({announced("C1", "192.168.1.99", false), announced("C1", "192.168.1.21")}), std::nullopt);
  const auto targets = opened();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[2].host, "192.168.1.21") << "the saved port is dropped";
  EXPECT_EQ(targets[2].accessCode, "12345678");
  const auto views = saved();
  EXPECT_EQ(views[0].host, "192.168.1.21");
  EXPECT_EQ(views[1].host, " 10.0.0.5 ");
  // Polls up to 500 × 5 ms = 2.5 s for the old session to end.
  for (int i = 0; i < 500 && !sessions[0]->ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(sessions[0]->ended()) << "the old session ends with its worker";
  EXPECT_FALSE(sessions[2]->ended());

  // Commands go to the new session.
  sessions[2]->report();
  auto op = bambu_command(manager(), "bambu:C1", drv::ControlCommand::Cancel);
  // The operation is passed as a parameter, so it lives in the coroutine frame rather than being
  // referenced from the test's stack.
  auto pending = asio::co_spawn(
      runtime.executor(),
      [](decltype(op) inner) -> asio::awaitable<std::string> {
        auto r = co_await std::move(inner);
        co_return r.ok() ? std::string("ok") : r.error();
      }(std::move(op)),
      asio::use_future);
  auto request = sessions[2]->next_request();
  ASSERT_TRUE(request);
  sessions[2]->answer(*request, "success");
  EXPECT_EQ(pending.get(), "ok");
}

TEST_F(StartupFixture, AFailedMoveKeepsTheWorkerAndTheSavedHost) {
  write("[" + control("C1", "10.0.0.2") + "]");
  bambu_init(app, settings);
  protection->fail_protect = true;  // every write fails
  // The pass stops at the registry write, so there is no new session, the saved host is unchanged
  // and the old session stays alive.
  EXPECT_EQ(follow({announced("C1", "10.0.0.3")}), "open_failed");
  protection->fail_protect = false;
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_EQ(saved()[0].host, "10.0.0.2");
  EXPECT_FALSE(sessions[0]->ended());
}

TEST_F(StartupFixture, AnAnnouncementReachesTheFollowUpThroughTheListener) {
  write("[" + control("01P00A391800001", "10.0.0.2") + "]");
  base::log::Capture capture;
  bambu_init(app, settings);
  const std::string datagram =
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nNT: urn:bambulab-com:device:3dprinter:1\r\n"
      "USN: 01P00A391800001\r\nLocation: 10.0.0.3\r\nDevModel.bambu.com: C12\r\n\r\n";
  // The NOTIFY goes to the fixture's port on loopback; USN carries C1's serial and Location
  // carries the new host.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(settings.discovery.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  // This waits for the presence event first, then polls up to 1000 × 5 ms = 5 s for the
  // follow-up's second session.
  ASSERT_TRUE(sink->wait_for(kPresenceEvent, 1));
  for (int i = 0; i < 1000 && opened().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(opened().size(), 2u);
  EXPECT_EQ(opened()[1].host, "10.0.0.3");
}

TEST_F(StartupFixture, ShutdownEndsEverySessionAndTheFollowUp) {
  write("[" + control("C1", "10.0.0.2") + "," + control("C2", "10.0.0.3") + "]");
  bambu_init(app, settings);
  bambu_shutdown(app);
  // This is the token that `follow_printer_address` watches, so cancelling it ends the follow-up.
  EXPECT_TRUE(manager().shutdown_token.cancelled());
  for (int i = 0; i < 500 && !(sessions[0]->ended() && sessions[1]->ended()); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(sessions[0]->ended());
  EXPECT_TRUE(sessions[1]->ended());
  EXPECT_TRUE(port_is_free(settings.discovery.port));
  // A move found after the exit closes its new session at once.
  EXPECT_EQ(follow({announced("C1", "10.0.0.7")}), std::nullopt);
  ASSERT_EQ(opened().size(), 3u);
  for (int i = 0; i < 500 && !sessions[2]->ended(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(sessions[2]->ended());
}

// A protection that does not answer until released, as a keyring waiting on a prompt.
class HeldProtection final : public platform::DataProtection {
 public:
  // Counts the caller, wakes `wait_for_caller`, then blocks until released. The result has
  // FakeProtection's prefix, so `inner_` can unprotect it.
  base::Result<std::string> protect(std::string_view plain) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return std::string(testing::FakeProtection::kPrefix) + std::string(plain);
  }
  // Unprotect never waits, so only sealing a plain code is held.
  base::Result<std::string> unprotect(std::string_view data) override { return inner_.unprotect(data); }
  std::string active_store() const override { return "held"; }
  // True once any `protect` call has started; false if the limit passes first.
  bool wait_for_caller(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }
  // `released_` is never reset, so after release every later `protect` returns at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  testing::FakeProtection inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

std::shared_ptr<HeldProtection> StartupFixture::held_keyring_with_a_plain_code() {
  // The plain accessCode field, rather than accessCodeProtected, makes the restore seal it through
  // `protect` and so wait on the held keyring.
  write(R"([{"id":"bambu:C1","serial":"C1","modelCode":"C12","name":"n","level":"control","host":"10.0.0.2",)"
        R"("accessCode":"12345678","addedAt":"t"}])");
  auto held = std::make_shared<HeldProtection>();
  settings.protection = held;
  // `bambu_init` must not block here, or these tests would hang on the held keyring.
  settings.wait_for_restore = false;
  return held;
}

// The restore seals a plain access code on its way; a keyring that waits on its user must not
// hold the start-up, and the printer's session starts once the keyring has answered.
TEST_F(StartupFixture, StartUpDoesNotWaitForTheKeyring) {
  auto held = held_keyring_with_a_plain_code();
  // Released as soon as bambu_init has returned, or after 10 s when it waits for the keyring.
  std::promise<void> returned;
  // The thread releases when `bambu_init` has returned, or after 10 s, so an init that does wait
  // for the keyring still returns and the check fails rather than hanging.
  std::thread releaser([&held, init = returned.get_future()] {
    init.wait_for(10s);
    held->release();
  });
  const auto start = std::chrono::steady_clock::now();
  bambu_init(app, settings);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(held->wait_for_caller(10s)) << "the restore seals the plain code";
  returned.set_value();
  releaser.join();
  // 5 s is well below the releaser's 10 s fallback, so an init that waited for the release fails
  // this check.
  EXPECT_LT(took, 5s) << "bambu_init waited for the keyring";
  for (int i = 0; i < 1000 && opened().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(opened().size(), 1u);
  // The sealed code reaches the session as the original plain code.
  EXPECT_EQ(opened()[0].accessCode, "12345678");
}

// The states as a fleet command reads them: after the restore has settled.
std::future<std::string> states_once_settled(base::Runtime& runtime, shell::App& app) {
  // Waits for the restore to settle, then returns the states as JSON or "error:" followed by the
  // code.
  auto read = [](shell::App& app) -> asio::awaitable<std::string> {
    auto settling = restore_settled(app);
    co_await std::move(settling);
    auto reading = bambu_states(*app.try_state<Manager>());
    auto states = co_await std::move(reading);
    co_return states.ok() ? base::json::dump(*states) : "error:" + states.error();
  };
  return asio::co_spawn(runtime.executor(), read(app), asio::use_future);
}

// A fleet command that arrives while the restore still waits on the keyring waits for it, and
// then sees the restored printer.
TEST_F(StartupFixture, FleetCommandsWaitForTheRestore) {
  auto held = held_keyring_with_a_plain_code();
  bambu_init(app, settings);
  ASSERT_TRUE(held->wait_for_caller(10s));
  auto early = states_once_settled(runtime, app);
  // The keyring is still held for these 300 ms, so the future must still be pending.
  const bool answered_early = early.wait_for(300ms) == std::future_status::ready;
  held->release();
  ASSERT_EQ(early.wait_for(10s), std::future_status::ready);
  const std::string states = early.get();
  EXPECT_FALSE(answered_early) << "answered before the restore ended: " << states;
  EXPECT_NE(states.find(R"("id":"bambu:C1")"), std::string::npos) << states;
  EXPECT_TRUE(manager().restored->is_set());
}

// A keyring that never answers holds the commands no longer than the secret-call limit and the
// restore's allowance; they then answer with what is there. Without a fleet nothing waits.
TEST_F(StartupFixture, TheWaitForTheRestoreIsBoundedByTheSecretCallLimit) {
  struct Limit {
    // Lowers the limit to 200 ms for this test and puts the default back at scope exit, so the
    // bound becomes 200 + 2000 = 2200 ms.
    Limit() { platform::set_secret_call_limit(200ms); }
    ~Limit() { platform::set_secret_call_limit(platform::kSecretCallLimit); }
  } limit;
  shell::App no_fleet(runtime, main_thread);
  // no_fleet has no Manager, so `restore_settled` returns at once.
  ASSERT_EQ(asio::co_spawn(runtime.executor(), restore_settled(no_fleet), asio::use_future).wait_for(1s),
            std::future_status::ready);

  auto held = held_keyring_with_a_plain_code();
  bambu_init(app, settings);
  ASSERT_TRUE(held->wait_for_caller(10s));
  auto waited = states_once_settled(runtime, app);
  // 30 s is far above the 2.2 s bound, so only an unbounded wait fails here.
  const bool ended = waited.wait_for(30s) == std::future_status::ready;
  const bool restored_meanwhile = manager().restored->is_set();
  held->release();
  EXPECT_TRUE(ended) << "the wait has no end";
  EXPECT_FALSE(restored_meanwhile);
  // The bound expired before the restore installed C1, so the states read are empty.
  EXPECT_EQ(waited.get(), "[]");
  // After the release the restore finishes in the background and sets `restored`.
  for (int i = 0; i < 1000 && !manager().restored->is_set(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(manager().restored->is_set());
}

// The threads on which one session's task waited out its back-off delays; after three it waits
// until the session ends.
struct BackoffThreads {
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::string>> seen;

  std::vector<std::pair<std::thread::id, std::string>> recorded() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Records the thread id and name of each back-off delay. The first two delays return at once so
  // the session retries; the third sleeps an hour, which keeps the session on its thread until it
  // ends.
  static std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait(std::shared_ptr<BackoffThreads> self) {
    return [self](std::chrono::milliseconds) -> asio::awaitable<void> {
      char name[16] = {};
      // 16 bytes is the Linux thread-name limit, including the terminator.
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard lock(self->mutex);
        self->seen.emplace_back(std::this_thread::get_id(), name);
        if (self->seen.size() < 3) co_return;
      }
      // The lock scope has closed, so the hour-long wait holds no mutex.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    };
  }
};

TEST(SessionConnector, EachSessionStaysOnOneSessionContextAndTheSessionsShareThemInTurn) {
  // Connections to this port are refused, so every session fails and enters back-off.
  const testing::RefusingTcpPort refusing;
  ASSERT_NE(refusing.port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(refusing.port);

  base::Runtime runtime(2, 1, 2);
  std::vector<std::shared_ptr<BackoffThreads>> threads;
  std::vector<drv::DriverHandle> handles;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(std::make_shared<BackoffThreads>());
    drv::DriverSettings driver;
    driver.backoff_wait = BackoffThreads::wait(threads.back());
    // Each session gets its own connector and back-off recorder, but all connectors share the
    // runtime's session contexts.
    const Connector connect = session_connector(runtime, driver);
    handles.push_back(connect({host, "S" + std::to_string(i), "C12", "12345678"}));
  }
  for (const auto& t : threads)
    for (int i = 0; i < 2000 && t->recorded().size() < 3; ++i) std::this_thread::sleep_for(5ms);

  std::vector<std::thread::id> where;
  for (const auto& t : threads) {
    const auto seen = t->recorded();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [id, name] : seen) {
      // All three delays of one session ran on a single thread whose name starts with
      // "korvane-sess-".
      EXPECT_EQ(id, seen[0].first);
      EXPECT_EQ(name.rfind("korvane-sess-", 0), 0u) << name;
    }
    where.push_back(seen[0].first);
  }
  // Sessions alternate over two threads in opening order: sessions 0 and 2 share one, sessions 1
  // and 3 the other.
  EXPECT_NE(where[0], where[1]);
  EXPECT_EQ(where[2], where[0]);
  EXPECT_EQ(where[3], where[1]);
  // The handles are dropped before the runtime is shut down.
  handles.clear();
  runtime.shutdown();
}

TEST(FollowUp, EndsWithTheTokenOrTheChannel) {
  base::Runtime runtime(2, 1);
  shell::QueueMainThread main_thread;
  shell::App app(runtime, main_thread);
  {
    PresenceChannel channel(runtime.executor());
    base::CancelToken token(runtime.executor());
    auto done = asio::co_spawn(runtime.executor(), follow_printer_address(app, token, channel.receiver()), asio::use_future);
    // Still running after 50 ms: with no list and no cancellation, the loop waits.
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    // No list is pending, so cancelling ends the loop without a coin toss.
    token.cancel();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  {
    PresenceChannel channel(runtime.executor());
    base::CancelToken token(runtime.executor());
    auto sender = std::make_unique<PresenceChannel::Sender>(channel.sender());
    auto done = asio::co_spawn(runtime.executor(), follow_printer_address(app, token, channel.receiver()), asio::use_future);
    sender->send({announced("C1", "10.0.0.2")});  // no Manager registered: the list is passed over
    EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
    // Dropping the only sender ends the channel, and as the list was already taken, the loop
    // returns.
    sender.reset();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace korvane::hub::bambu
