#pragma once
// The fleet manager: the registry, the functions that open printer sessions and probe addresses,
// and one worker per watched (control) printer. A worker reads the driver's snapshot every
// 500 ms, publishes it as `bambu-state` when it changed (at most every 500 ms), and carries
// pause, resume and cancel requests to the driver.
//
// Lock order: a printer's operation lock, then the registry lock, then `workers`, then a
// printer's live state. The worker task takes only its live state.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "bambu/op_locks.h"
#include "bambu/registry.h"
#include "bambu/state_json.h"
#include "korvane-bambu/commands.h"
#include "korvane-bambu/driver.h"
#include "korvane-bambu/probe.h"

namespace korvane::hub::bambu {

namespace asio = boost::asio;

// The fixed times of the manager; tests shorten them.
struct ManagerSettings {
  // How long a new session of an add or re-code has to deliver its first report.
  std::chrono::milliseconds connect_wait{10'000};
  // How often that wait looks at the session.
  std::chrono::milliseconds connect_poll{50};
  // How often a worker reads its printer's snapshot.
  std::chrono::milliseconds state_poll_interval{500};
  // The least time between two `bambu-state` events of one printer.
  std::chrono::milliseconds publish_gap{500};
  // The limit of one probe.
  std::chrono::milliseconds probe_timeout{5'000};
  // How long the shut-down waits for the printers' sessions to close after their workers ended.
  std::chrono::milliseconds session_close_wait{2'000};
  // Monotonic instants of the publications; the real clock when empty.
  std::shared_ptr<const base::Clock> clock;
};

using StateEmitter = std::function<void(PrinterStateEvent)>;
// A host text to the probe of that address.
using Prober = std::function<asio::awaitable<drv::ProbeResult>(std::string)>;
// Opens a session and returns at once; the session connects in its own task.
using Connector = std::function<drv::DriverHandle(const drv::SessionTarget&)>;

// One printer's last read and last published snapshot; kept across a worker's replacement.
struct PrinterLiveState {
  std::mutex mutex;
  std::optional<drv::PrinterSnapshot> latest;
  std::optional<std::pair<std::chrono::steady_clock::time_point, drv::PrinterSnapshot>> published;
};

// The sending side of one request's outcome. Dropped without an outcome, it closes, and the
// requester learns that none will come.
class CommandReply {
 public:
  CommandReply() = default;
  explicit CommandReply(std::shared_ptr<base::OneShot<drv::CommandResult>> shot) : shot_(std::move(shot)) {}
  ~CommandReply() {
    if (shot_) shot_->close();
  }
  CommandReply(CommandReply&&) noexcept = default;
  CommandReply& operator=(CommandReply&& other) noexcept {
    if (this != &other) {
      if (shot_) shot_->close();
      shot_ = std::move(other.shot_);
    }
    return *this;
  }
  // False when the requester has gone.
  bool send(drv::CommandResult result) {
    auto shot = std::move(shot_);
    return shot && shot->set(std::move(result));
  }

 private:
  std::shared_ptr<base::OneShot<drv::CommandResult>> shot_;
};

struct ControlRequest {
  drv::ControlCommand command;
  CommandReply reply;
};

inline constexpr std::size_t kCommandQueue = 16;

using CommandChannel = base::Channel<ControlRequest>;

struct PrinterWorker {
  PrinterWorker() = default;
  PrinterWorker(std::shared_ptr<CommandChannel> c, std::shared_ptr<PrinterLiveState> l, base::TaskHandle t,
                base::TaskHandle s)
      : commands(std::move(c)), live(std::move(l)), task(std::move(t)), session(std::move(s)) {}
  // Dropping a worker aborts its task, which ends the printer's session.
  ~PrinterWorker() { task.abort(); }
  PrinterWorker(PrinterWorker&&) noexcept = default;
  PrinterWorker& operator=(PrinterWorker&& other) noexcept {
    if (this != &other) {
      task.abort();
      commands = std::move(other.commands);
      live = std::move(other.live);
      task = std::move(other.task);
      session = std::move(other.session);
    }
    return *this;
  }

  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<PrinterLiveState> live;
  base::TaskHandle task;
  // The session task of the worker's handle, so the shut-down can see it end.
  base::TaskHandle session;
};

// The table of workers behind its asynchronous lock; ids in byte order.
struct Workers {
  explicit Workers(asio::any_io_executor ex) : lock(std::move(ex)) {}
  base::AsyncMutex lock;
  std::map<std::string, PrinterWorker> map;  // only while `lock` is held
};

class Manager {
 public:
  Manager(base::Runtime& runtime, std::shared_ptr<Registry> registry, StateEmitter emitter, ManagerSettings settings,
          Prober prober, Connector connector);

  base::Runtime& runtime;
  std::shared_ptr<Registry> registry;
  std::chrono::milliseconds connect_wait;
  base::CancelToken shutdown_token;
  Prober prober;
  Connector connector;
  std::shared_ptr<const StateEmitter> state_emitter;
  Workers workers;
  OpLocks op_locks;
  ManagerSettings settings;
  // Set once the start-up restore has ended, whatever became of it. Shared with the restore,
  // whose frame may be destroyed only with the run time, after the manager has gone.
  std::shared_ptr<base::AsyncEvent> restored;
  const base::Clock& clock() const { return *settings.clock; }
};

// Runs one registry operation on the blocking pool: it holds a blocking lock and may wait on
// the keyring.
template <typename F>
auto on_registry(Manager& m, F f) -> asio::awaitable<std::invoke_result_t<F, Registry&>> {
  using R = std::invoke_result_t<F, Registry&>;
  // Wrapped: the pool hands results back through a default-constructed value.
  auto call = [registry = m.registry, f = std::move(f)]() mutable { return std::optional<R>(f(*registry)); };
  auto done = co_await m.runtime.spawn_blocking(std::move(call));
  co_return std::move(*done);
}

// A printer's operation lock, held until the value is dropped.
struct HeldOpLock {
  std::shared_ptr<base::AsyncMutex> lock;
  base::AsyncMutex::Guard guard;
};
asio::awaitable<HeldOpLock> hold_printer_op_lock(Manager& m, std::string id);

// Publishes `snapshot` when nothing was published yet, or when it differs from what was and at
// least `gap` has passed since; it always becomes `latest`. The caller holds live.mutex.
void publish_if_changed(PrinterLiveState& live, const std::string& id, drv::PrinterSnapshot snapshot,
                        const StateEmitter& emitter, const base::Clock& clock, std::chrono::nanoseconds gap);

// Publishes the first snapshot and starts the worker task.
PrinterWorker spawn_printer_worker(Manager& m, drv::DriverHandle handle, const std::string& id,
                                   drv::PrinterSnapshot first, std::shared_ptr<PrinterLiveState> live);

// Aborts the worker's task and waits until it has ended.
asio::awaitable<void> stop_worker(PrinterWorker& worker);

// Puts a worker for `id` in the table, stopping the one it replaces and keeping its live state.
// After the shut-down began it closes the session and installs nothing.
asio::awaitable<void> install_worker(Manager& m, std::string id, drv::DriverHandle handle, drv::PrinterSnapshot first);

std::optional<PrinterStateEvent> read_printer_state(const std::string& id, const PrinterWorker& worker);

// The latest snapshot of every worker that has one, by id in byte order.
asio::awaitable<std::vector<PrinterStateEvent>> printer_states(Manager& m);

// Cancels the shut-down token and stops every worker, then waits (a little at most) for their
// sessions to close; the table stays empty.
asio::awaitable<void> manager_shutdown(Manager& m);

}  // namespace korvane::hub::bambu
