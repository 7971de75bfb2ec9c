#pragma once
// One long-lived MQTT session over TLS per controlled printer. `driver_connect` starts the
// session task and gives the `DriverHandle`, the only way in: `snapshot` reads the printer's
// state without touching the network, `send_command` (commands.h) sends pause, resume and stop,
// and dropping the handle ends the session. The target's address is read with `split_host_port`
// (host_port.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "korvane-bambu/commands.h"
#include "korvane-bambu/host_port.h"
#include "korvane-bambu/mqtt_client.h"
#include "korvane-bambu/report_state.h"
#include "korvane-bambu/roots.h"

namespace korvane::base {
class TaskHandle;
}  // namespace korvane::base

namespace korvane::bambu {

// What the manager opens a session with; the driver copies what it keeps.
struct SessionTarget {
  std::string host;  // host name or IPv4 literal, optionally ":" and a port
  std::string serial;
  std::string modelName;   // a model name or code; only the report state reads it
  std::string accessCode;  // the MQTT password, and nothing else
};

// The fixed values of a session. Tests shorten the intervals and pass their own roots.
struct DriverSettings {
  // Views into bytes that must outlive every session opened with them.
  RootCerts roots = bambu_root_certs();
  // Wall time for the client id, the first sequence id and every `observed_at`; must outlive
  // the sessions.
  const base::Clock* clock = &base::system_clock();
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds backoff_start{1'000};
  std::chrono::milliseconds backoff_ceiling{30'000};
  std::chrono::milliseconds backoff_reset{1'000};
  std::chrono::milliseconds command_timeout{10'000};
  // How the session waits out a back-off delay; empty means a timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> backoff_wait;
};

// One per session, owned by the manager. Dropping it aborts the session task at its next
// suspension point: the connection goes without DISCONNECT and queued requests are discarded.
struct DriverHandle {
  DriverHandle();
  ~DriverHandle();
  DriverHandle(DriverHandle&&) noexcept;
  DriverHandle& operator=(DriverHandle&&) noexcept;

  std::string serial;
  std::shared_ptr<SessionState> state;
  MqttRequests client;
  std::shared_ptr<WaiterTable> waiters;
  std::shared_ptr<std::atomic<std::uint64_t>> next_sequence_id;
  std::unique_ptr<base::TaskHandle> task;
  std::chrono::milliseconds command_timeout{10'000};
};

// Builds everything and starts the session task on `ex`; no network work, never fails.
DriverHandle driver_connect(boost::asio::any_io_executor ex, const SessionTarget& target,
                            const DriverSettings& settings = {});

// The printer's state at this moment; never waits for the network, never fails.
boost::asio::awaitable<PrinterSnapshot> snapshot(const DriverHandle& handle);

// "kv-", the last eight ASCII letters and digits of the serial, "-", the sub-second nanoseconds
// of `now` as eight lower-case hex digits (0 before 1970).
std::string mqtt_client_id(std::string_view serial, std::chrono::system_clock::time_point now);

PrinterConnection classify_connect_error(const ConnectionError& error);

}  // namespace korvane::bambu
