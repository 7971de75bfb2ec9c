// A printer session end to end: driver_connect against mosquitto with a fake printer behind it,
// and against a fake broker where mosquitto cannot produce the case.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/runtime.h"
#include "korvane-bambu/driver.h"
#include "peers.h"

namespace korvane::bambu::session_test {
namespace {

namespace asio = boost::asio;
namespace log = base::log;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Drives a real printer session through driver_connect and checks what it publishes: snapshots,
// command results, connection states, back-off delays and log lines. Each test builds its peers on
// demand: mosquitto with the fake printer behind its plain listener, or a scripted fake TLS broker
// for failures mosquitto cannot stage. The session reads a ManualClock, so report timestamps and
// sequence ids are fixed, and a recording Backoff, so retry delays can be compared exactly.
// Snapshots and commands run as coroutines on the runtime's main pool while the test thread blocks
// on their futures. TearDown ends the session first and then checks that no captured log line
// holds either access code.
constexpr const char* kWrongCode = "wr0ng-c0de";
// The clock the sessions read: 1,700,000,000 s and 123 ns, so the first sequence id is 1000123.
const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(123));
constexpr std::uint64_t kStartSeconds = 1'700'000'000;

// Sent by the fake printer as its first report. mc_remaining_time is in minutes, so 90 becomes
// remaining_sec 5400 in the snapshot.
const char* kFullReport =
    R"({"print":{"command":"push_status","gcode_state":"RUNNING","mc_percent":42,"subtask_name":"benchy",)"
    R"("gcode_file":"/data/benchy.gcode","mc_remaining_time":90,"layer_num":12,"total_layer_num":250,)"
    R"("nozzle_temper":220.5,"nozzle_target_temper":220,"bed_temper":60,"bed_target_temper":60,)"
    R"("chamber_temper":35,"hms":[{"attr":50331904,"code":65543}]}})";

// Made once per test process; its folder goes when the process ends.
World& world() {
  // Function-local static, so the keys and certificates are made on first use only and shared by
  // every test in the process.
  static World w;
  return w;
}

// Records every back-off delay and waits it out, scaled by `scale` (0: not at all). Shared with
// the session, which may still be unwinding when the test lets go of it.
struct Backoff {
  std::mutex mutex;
  std::vector<milliseconds> delays;
  double scale = 1.0;

  // The returned function owns a share of the Backoff, so the record stays valid even if the
  // session calls it after the fixture has gone. Each delay is recorded before the wait; with
  // scale 0 the timer expires at once and retries follow without pause.
  static std::function<asio::awaitable<void>(milliseconds)> wait(std::shared_ptr<Backoff> self) {
    return [self](milliseconds delay) -> asio::awaitable<void> {
      double scale;
      {
        std::lock_guard lock(self->mutex);
        self->delays.push_back(delay);
        scale = self->scale;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::duration_cast<milliseconds>(delay * scale));
      co_await timer.async_wait(asio::use_awaitable);
    };
  }
  // Gives at most n delays: with only two recorded, first(4) returns those two, so a comparison
  // fails instead of reading past the end.
  std::vector<milliseconds> first(std::size_t n) {
    std::lock_guard lock(mutex);
    return {delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(std::min(n, delays.size()))};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return delays.size();
  }
};

class Session : public ::testing::Test {
 protected:
  // Every session reads the manual clock pinned at kStart, trusts only the test root, and waits
  // out its back-offs through the fixture's shared Backoff. Tests may change settings further
  // before calling connect.
  void SetUp() override {
    mosquitto_program_ = find_program("mosquitto");
    clock.set_wall(kStart);
    settings.roots = world().roots();
    settings.clock = &clock;
    settings.keep_alive = 1s;
    settings.backoff_wait = Backoff::wait(backoff);
  }

  void TearDown() override {
    // The session must have ended before the log is scanned, so that no line can still be written
    // during the scan.
    drop_handle();
    for (const auto& line : capture.lines()) {
      // Neither the right code nor the wrong code may appear in any log line, whether the
      // connection succeeded or was refused.
      EXPECT_EQ(line.text.find(kAccessCode), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(kWrongCode), std::string::npos) << line.text;
    }
  }

  // Skips the test on a machine without mosquitto.
  bool start_mosquitto() {
    if (!mosquitto_program_) return false;
    mosquitto.emplace(world(), *mosquitto_program_);
    return true;
  }

  void start_printer(const std::string& answers = "{}") {
    printer.emplace("fake_printer.py",
                    std::vector<std::string>{"--port", std::to_string(mosquitto->plain_port()), "--serial", kSerial,
                                             "--user", kPrinterUser, "--password", kPrinterPassword, "--answers",
                                             answers, "--report", kFullReport});
    // Blocks until the fake printer prints READY, so reports and answers are in place before the
    // session connects.
    printer->wait_line("READY");
  }

  // A fake broker; gives its port.
  std::uint16_t start_fake_broker(std::vector<std::string> args) {
    args.insert(args.end(), {"--cert", world().leaf.string(), "--key", world().leaf_key.string(), "--serial", kSerial});
    broker.emplace("fake_broker.py", std::move(args));
    // The fake broker picks its own port and prints it as "PORT <n>"; substr(5) drops the
    // five-character prefix before the number.
    return static_cast<std::uint16_t>(std::stoi(broker->wait_line("PORT ").substr(5)));
  }

  // On a session context, as the hub opens them; commands and snapshots come from the main pool.
  void connect(std::uint16_t port, const char* serial = kSerial, const char* code = kAccessCode) {
    // A later call replaces the handle without joining its session, so tests that connect more
    // than once call drop_handle first.
    handle.emplace(driver_connect(runtime.session_executor(), {fmt::format("127.0.0.1:{}", port), serial, "C12", code}, settings));
  }

  // Drops the handle and waits until its session task has ended, so no session outlives the test.
  void drop_handle() {
    if (!handle) return;
    // The task handle is copied out before the reset, because the handle that holds it is
    // destroyed by the reset.
    const base::TaskHandle task = *handle->task;
    handle.reset();
    task.join();
  }

  // Blocks the test thread until the snapshot coroutine finishes on the main pool; handle must be
  // set.
  PrinterSnapshot snap() { return asio::co_spawn(runtime.executor(), snapshot(*handle), asio::use_future).get(); }

  CommandResult send(ControlCommand command) {
    return asio::co_spawn(runtime.executor(), send_command(*handle, command), asio::use_future).get();
  }

  bool connected() {
    // The flag is shared with the session task, so it is read under the session state's own mutex.
    std::lock_guard lock(handle->state->mutex);
    return handle->state->connected;
  }

  std::size_t count_lines(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : capture.lines()) n += line.text.find(text) != std::string::npos;
    return n;
  }

  template <typename F>
  bool eventually(F condition, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline, so a condition that turns true during the final sleep
    // still counts.
    return condition();
  }

  // In this order so that the run time stops before what its sessions read goes, and the handle
  // goes before the run time.
  std::optional<std::string> mosquitto_program_;
  log::Capture capture;
  base::ManualClock clock;
  std::shared_ptr<Backoff> backoff = std::make_shared<Backoff>();
  DriverSettings settings;
  std::optional<Mosquitto> mosquitto;
  std::optional<PythonPeer> printer;
  std::optional<PythonPeer> broker;
  base::Runtime runtime{2, 1};
  std::optional<DriverHandle> handle;
};

// Expands to an if statement, so GTEST_SKIP returns from the test body when mosquitto is missing.
#define REQUIRE_MOSQUITTO()                                            \
  if (!start_mosquitto()) GTEST_SKIP() << "mosquitto is not installed"

TEST_F(Session, FillsTheSnapshotFromTheFullReportAndLaterPartialOnes) {
  REQUIRE_MOSQUITTO();
  start_printer();
  connect(mosquitto->tls_port());
  ASSERT_TRUE(eventually([&] { return snap().activity == PrinterActivity::Printing; })) << mosquitto->log();

  PrinterSnapshot s = snap();
  EXPECT_EQ(s.id, "bambu:01P00A391800001");
  EXPECT_EQ(s.model, "P1S");
  EXPECT_EQ(s.connection, PrinterConnection::Online);
  ASSERT_TRUE(s.job);
  EXPECT_EQ(s.job->name, "benchy");
  EXPECT_EQ(s.job->progress, 42);
  EXPECT_EQ(s.job->layer, (JobLayer{12, 250}));
  // 90 minutes from kFullReport times 60 gives 5400 seconds.
  EXPECT_EQ(s.job->remaining_sec, 5400u);
  EXPECT_EQ(s.temps.nozzle, (TempPair{220.5f, 220}));
  EXPECT_EQ(s.temps.bed, (TempPair{60, 60}));
  EXPECT_EQ(s.temps.chamber, (TempPair{35, 0}));
  EXPECT_EQ(s.errors, (std::vector<PrinterError>{{"0300_0100_0001_0007", ErrorSeverity::Warning, ""}}));
  // The clock has not moved yet, so the report is stamped with the start time itself.
  EXPECT_EQ(s.observed_at, kStartSeconds);
  EXPECT_TRUE(capture.contains("сессия с принтером открыта serial=01P00A391800001"));

  clock.advance(10s);
  mosquitto->publish_report(R"({"print":{"nozzle_temper":231.5,"gcode_state":"PAUSE"}})");
  ASSERT_TRUE(eventually([&] { return snap().activity == PrinterActivity::Paused; }));
  s = snap();
  EXPECT_EQ(s.temps.nozzle, (TempPair{231.5f, 220}));
  EXPECT_EQ(s.job->name, "benchy") << "what the partial report does not name stays";
  EXPECT_EQ(s.observed_at, kStartSeconds + 10);

  // Nothing is published from now on: only ping answers can move observed_at.
  clock.advance(100s);
  // Pings continue while the publisher is silent; their answers move observed_at to the clock, 110
  // s after the start.
  ASSERT_TRUE(eventually([&] { return snap().observed_at == kStartSeconds + 110; }));
  EXPECT_EQ(snap().activity, PrinterActivity::Paused);
}

TEST_F(Session, CommandsAreAcceptedRejectedOrNotConfirmed) {
  REQUIRE_MOSQUITTO();
  start_printer(R"({"pause": ["success", ""], "resume": ["failed", "busy"]})");
  // Short enough that the unanswered Cancel fails quickly with not_confirmed.
  settings.command_timeout = 300ms;
  connect(mosquitto->tls_port());
  ASSERT_TRUE(eventually([&] { return snap().activity == PrinterActivity::Printing; }));

  EXPECT_TRUE(send(ControlCommand::Pause).ok());
  // Pause is the first command and takes sequence id 1000123; Resume then takes 1000124 and Cancel
  // 1000125.
  EXPECT_EQ(printer->wait_line("REQUEST {\"print\""),
            R"(REQUEST {"print":{"command":"pause","param":"","sequence_id":"1000123"}})");
  const CommandResult resume = send(ControlCommand::Resume);
  ASSERT_FALSE(resume.ok());
  EXPECT_EQ(resume.error(), CommandError::rejected("busy"));
  // The printer has no answer for stop, so after command_timeout the result is not_confirmed, yet
  // the connection stays Online.
  const CommandResult stop = send(ControlCommand::Cancel);
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error(), CommandError::not_confirmed());
  EXPECT_EQ(printer->wait_line("REQUEST {\"print\":{\"command\":\"stop\""),
            R"(REQUEST {"print":{"command":"stop","param":"","sequence_id":"1000125"}})");
  EXPECT_TRUE(capture.contains("принтер не подтвердил команду за отведённое время serial=01P00A391800001 "
                               "command=Cancel sequence_id=1000125"));
  EXPECT_EQ(snap().connection, PrinterConnection::Online);
}

TEST_F(Session, AWrongAccessCodeIsUnauthorizedAndRetriedWithAGrowingDelay) {
  REQUIRE_MOSQUITTO();
  settings.backoff_start = 100ms;
  connect(mosquitto->tls_port(), kSerial, kWrongCode);
  ASSERT_TRUE(eventually([&] { return backoff->count() >= 3; }));
  // Starting at 100 ms and doubling after each refusal: 100, 200, 400.
  EXPECT_EQ(backoff->first(3), (std::vector<milliseconds>{100ms, 200ms, 400ms}));
  EXPECT_FALSE(connected());
  EXPECT_EQ(snap().connection, PrinterConnection::Unauthorized);
  EXPECT_GE(count_lines("сессия с принтером прервана serial=01P00A391800001 error=connection refused by the broker: "),
            3u);
  EXPECT_GE(count_lines("connection=Unauthorized"), 3u);
}

TEST_F(Session, ReconnectsAfterABrokerRestart) {
  REQUIRE_MOSQUITTO();
  start_printer();
  // A 50 ms start and a 200 ms ceiling keep the retries frequent while mosquitto is down, so the
  // reconnect follows its restart quickly.
  settings.backoff_start = 50ms;
  settings.backoff_ceiling = 200ms;
  connect(mosquitto->tls_port());
  ASSERT_TRUE(eventually([&] { return snap().activity == PrinterActivity::Printing; }));

  mosquitto->stop();
  ASSERT_TRUE(eventually([&] { return !connected(); }));
  EXPECT_EQ(snap().connection, PrinterConnection::Offline);
  EXPECT_EQ(snap().activity, PrinterActivity::Printing) << "the report survives the break";

  // mosquitto comes back on the same two ports, so the session's retries reach it without a new
  // connect.
  mosquitto->start();
  // The line follows the state change, so wait for the line.
  ASSERT_TRUE(eventually([&] { return count_lines("сессия с принтером открыта") == 2; })) << mosquitto->log();
  EXPECT_TRUE(connected());
  EXPECT_EQ(snap().connection, PrinterConnection::Online);
}

TEST_F(Session, AnIncomingPacketOverOneMebibyteEndsTheConnection) {
  REQUIRE_MOSQUITTO();
  settings.backoff_start = 50ms;
  connect(mosquitto->tls_port());
  ASSERT_TRUE(eventually([&] { return connected(); })) << mosquitto->log();
  const fs::path big = mosquitto->dir() / "two-mebibytes.json";
  // A 2 MiB subtask_name makes the PUBLISH larger than the 1048576-byte limit reported in the log.
  test::write_text(big, R"({"print":{"subtask_name":")" + std::string(2 * 1024 * 1024, 'x') + R"("}})");
  mosquitto->publish_report_file(big);
  ASSERT_TRUE(eventually([&] { return capture.contains("exceeds the limit of 1048576 bytes"); }));
  EXPECT_TRUE(capture.contains("сессия с принтером прервана serial=01P00A391800001 error=incoming PUBLISH packet of "));
  // The session drops the connection, retries after back_off_start and opens a second time.
  ASSERT_TRUE(eventually([&] { return count_lines("сессия с принтером открыта") == 2 && connected(); }));
  // No printer runs in this test, so the oversized report is the only report that could have set a
  // job.
  EXPECT_FALSE(snap().job) << "nothing of the oversized report was merged";
}

TEST_F(Session, ACertificateNamingAnotherSerialIsRefused) {
  REQUIRE_MOSQUITTO();
  // World's leaf certificate names 01P00A391800001, so asking for 01P00A391800002 fails the TLS
  // handshake.
  connect(mosquitto->tls_port(), "01P00A391800002");
  const std::string line =
      "сессия с принтером прервана serial=01P00A391800002 error=TLS handshake failed: unexpected error: сертификат "
      "принадлежит 01P00A391800001, а ждали 01P00A391800002 connection=Offline";
  ASSERT_TRUE(eventually([&] { return capture.contains(line); }));
  EXPECT_FALSE(connected());
  EXPECT_EQ(snap().connection, PrinterConnection::Offline);
}

TEST_F(Session, TheBackOffReturnsToOneSecondOnlyAfterAMessage) {
  struct Case {
    const char* script;
    std::vector<milliseconds> delays;
  };
  // Delays are counted from a 1 s start: a connection that ends after CONNACK alone keeps
  // doubling, while any message received in between sets the next delay back to 1 s.
  const Case cases[] = {
      {"close", {1s, 2s, 4s, 8s}},                 // CONNACK, then the break: still doubling
      {"close,report,close", {1s, 1s, 2s, 4s}},    // a report after CONNACK makes it good
      {"close,garbage,close", {1s, 1s, 2s, 4s}},   // so does a message that is not JSON
  };
  for (const Case& c : cases) {
    auto fast = std::make_shared<Backoff>();
    // Zero scale lets four retries happen at once instead of over 15 seconds.
    fast->scale = 0;
    settings.backoff_wait = Backoff::wait(fast);
    const std::uint16_t port = start_fake_broker({"--script", c.script});
    connect(port);
    ASSERT_TRUE(eventually([&] { return fast->count() >= 4; })) << c.script;
    // The session must have ended before the next case starts a broker and connects again.
    drop_handle();
    EXPECT_EQ(fast->first(4), c.delays) << c.script;
    broker.reset();
  }
  // Only the garbage case sends a non-JSON report, and the dropped handle stops it repeating, so
  // exactly one such line exists.
  EXPECT_EQ(count_lines("в теме report не JSON, пропущено serial=01P00A391800001"), 1u);
}

TEST_F(Session, ConnectionFailuresAreClassified) {
  struct Case {
    const char* name;
    std::vector<std::string> broker;
    std::string error;
    PrinterConnection connection;
  };
  const Case cases[] = {
      {"refused code 4", {"--script", "refuse:4"},
       "connection refused by the broker: bad user name or password (return code 4)", PrinterConnection::Unauthorized},
      {"TLS never answered", {"--script", "silent"}, "connection attempt timed out after 300 ms",
       PrinterConnection::Offline},
      {"printer refuses this client over TLS 1.3", {"--tls", "1.3", "--require-client-cert", world().root.string()},
       "TLS handshake failed: the printer refused this client (alert \"certificate required\"): client verification "
       "failed",
       PrinterConnection::DeveloperModeOff},
      {"printer refuses this client over TLS 1.2", {"--tls", "1.2", "--require-client-cert", world().root.string()},
       "TLS handshake failed: the printer refused this client (alert \"handshake failure\"): client verification "
       "failed",
       PrinterConnection::DeveloperModeOff},
  };
  // Matches the 300 ms in the expected timeout message of the silent case.
  settings.connect_timeout = 300ms;
  for (const Case& c : cases) {
    settings.backoff_wait = Backoff::wait(std::make_shared<Backoff>());  // the first failure is enough
    const std::uint16_t port = start_fake_broker(c.broker);
    connect(port);
    const std::string line = fmt::format("сессия с принтером прервана serial=01P00A391800001 error={} connection={}",
                                         c.error, debug_text(c.connection));
    // Each case expects the session to end with one line giving both the classified error and the
    // resulting connection state.
    EXPECT_TRUE(eventually([&] { return capture.contains(line); })) << c.name;
    EXPECT_FALSE(connected()) << c.name;
    EXPECT_EQ(snap().connection, c.connection) << c.name;
    drop_handle();
    broker.reset();
  }
}

TEST_F(Session, ARefusedSubscriptionLeavesTheSessionUpWithoutReports) {
  // Needs no mosquitto: the fake broker accepts the connection but refuses the subscription.
  const std::uint16_t port = start_fake_broker({"--script", "suback-fail"});
  connect(port);
  ASSERT_TRUE(eventually([&] {
    return capture.contains("принтер отказал в подписке на отчёты: отчётов не будет serial=01P00A391800001");
  }));
  EXPECT_TRUE(connected());
  const PrinterSnapshot s = snap();
  EXPECT_EQ(s.connection, PrinterConnection::Online);
  EXPECT_EQ(s.activity, PrinterActivity::Unknown);
  // The refusal is logged once; the session does not retry the subscription or drop the
  // connection.
  EXPECT_EQ(count_lines("принтер отказал в подписке"), 1u);
}

}  // namespace
}  // namespace korvane::bambu::session_test
