/*
 * Checks the client id format, the connect error classification, the handle `driver_connect`
 * returns, and the back-off sequence of a session that cannot reach its printer. The session tests
 * point at a loopback port with no listener and run on a `base::Runtime`. A `BackoffRecorder`
 * replaces the back-off timer; it records each delay and can park the loop, so the test controls
 * how many attempts happen. `eventually` polls from the test thread for what the session does on
 * the runtime.
 */
#include "korvane-bambu/driver.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/log.h"
#include "base/runtime.h"

namespace korvane::bambu {
namespace {

namespace asio = boost::asio;
namespace log = base::log;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(MqttClientId, KeepsTheLastEightLettersAndDigitsAndTheSubSecondNanoseconds) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // Builds a time point from nanoseconds since 1970, which are negative for earlier times.
  const auto at = [](std::int64_t ns) { return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns))); };
  struct Case {
    const char* serial;
    system_clock::time_point now;
    const char* id;
  };
  // 1,700,000,000,012,345,678 ns leaves 12,345,678 ns past the second, which is bc614e; "---" has
  // no letters or digits, and a whole second leaves 0.
  const Case cases[] = {
      {"AB-12-CD", at(1'700'000'000'012'345'678), "kv-AB12CD-00bc614e"},
      {"01P00A391800001", at(5'999'999'999), "kv-91800001-3b9ac9ff"},
      {"---", at(1'000'000'000), "kv--00000000"},
      {"", at(7), "kv--00000007"},
      {"é1ü2", at(0), "kv-12-00000000"},
      {"A1", at(-1'500'000'000), "kv-A1-00000000"},  // before 1970
  };
  for (const Case& c : cases) EXPECT_EQ(mqtt_client_id(c.serial, c.now), c.id) << c.serial;
}

TEST(ClassifyConnectError, RefusedCredentialsAndTheThreePhrases) {
  struct Case {
    std::optional<std::uint8_t> code;
    const char* text;
    PrinterConnection expected;
  };
  // Code 5 wins over any text, "verification failed" wins over "password", and "certificate verify
  // failed" matches no phrase, so it is Offline.
  const Case cases[] = {
      {4, "connection refused by the broker: bad user name or password (return code 4)", PrinterConnection::Unauthorized},
      {5, "anything", PrinterConnection::Unauthorized},
      {3, "connection refused by the broker: server unavailable (return code 3)", PrinterConnection::Offline},
      {std::nullopt, "TLS handshake failed: the printer refused this client (alert \"access denied\"): client "
                     "verification failed", PrinterConnection::DeveloperModeOff},
      {std::nullopt, "Certificate VERIFICATION FAILED", PrinterConnection::DeveloperModeOff},
      {std::nullopt, "verification failed: wrong password", PrinterConnection::DeveloperModeOff},
      {std::nullopt, "Bad Password", PrinterConnection::Unauthorized},
      {std::nullopt, "client not authorized", PrinterConnection::Unauthorized},
      {std::nullopt, "TLS handshake failed: unexpected error: сертификат принадлежит A, а ждали B",
       PrinterConnection::Offline},
      {std::nullopt, "TLS handshake failed: certificate verify failed (SSL routines)", PrinterConnection::Offline},
      {std::nullopt, "connection attempt timed out after 5 s", PrinterConnection::Offline},
      {std::nullopt, "", PrinterConnection::Offline},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_connect_error({c.code, c.text}), c.expected) << c.text;
}

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  // Binding port 0 lets the system pick a free port, and the acceptor closes on return, so no
  // listener remains on it.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

template <typename F>
bool eventually(F condition) {
  // Up to 2000 checks 5 ms apart, about ten seconds, then one last check after the final sleep.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Records every back-off delay; after `free` of them it waits until the session is aborted.
// Shared with the session, which may still be unwinding when the test lets go of it.
struct BackoffRecorder {
  std::mutex mutex;
  std::vector<milliseconds> delays;
  // The first `free` waits return at once; every later one blocks.
  std::size_t free = 0;
  // Set when the frame of a blocking wait is destroyed, which shows that the abort reached it.
  std::atomic<bool> waiting_ended{false};

  static std::function<asio::awaitable<void>(milliseconds)> wait(std::shared_ptr<BackoffRecorder> self) {
    // Captures the shared recorder, so the lambda keeps it alive after the test drops its own
    // pointer.
    return [self](milliseconds delay) -> asio::awaitable<void> {
      std::size_t count;
      {
        std::lock_guard lock(self->mutex);
        self->delays.push_back(delay);
        count = self->delays.size();
      }
      if (count <= self->free) co_return;
      struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag = true; }
      } ended{self->waiting_ended};
      // An hour is far longer than any test, so only an abort of the session ends this wait.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    };
  }
  std::vector<milliseconds> recorded() {
    std::lock_guard lock(mutex);
    return delays;
  }
};

TEST(DriverConnect, StartsFromTheTargetAndTheClockWithoutWaiting) {
  base::ManualClock clock;
  auto backoff = std::make_shared<BackoffRecorder>();
  base::Runtime runtime(2, 1);
  // 1,700,000,000 s plus 12,345,678 ns, so the sequence id should start at 1,000,000 + 12,345,678.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(12'345'678)));
  DriverSettings settings;
  settings.clock = &clock;
  // With `free` left at 0, the first back-off parks the loop, so the session makes a single
  // attempt.
  settings.backoff_wait = BackoffRecorder::wait(backoff);

  DriverHandle handle = driver_connect(runtime.executor(),
                                       {fmt::format("127.0.0.1:{}", closed_port()), "01S00C123456789", "C11", "s3cr3t"},
                                       settings);
  EXPECT_EQ(handle.serial, "01S00C123456789");
  EXPECT_EQ(handle.next_sequence_id->load(), 13'345'678u);
  EXPECT_EQ(handle.command_timeout, 10s);
  const PrinterSnapshot first = asio::co_spawn(runtime.executor(), snapshot(handle), asio::use_future).get();
  EXPECT_EQ(first.id, "bambu:01S00C123456789");
  // The snapshot is expected to show the model code "C11" as "P1P".
  EXPECT_EQ(first.model, "P1P");
  EXPECT_EQ(first.activity, PrinterActivity::Unknown);
  // The task handle is copied first because resetting `handle` destroys `handle.task`; joining the
  // copy waits for the aborted session to finish.
  const base::TaskHandle task = *handle.task;
  handle = DriverHandle();
  task.join();
}

TEST(SessionLoop, BacksOffOneTwoFourUpToThirtySecondsAndStopsWhenDropped) {
  log::Capture capture;
  auto backoff = std::make_shared<BackoffRecorder>();
  // Seven waits pass at once and the eighth parks the loop, so exactly eight delays are recorded.
  backoff->free = 7;
  base::Runtime runtime(2, 1);
  DriverSettings settings;
  settings.backoff_wait = BackoffRecorder::wait(backoff);
  const std::uint16_t port = closed_port();
  std::optional<DriverHandle> handle =
      driver_connect(runtime.executor(), {fmt::format(" 127.0.0.1:{} ", port), "01S00C123456789", "C11", "s3cr3t"}, settings);
  ASSERT_TRUE(eventually([&] { return backoff->recorded().size() == 8; }));
  // 32 s is capped at the 30 s ceiling, and no PUBLISH ever arrives to reset it.
  EXPECT_EQ(backoff->recorded(), (std::vector<milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  {
    std::lock_guard lock(handle->state->mutex);
    EXPECT_FALSE(handle->state->connected);
    EXPECT_EQ(handle->state->report.connection, PrinterConnection::Offline);
  }
  EXPECT_TRUE(capture.contains(fmt::format("сессия с принтером прервана serial=01S00C123456789 error=cannot connect to "
                                           "127.0.0.1:{}: Connection refused connection=Offline",
                                           port)));
  // Dropping the handle ends the back-off wait at once; no further attempt follows.
  const base::TaskHandle task = *handle->task;
  handle.reset();
  task.join();
  EXPECT_TRUE(backoff->waiting_ended.load());
  // Gives the loop time to make another attempt, which would show in the count if it happened.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backoff->recorded().size(), 8u);
  // No log line may contain the access code.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.text.find("s3cr3t"), std::string::npos) << line.text;
}

}  // namespace
}  // namespace korvane::bambu
