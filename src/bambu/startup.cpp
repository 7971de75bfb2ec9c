/*
 * Starts and stops the Bambu fleet. `bambu_init` builds a Registry and a Manager from
 * FleetSettings and registers them, plus a HubDiscovery, with the app. It then spawns
 * `restore_printers` and `follow_printer_address` on the runtime's executor and does not block the
 * caller. `restore_printers` opens a session for each saved control entry and installs a worker
 * with its first snapshot, and the manager's `restored` event is set when it exits.
 * `restore_settled` lets commands wait on that event, bounded by a timer. `follow_printer_address`
 * feeds each presence list to `follow_presence_list`, which moves printers announced at another
 * host, and `bambu_shutdown` stops discovery before awaiting `manager_shutdown`.
 */
#include "bambu/startup.h"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "korvane-bambu/host_port.h"
#include "platform/folders.h"
#include "platform/secret_call.h"

// g++ 12 reports the frame's own operator delete as not matching the operator new it was made
// with (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::bambu {

namespace log = base::log;

namespace {

using namespace asio::experimental::awaitable_operators;

// The probe trusts the same roots as the sessions.
Prober real_prober(const drv::DriverSettings& driver, std::chrono::milliseconds timeout) {
  // The roots and timeout are captured by value, so the prober does not depend on the
  // DriverSettings it was built from; each call probes one host.
  return [roots = driver.roots, timeout](std::string host) { return drv::probe_printer(std::move(host), timeout, roots); };
}

std::string host_part(std::string_view address) { return drv::split_host_port(address).host; }

// Both ready: either may go first, as neither has priority.
bool coin() {
  // There is one engine per thread, seeded once, so concurrent callers share no state and need no
  // lock; only the lowest bit of each draw is used.
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}

}  // namespace

Connector session_connector(base::Runtime& runtime, drv::DriverSettings driver) {
  // The runtime is captured by reference, so it must outlive the connector; the lambda owns its
  // own DriverSettings.
  return [&runtime, driver = std::move(driver)](const drv::SessionTarget& target) {
    return drv::driver_connect(runtime.session_executor(), target, driver);
  };
}

asio::awaitable<std::optional<std::string>> follow_presence_list(Manager& m, std::vector<drv::DiscoveredPrinter> list) {
  // This unlocked read only picks candidates; each candidate is checked again under its op lock
  // below.
  auto reading = on_registry(m, [](Registry& r) { return registry_control_entries(r); });
  auto entries = co_await std::move(reading);
  if (!entries.ok()) co_return entries.error();
  for (const Entry& entry : *entries) {
    const drv::DiscoveredPrinter* seen = nullptr;
    // The first online announcement with the entry's serial is used and offline ones are skipped,
    // so the list [offline .99, online .21] moves the printer to .21.
    for (const auto& d : list) {
      if (d.online && d.serial == entry.serial) {
        seen = &d;
        break;
      }
    }
    if (!seen) continue;
    // An entry without a saved host is not skipped here; the locked read below decides.
    if (entry.host && host_part(*entry.host) == seen->host) continue;

    auto locking = hold_printer_op_lock(m, entry.id);
    // `held` lives until the end of this iteration, so it spans the re-read, the registry write
    // and the worker install.
    HeldOpLock held = co_await std::move(locking);
    // Read again under the lock: another operation may have changed the printer meanwhile.
    auto targeting = on_registry(m, [id = entry.id](Registry& r) { return registry_session_target(r, id); });
    auto target = co_await std::move(targeting);
    if (!target.ok()) co_return target.error();
    // The entry no longer yields a session target, so there is nothing to move.
    if (!target->has_value()) continue;
    drv::SessionTarget moved = std::move(**target);
    if (host_part(moved.host) == seen->host) continue;
    moved.host = seen->host;  // the whole announced text: a saved port is not kept
    auto setting = on_registry(m, [id = entry.id, host = seen->host](Registry& r) { return registry_set_host(r, id, host); });
    auto view = co_await std::move(setting);
    // A failed write ends the whole pass before a new session opens, so the old worker and the
    // saved host stay as they were.
    if (!view.ok()) co_return view.error();
    // The new session opens before `install_worker`; the tests show that installing it ends the
    // old worker's session.
    drv::DriverHandle handle = m.connector(moved);
    auto reading_first = drv::snapshot(handle);
    drv::PrinterSnapshot first = co_await std::move(reading_first);
    auto installing = install_worker(m, entry.id, std::move(handle), std::move(first));
    co_await std::move(installing);
  }
  co_return std::nullopt;
}

asio::awaitable<void> restore_printers(Manager& m, shell::App& app) {
  // Ended however it ends: the commands waiting for it then answer with what is there.
  struct Settled {
    std::shared_ptr<base::AsyncEvent> restored;
    // The destructor runs on any exit from the coroutine, including the warning path, so waiters
    // in `restore_settled` are released even when the registry could not be read.
    ~Settled() { restored->set(); }
  } settled{m.restored};
  auto reading = on_registry(m, [](Registry& r) { return registry_control_entries(r); });
  auto entries = co_await std::move(reading);
  if (!entries.ok()) {
    log::warn(kFleetTarget, "Не удалось восстановить принтеры Bambu: {}", entries.error());
  } else {
    for (const Entry& entry : *entries) {
      // Entries without a session target are skipped, such as send-level printers or a control
      // entry with no access code (X9 in the tests).
      auto target = entry_session_target(entry);
      if (!target) continue;
      drv::DriverHandle handle = m.connector(*target);
      auto reading_first = drv::snapshot(handle);
      // Only the first snapshot is awaited, not any printer's reply; the state events for both
      // restored printers are out before `bambu_init` returns.
      drv::PrinterSnapshot first = co_await std::move(reading_first);
      auto installing = install_worker(m, entry.id, std::move(handle), std::move(first));
      co_await std::move(installing);
    }
  }
  // Discovery starts only when at least one printer state exists after the restore; with none, the
  // listener stays off until a command starts it.
  auto listing = printer_states(m);
  auto states = co_await std::move(listing);
  if (!states.empty()) {
    if (auto discovery = app.try_state<HubDiscovery>()) discovery_ensure_started(*discovery);
  }
}

asio::awaitable<void> restore_settled(Manager& m) {
  // When the event is already set, the coroutine returns without creating a timer.
  if (m.restored->is_set()) co_return;
  // The bound is the secret-call limit plus kRestoreAllowance: with a 200 ms limit, 200 + 2000 =
  // 2200 ms.
  asio::steady_timer limit(co_await asio::this_coro::executor, platform::secret_call_limit() + kRestoreAllowance);
  // The `||` operator completes when the first side finishes and the other is cancelled. Which
  // side won is not reported, so the caller cannot tell a finished restore from a timeout.
  auto either = m.restored->wait() || limit.async_wait(asio::use_awaitable);
  co_await std::move(either);
}

asio::awaitable<void> restore_settled(shell::App& app) {
  // Without a registered Manager (no fleet, or `bambu_init` returned early), there is nothing to
  // wait for.
  auto manager = app.try_state<Manager>();
  if (!manager) co_return;
  auto waiting = restore_settled(*manager);
  co_await std::move(waiting);
}

asio::awaitable<void> follow_printer_address(shell::App& app, base::CancelToken token,
                                             PresenceChannel::Receiver receiver) {
  for (;;) {
    const bool cancelled = token.cancelled();
    const bool changed = receiver.has_changed();
    // Cancellation with no unread list ends the loop at once. With a list pending, the coin
    // decides whether that list is handled first.
    if (cancelled && (!changed || coin())) co_return;
    if (!changed) {
      // The channel's end is checked only after `has_changed`, so a last list sent before the end
      // is still taken.
      if (receiver.ended()) co_return;
      auto waiting = token.wait() || receiver.wait();
      co_await std::move(waiting);
      continue;
    }
    auto list = receiver.take();
    auto manager = app.try_state<Manager>();
    // Without a Manager the list is dropped, and the loop goes back to waiting.
    if (!manager) continue;
    auto pass = follow_presence_list(*manager, std::move(list));
    // A registry failure is only logged; the loop continues with the next list.
    if (auto failed = co_await std::move(pass))
      log::warn(kFleetTarget, "Не удалось обновить адрес принтера Bambu: {}", *failed);
  }
}

void bambu_init(shell::App& app, FleetSettings settings) {
  // A protection set in the settings takes precedence over the app's managed one.
  if (!settings.protection) settings.protection = app.try_state<platform::DataProtection>();
  if (!settings.protection) {
    // Access codes are never kept in the clear: without a protection the fleet stays off.
    log::error(kFleetTarget, "Bambu: no data protection, saved printers are not loaded");
    return;
  }
  if (!settings.opener) settings.opener = platform::make_system_opener();
  auto registry = std::make_shared<Registry>(settings.printers_dir, settings.protection, settings.clock);

  // The emitter captures the app by reference, so the Manager that holds it must not outlive the
  // app.
  auto emitter = [&app](PrinterStateEvent event) { app.emit(kStateEvent, to_json(event)); };
  // The test overrides replace the real probe and connector only when they are set.
  Prober prober = settings.prober ? settings.prober : real_prober(settings.driver, settings.manager.probe_timeout);
  Connector connector = settings.connector ? settings.connector : session_connector(app.runtime(), settings.driver);
  app.manage(std::make_shared<Manager>(app.runtime(), std::move(registry), std::move(emitter), settings.manager,
                                       std::move(prober), std::move(connector)));

  NewDiscovery made = hub_discovery_new(app, settings.discovery, settings.opener);
  app.manage(made.discovery);

  // The Manager was registered just above, so it is dereferenced without a check.
  auto manager = app.try_state<Manager>();
  // The restore reads access codes, and a saved plain code is sealed on the way: both may wait
  // on the Secret Service, which start-up never does (the window would freeze). The fleet's
  // commands wait for the restore instead (restore_settled).
  auto restoring = asio::co_spawn(app.runtime().executor(), restore_printers(*manager, app), asio::use_future);
  asio::co_spawn(app.runtime().executor(),
                 follow_printer_address(app, manager->shutdown_token, std::move(made.receiver)), asio::detached);
  if (settings.wait_for_restore) restoring.get();
}

void bambu_shutdown(shell::App& app) {
  // Discovery is stopped before the manager's shutdown is awaited.
  if (auto discovery = app.try_state<HubDiscovery>()) discovery->stop();
  if (auto manager = app.try_state<Manager>())
    asio::co_spawn(app.runtime().executor(), manager_shutdown(*manager), asio::use_future).get();
}

}  // namespace korvane::hub::bambu
