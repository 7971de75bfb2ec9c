#pragma once
// The fleet manager's start and end: `bambu_init` registers the `Manager` and `HubDiscovery`
// states, reopens a session to every saved control printer and leaves the address follow-up
// running; `bambu_shutdown` stops the listener and every worker.
#include <chrono>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "bambu/discovery.h"
#include "bambu/manager.h"
#include "korvane-bambu/discovery.h"
#include "korvane-bambu/driver.h"
#include "platform/data_protection.h"
#include "platform/opener.h"
#include "shell/runtime/app.h"

namespace korvane::hub::bambu {

inline constexpr const char* kFleetTarget = "korvane_hub_lib::bambu";

// Everything the fleet takes from outside; production values unless a test sets its own.
struct FleetSettings {
  // The printers folder, which holds bambu-printers.json.
  std::filesystem::path printers_dir;
  // Seals the access codes; the app's managed DataProtection when empty.
  std::shared_ptr<platform::DataProtection> protection;
  // The desktop's URL handlers (the Bambu Connect hand-off).
  std::shared_ptr<platform::Opener> opener;
  // Sessions; their roots also check the probe's certificate.
  drv::DriverSettings driver;
  drv::DiscoverySettings discovery;
  ManagerSettings manager;
  // The registry's wall clock (addedAt, names of set-aside files); the real one when empty.
  std::shared_ptr<const base::Clock> clock;
  // Replace the real probe and driver (tests only).
  Prober prober;
  Connector connector;
  // Whether bambu_init returns only after the restore (tests only).
  bool wait_for_restore = false;
};

// Opens each session on the next of the run time's session contexts: a printer's reports are then
// read, merged and answered on one thread, and the printers spread over the cores.
Connector session_connector(base::Runtime& runtime, drv::DriverSettings driver);

// Called once on the main thread (never on a run-time thread) before any command is answered; the
// restore runs on without it (see `wait_for_restore`, `restore_settled`). Failures are logged,
// never returned.
void bambu_init(shell::App& app, FleetSettings settings);

// Beyond the secret-call limit, what a restore may take for its own work (the registry file, the
// sessions it opens).
inline constexpr std::chrono::milliseconds kRestoreAllowance{2000};

// Completes once the start-up restore has ended, so that a fleet command arriving early sees the
// restored printers; after the secret-call limit and the allowance at the latest, as a restore
// waiting on an unanswering keyring must not hold the commands for longer. At once without a
// fleet.
asio::awaitable<void> restore_settled(Manager& manager);
asio::awaitable<void> restore_settled(shell::App& app);

// At exit, on the main thread: stops the SSDP listener and every worker, and returns when they
// have ended. Does nothing for a state that was never registered.
void bambu_shutdown(shell::App& app);

// Reopens the saved control printers without waiting for any to answer; starts the listener
// when at least one is watched. Sets the manager's `restored` when it ends.
asio::awaitable<void> restore_printers(Manager& manager, shell::App& app);

// One pass over one presence list: every saved control printer announced online at another
// address is moved there and gets a new session. The code of the registry failure that ended
// the pass early, if any.
asio::awaitable<std::optional<std::string>> follow_presence_list(Manager& manager,
                                                                 std::vector<drv::DiscoveredPrinter> list);

// Moves a saved control printer whose announced address differs to that address and restarts
// its session. Runs until the token is cancelled or the channel ends.
asio::awaitable<void> follow_printer_address(shell::App& app, base::CancelToken token,
                                             PresenceChannel::Receiver receiver);

}  // namespace korvane::hub::bambu
