/*
 * Runs one MQTT session per printer as a coroutine and returns a handle to it. `driver_connect`
 * builds the client options from the target and settings, creates the shared state, waiter table
 * and sequence counter, and spawns `session_loop`, which owns the client inside a `Session`. The
 * loop turns each polled event into state changes. CONNACK subscribes and asks for a full report,
 * PUBLISH payloads go to the waiters and the report, and PINGRESP refreshes `observed_at`. An
 * error marks the state disconnected and waits out a doubling back-off. The handle and the session
 * share the state and waiters through `shared_ptr`, and this code writes the state under its
 * mutex.
 */
#include "korvane-bambu/driver.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/log.h"
#include "korvane-bambu/report_json.h"
#include "korvane-bambu/tls.h"

namespace korvane::bambu {

namespace asio = boost::asio;
namespace log = base::log;

namespace {

constexpr std::string_view kTarget = "korvane_bambu::bambu::driver";
// Seeds the first sequence id together with the sub-second nanoseconds of the connect time, so the
// id is at least 1,000,000; at 12,345,678 ns it starts at 13,345,678.
constexpr std::uint64_t kSequenceBase = 1'000'000;

// Nanoseconds past the whole second, from 0 to 999,999,999; any time before 1970 gives 0 rather
// than a negative remainder.
std::uint64_t subsec_nanos(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since % 1'000'000'000);
}

// Whole seconds since 1970, clamped to 0 for earlier times; every `observed_at` and receive time
// comes from here.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

// Only the bytes A to Z change, so every other byte, including multi-byte UTF-8, passes through
// and the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What the session task owns.
struct Session {
  // Copies the back-off intervals and the wait function out of the settings; only the clock is
  // kept as a pointer, so it must outlive the session.
  Session(MqttClient c, std::shared_ptr<SessionState> s, std::shared_ptr<WaiterTable> w, std::string serial,
          const DriverSettings& settings)
      : client(std::move(c)),
        state(std::move(s)),
        waiters(std::move(w)),
        serial(std::move(serial)),
        clock(settings.clock),
        backoff_start(settings.backoff_start),
        backoff_ceiling(settings.backoff_ceiling),
        backoff_reset(settings.backoff_reset),
        backoff_wait(settings.backoff_wait) {}

  std::uint64_t now() const { return unix_seconds(clock->wall()); }

  MqttClient client;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<WaiterTable> waiters;
  std::string serial;
  const base::Clock* clock;
  std::chrono::milliseconds backoff_start;
  std::chrono::milliseconds backoff_ceiling;
  std::chrono::milliseconds backoff_reset;
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> backoff_wait;
};

// Queues the report subscription before the full-report request, then marks the state online; a
// request that cannot be queued is only logged, and the session still counts as open.
void session_opened(Session& s) {
  const auto requests = s.client.requests();
  if (auto queued = requests.subscribe(report_topic(s.serial)); !queued) {
    log::write(log::Level::Warn, kTarget, "подписка на отчёты не ушла", {{"serial", s.serial}, {"error", queued.error()}});
  }
  if (auto queued = requests.publish(request_topic(s.serial), pushall_request()); !queued) {
    log::write(log::Level::Warn, kTarget, "запрос полного отчёта не ушёл",
               {{"serial", s.serial}, {"error", queued.error()}});
  }
  {
    std::lock_guard lock(s.state->mutex);
    s.state->connected = true;
    s.state->observed_at = s.now();
    s.state->report.connection = PrinterConnection::Online;
  }
  log::write(log::Level::Info, kTarget, "сессия с принтером открыта", {{"serial", s.serial}});
}

// Classifies first so the state gets the specific connection value, such as Unauthorized or
// DeveloperModeOff, instead of a plain offline flag.
void session_aborted(Session& s, const ConnectionError& error) {
  const PrinterConnection connection = classify_connect_error(error);
  {
    std::lock_guard lock(s.state->mutex);
    s.state->connected = false;
    s.state->report.connection = connection;
  }
  s.client.reset();
  log::write(log::Level::Warn, kTarget, "сессия с принтером прервана",
             {{"serial", s.serial}, {"error", error.text}, {"connection", std::string(debug_text(connection))}});
}

void session_report(Session& s, const Publish& publish) {
  const std::uint64_t received_at = s.now();
  const auto report = read_report_json(publish.payload);
  // A payload that is not JSON is dropped with a debug log and reaches neither the waiters nor the
  // report.
  if (report.is_discarded()) {
    log::write(log::Level::Debug, kTarget, "в теме report не JSON, пропущено", {{"serial", s.serial}});
    return;
  }
  route_reply(report, s.serial, *s.waiters, *s.state);
  report_merge(*s.state, report, received_at);
}

asio::awaitable<void> backoff_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Never ends by itself; an abort ends it at its next suspension point.
asio::awaitable<void> session_loop(std::shared_ptr<Session> session) {
  // The coroutine holds `session` for its whole life, so this reference stays valid across every
  // suspension.
  Session& s = *session;
  std::chrono::milliseconds delay = s.backoff_start;
  // Set by CONNACK and cleared by the first PUBLISH after it; errors that come before any PUBLISH
  // keep the delay growing.
  bool just_connected = false;
  for (;;) {
    MqttEvent event = co_await s.client.poll();
    if (std::holds_alternative<ConnAck>(event)) {
      just_connected = true;
      session_opened(s);
    } else if (const auto* publish = std::get_if<Publish>(&event)) {
      // A connection counts as good once something arrived after its CONNACK.
      if (just_connected) {
        delay = s.backoff_reset;
        just_connected = false;
      }
      session_report(s, *publish);
    } else if (const auto* suback = std::get_if<SubAck>(&event)) {
      const bool refused = std::any_of(suback->return_codes.begin(), suback->return_codes.end(),
                                       [](std::uint8_t code) { return code == 0x80; });
      if (refused) {
        log::write(log::Level::Warn, kTarget, "принтер отказал в подписке на отчёты: отчётов не будет",
                   {{"serial", s.serial}});
      }
    } else if (std::holds_alternative<PingResp>(event)) {
      std::lock_guard lock(s.state->mutex);
      // A ping reply moves `observed_at` only while the state counts as connected, so after an
      // abort it stays put.
      if (s.state->connected) s.state->observed_at = s.now();
    } else if (const auto* error = std::get_if<ConnectionError>(&event)) {
      session_aborted(s, *error);
      if (s.backoff_wait) {
        co_await s.backoff_wait(delay);
      } else {
        co_await backoff_sleep(delay);
      }
      // Doubles after each wait up to the ceiling: with the defaults 1 s, 2 s, 4 s, 8 s, 16 s,
      // then 30 s instead of 32 s, until a PUBLISH after a CONNACK sets it back to
      // `backoff_reset`.
      delay = std::min(delay * 2, s.backoff_ceiling);
    }
  }
}

}  // namespace

DriverHandle::DriverHandle() = default;

DriverHandle::~DriverHandle() {
  // A moved-from handle has a null `task`, so only the handle that still owns the session aborts
  // it.
  if (task) task->abort();
}

DriverHandle::DriverHandle(DriverHandle&&) noexcept = default;

DriverHandle& DriverHandle::operator=(DriverHandle&& other) noexcept {
  if (this != &other) {
    // The session this handle already runs is aborted before the other handle's fields replace it.
    if (task) task->abort();
    serial = std::move(other.serial);
    state = std::move(other.state);
    client = std::move(other.client);
    waiters = std::move(other.waiters);
    next_sequence_id = std::move(other.next_sequence_id);
    task = std::move(other.task);
    command_timeout = other.command_timeout;
  }
  return *this;
}

std::string mqtt_client_id(std::string_view serial, std::chrono::system_clock::time_point now) {
  std::string tail;
  // Walks the serial from its end and inserts each kept character at the front, so the tail keeps
  // its order: "01P00A391800001" gives "91800001".
  for (auto it = serial.rbegin(); it != serial.rend() && tail.size() < 8; ++it) {
    const auto c = static_cast<unsigned char>(*it);
    // The cast to unsigned char and the ASCII check keep `isalnum` away from negative and
    // locale-dependent bytes, so "é1ü2" gives "12".
    if (c < 0x80 && std::isalnum(c)) tail.insert(tail.begin(), static_cast<char>(c));
  }
  // The sub-second part is below 10^9 and fits in eight hex digits: 999,999,999 is 3b9ac9ff.
  return fmt::format("kv-{}-{:08x}", tail, subsec_nanos(now));
}

PrinterConnection classify_connect_error(const ConnectionError& error) {
  // CONNACK return codes 4 (bad user name or password) and 5 (not authorized) decide the result
  // whatever the text says.
  if (error.refused_code == 4 || error.refused_code == 5) return PrinterConnection::Unauthorized;
  const std::string text = ascii_lower(error.text);
  // The phrase checks ignore case and run in this order, so a text with both "verification failed"
  // and "password" counts as DeveloperModeOff.
  if (text.find("verification failed") != std::string::npos) return PrinterConnection::DeveloperModeOff;
  if (text.find("password") != std::string::npos) return PrinterConnection::Unauthorized;
  if (text.find("not authorized") != std::string::npos) return PrinterConnection::Unauthorized;
  // Anything unmatched, including an empty text, is Offline.
  return PrinterConnection::Offline;
}

DriverHandle driver_connect(asio::any_io_executor ex, const SessionTarget& target, const DriverSettings& settings) {
  const auto now = settings.clock->wall();
  const HostPort address = split_host_port(target.host);

  MqttOptions options;
  options.host = address.host;
  options.port = address.port;
  options.client_id = mqtt_client_id(target.serial, now);
  options.username = "bblp";
  options.password = target.accessCode;
  options.keep_alive = settings.keep_alive;
  options.clean_session = true;
  options.max_incoming_packet = 1'048'576;
  options.max_outgoing_packet = 65'536;
  options.connect_timeout = settings.connect_timeout;
  options.request_capacity = 16;
  // The library cannot fail to build a TLS 1.2/1.3 client; should it ever, every attempt of this
  // session reports why instead of the process stopping.
  if (auto tls = tls_config_known(target.serial, settings.roots)) {
    options.tls = std::move(*tls);
  } else {
    options.tls_error = tls.error();
  }
  MqttClient client(ex, std::move(options));

  DriverHandle handle;
  handle.serial = target.serial;
  handle.state = std::make_shared<SessionState>(new_report_state(target.serial, target.modelName));
  // The handle takes its own request interface before the client is moved into the session.
  handle.client = client.requests();
  handle.waiters = std::make_shared<WaiterTable>();
  handle.next_sequence_id = std::make_shared<std::atomic<std::uint64_t>>(kSequenceBase + subsec_nanos(now));
  handle.command_timeout = settings.command_timeout;

  // The session shares the state and waiters with the handle, so `snapshot` and the loop see the
  // same state.
  auto session = std::make_shared<Session>(std::move(client), handle.state, handle.waiters, target.serial, settings);
  handle.task = std::make_unique<base::TaskHandle>(
      base::TaskHandle::spawn(ex, [session]() mutable { return session_loop(std::move(session)); }));
  return handle;
}

// Reads only the shared state, so it never suspends on the network.
asio::awaitable<PrinterSnapshot> snapshot(const DriverHandle& handle) { co_return snapshot(*handle.state); }

}  // namespace korvane::bambu
