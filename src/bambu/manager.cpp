/*
 * Runs one worker task per installed printer and keeps them in a table behind an asynchronous
 * lock. install_worker stops any worker it replaces and hands that worker's live state to the new
 * one. spawn_printer_worker publishes the first snapshot and then starts printer_worker. That task
 * polls the driver snapshot into the shared PrinterLiveState and carries each queued control
 * request as its own detached task. When the worker ends, WorkerEnd releases every pending and
 * queued request. manager_shutdown cancels the token, empties the table, stops each worker, and
 * waits on one shared deadline for the sessions to close.
 */
#include "bambu/manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::hub::bambu {

namespace {

using namespace asio::experimental::awaitable_operators;

std::shared_ptr<const base::Clock> real_clock() {
  // Aliasing constructor with an empty owner: the pointer refers to the process-wide clock and
  // owns nothing, so no deleter ever runs on it.
  return std::shared_ptr<const base::Clock>(std::shared_ptr<const base::Clock>(), &base::system_clock());
}

ManagerSettings with_clock(ManagerSettings s) {
  // Filling the clock here lets Manager::clock() and the workers dereference settings.clock
  // without a check.
  if (!s.clock) s.clock = real_clock();
  return s;
}

// What one worker task owns.
struct WorkerParts {
  // Shared, so detached carry_request tasks keep the driver handle alive after the worker frame is
  // gone.
  std::shared_ptr<drv::DriverHandle> handle;
  std::string id;
  std::shared_ptr<PrinterLiveState> live;
  std::shared_ptr<const StateEmitter> emitter;
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<const base::Clock> clock;
  std::chrono::milliseconds poll_interval;
  std::chrono::milliseconds publish_gap;
  // Set when the task ends: requests still being carried give up their wait.
  std::shared_ptr<base::AsyncEvent> stopped;
};

// At the end of the task, however it ends: running requests stop waiting, the channel closes
// and the queued requests are dropped, so every requester learns that no outcome comes.
struct WorkerEnd {
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<base::AsyncEvent> stopped;
  // Runs on normal return and when an abort destroys the frame. The event is set before the drain,
  // so carried requests stop waiting. Each dropped ControlRequest destroys its CommandReply, which
  // closes the requester's OneShot.
  ~WorkerEnd() {
    stopped->set();
    commands->close();
    while (commands->try_receive()) {
    }
  }
};

// One request, carried alongside the others. It holds the handle, so the session outlives it.
asio::awaitable<void> carry_request(std::shared_ptr<drv::DriverHandle> handle, ControlRequest request,
                                    std::shared_ptr<base::AsyncEvent> stopped) {
  // The || operator races the command against the stop event, and the first to finish cancels the
  // other. The result is a variant whose index 0 is the command's outcome.
  auto op = drv::send_command(*handle, request.command) || stopped->wait();
  auto outcome = co_await std::move(op);
  // When the stop event won, the request is destroyed with this frame and its reply closes empty.
  // A false send only means the requester already left.
  if (outcome.index() == 0) (void)request.reply.send(std::move(std::get<0>(outcome)));
}

asio::awaitable<void> serve_commands(WorkerParts parts) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<ControlRequest> request;
    try {
      // Closing the channel (by WorkerEnd) makes receive throw ChannelClosed, which is the only
      // way this loop ends normally.
      request = co_await parts.commands->receive();
    } catch (const base::ChannelClosed&) {
      co_return;
    }
    auto carried = carry_request(parts.handle, std::move(*request), parts.stopped);
    // Detached so a slow command never blocks receiving the next one; the task holds its own
    // copies of the handle and stop event.
    asio::co_spawn(ex, std::move(carried), asio::detached);
  }
}

asio::awaitable<void> poll_state(WorkerParts parts) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(parts.poll_interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto read = drv::snapshot(*parts.handle);
    // Only the publish step runs under the live-state mutex; the driver read happens before it is
    // taken.
    drv::PrinterSnapshot snapshot = co_await std::move(read);
    std::lock_guard guard(parts.live->mutex);
    publish_if_changed(*parts.live, parts.id, std::move(snapshot), *parts.emitter, *parts.clock, parts.publish_gap);
  }
}

asio::awaitable<void> printer_worker(WorkerParts parts) {
  // Constructed before the race so it is destroyed after both branches, however the frame ends.
  WorkerEnd end{parts.commands, parts.stopped};
  // Whichever branch finishes first cancels the other, so the worker lives exactly as long as both
  // run.
  auto both = serve_commands(parts) || poll_state(parts);
  co_await std::move(both);
}

}  // namespace

Manager::Manager(base::Runtime& runtime, std::shared_ptr<Registry> registry, StateEmitter emitter,
                 ManagerSettings settings, Prober prober, Connector connector)
    : runtime(runtime),
      registry(std::move(registry)),
      connect_wait(settings.connect_wait),
      shutdown_token(runtime.executor()),
      prober(std::move(prober)),
      connector(std::move(connector)),
      state_emitter(std::make_shared<const StateEmitter>(std::move(emitter))),
      workers(runtime.executor()),
      op_locks(runtime.executor()),
      settings(with_clock(std::move(settings))),
      restored(std::make_shared<base::AsyncEvent>(runtime.executor())) {}

asio::awaitable<HeldOpLock> hold_printer_op_lock(Manager& m, std::string id) {
  HeldOpLock held;
  // The shared lock is kept beside the guard. Members are destroyed in reverse order, so the guard
  // releases before this reference is dropped.
  held.lock = m.op_locks.printer_op_lock(id);
  auto locking = held.lock->lock();
  held.guard = co_await std::move(locking);
  co_return held;
}

void publish_if_changed(PrinterLiveState& live, const std::string& id, drv::PrinterSnapshot snapshot,
                        const StateEmitter& emitter, const base::Clock& clock, std::chrono::nanoseconds gap) {
  // Compared before anything is copied: an unchanged printer costs nothing.
  const bool publish = !live.published ||
                       (!(snapshot == live.published->second) && clock.now() - live.published->first >= gap);
  if (publish) {
    emitter(PrinterStateEvent{id, snapshot});
    live.published.emplace(clock.now(), snapshot);
  }
  // latest always tracks the newest read, even when nothing is emitted.
  live.latest = std::move(snapshot);
}

PrinterWorker spawn_printer_worker(Manager& m, drv::DriverHandle handle, const std::string& id,
                                   drv::PrinterSnapshot first, std::shared_ptr<PrinterLiveState> live) {
  {
    std::lock_guard guard(live->mutex);
    // Published before the task starts, under the live mutex, so a replaced worker's baseline
    // decides whether this first snapshot counts as a change.
    publish_if_changed(*live, id, std::move(first), *m.state_emitter, m.clock(), m.settings.publish_gap);
  }
  auto commands = std::make_shared<CommandChannel>(m.runtime.executor(), kCommandQueue);
  WorkerParts parts{std::make_shared<drv::DriverHandle>(std::move(handle)),
                    id,
                    live,
                    m.state_emitter,
                    commands,
                    m.settings.clock,
                    m.settings.state_poll_interval,
                    m.settings.publish_gap,
                    std::make_shared<base::AsyncEvent>(m.runtime.executor())};
  // Copied before the handle moves into the task, so the shut-down can join the session even after
  // the worker is gone.
  base::TaskHandle session = parts.handle->task ? *parts.handle->task : base::TaskHandle();
  auto task = base::TaskHandle::spawn(m.runtime.executor(), [parts]() { return printer_worker(parts); });
  return PrinterWorker(std::move(commands), std::move(live), std::move(task), std::move(session));
}

asio::awaitable<void> stop_worker(PrinterWorker& worker) {
  worker.task.abort();
  auto joining = worker.task.join_async();
  co_await std::move(joining);
}

asio::awaitable<void> install_worker(Manager& m, std::string id, drv::DriverHandle handle, drv::PrinterSnapshot first) {
  auto locking = m.workers.lock.lock();
  auto guard = co_await std::move(locking);
  // Checked after taking the lock, so an install queued behind manager_shutdown sees the cancelled
  // token.
  if (m.shutdown_token.cancelled()) co_return;  // the handle goes with this frame: its session ends
  std::shared_ptr<PrinterLiveState> live;
  if (auto it = m.workers.map.find(id); it != m.workers.map.end()) {
    PrinterWorker old = std::move(it->second);
    // Erased before the await, so the table never names a worker that is stopping.
    m.workers.map.erase(it);
    auto stopping = stop_worker(old);
    co_await std::move(stopping);
    // The old published snapshot carries over: an unchanged printer yields no event on
    // replacement.
    live = old.live;
  } else {
    live = std::make_shared<PrinterLiveState>();
  }
  PrinterWorker worker = spawn_printer_worker(m, std::move(handle), id, std::move(first), std::move(live));
  m.workers.map.insert_or_assign(std::move(id), std::move(worker));
}

std::optional<PrinterStateEvent> read_printer_state(const std::string& id, const PrinterWorker& worker) {
  std::lock_guard guard(worker.live->mutex);
  if (!worker.live->latest) return std::nullopt;
  return PrinterStateEvent{id, *worker.live->latest};
}

asio::awaitable<std::vector<PrinterStateEvent>> printer_states(Manager& m) {
  auto locking = m.workers.lock.lock();
  auto guard = co_await std::move(locking);
  std::vector<PrinterStateEvent> out;
  for (const auto& [id, worker] : m.workers.map)
    if (auto event = read_printer_state(id, worker)) out.push_back(std::move(*event));
  co_return out;
}

asio::awaitable<void> manager_shutdown(Manager& m) {
  // Cancelled before waiting for the lock, so installs that take the lock later return without
  // installing.
  m.shutdown_token.cancel();
  auto locking = m.workers.lock.lock();
  auto guard = co_await std::move(locking);
  // Held until every worker has ended, so an install that waits for it finds the token cancelled.
  std::map<std::string, PrinterWorker> all = std::move(m.workers.map);
  // Leaves the moved-from map in a known empty state.
  m.workers.map.clear();
  for (auto& [id, worker] : all) {
    auto stopping = stop_worker(worker);
    co_await std::move(stopping);
  }
  // A session ends at its next suspension point once its handle is gone; the process may end
  // right after this, so give each the moment it needs, but never wait on a stuck one.
  asio::steady_timer limit(co_await asio::this_coro::executor, m.settings.session_close_wait);
  for (auto& [id, worker] : all) {
    if (limit.expiry() <= asio::steady_timer::clock_type::now()) break;
    auto closing = worker.session.join_async() || limit.async_wait(asio::use_awaitable);
    auto closed = co_await std::move(closing);
    // Index 1 means the timer fired first; the sessions after this one are not waited on.
    if (closed.index() == 1) break;
  }
}

}  // namespace korvane::hub::bambu
