#pragma once
// Bringing a printer under control: probing an address, adding a control printer once a new
// session with its access code has delivered a first report, and replacing a saved printer's
// access code. Every failure is a short code; nothing here logs.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "bambu/discovery.h"
#include "bambu/manager.h"
#include "bambu/registry.h"
#include "korvane-bambu/commands.h"
#include "korvane-bambu/driver.h"

namespace korvane::hub::bambu {

// Exactly 8 ASCII letters or digits, taken as received; else "invalid_code".
base::Status validate_access_code(std::string_view code);
// A host name or dotted-quad IPv4 address, with an optional port 1 to 65535 after a colon,
// taken as received (a blank anywhere fails); else "invalid_host".
base::Status validate_host(std::string_view host);

// Which printer answers at an address.
struct ProbeResult {
  std::string serial;
  std::optional<std::string> model_name;
  std::optional<std::string> model_code;
  std::string host;  // as it was passed in, port included

  bool operator==(const ProbeResult&) const = default;
};

// Compact; absent values are null.
base::json::Json to_json(const ProbeResult& result);

// "invalid_host" without network traffic, else the probe's "unreachable", "not_bambu" or
// "timeout" (its messages are dropped).
asio::awaitable<base::Result<ProbeResult>> probe_host(Manager& manager, std::string host);

// What a look at a new session tells: ready to be saved, wait more, or a code.
struct ConnectCheck {
  enum class Kind { Ready, KeepWaiting, Failed };
  Kind kind = Kind::KeepWaiting;
  std::string code;
};
ConnectCheck connect_error_code(const drv::PrinterSnapshot& snapshot);

// Ends with the proving snapshot, a code ("timeout" once the limit passed), or the shut-down.
struct WaitOutcome {
  std::optional<drv::PrinterSnapshot> ready;
  std::string code;
  bool shutdown = false;
};
asio::awaitable<WaitOutcome> wait_connected(const drv::DriverHandle& handle, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds poll, const base::CancelToken& shutdown);

// A session that has proved itself, owned by the caller until a worker takes it over.
struct ProvenSession {
  drv::DriverHandle handle;
  drv::PrinterSnapshot snapshot;
};
// Opens a session and waits for its first report; after a code no session is left running.
asio::awaitable<base::Result<ProvenSession>> connect_and_wait(Manager& manager, drv::SessionTarget target);

// "unreachable", "not_confirmed", or "rejected:" followed by the printer's reason.
std::string command_error_code(const drv::CommandError& error);

asio::awaitable<base::Result<ProbeResult>> bambu_probe(Manager& manager, std::string host);
asio::awaitable<base::Result<EntryView>> bambu_add_control(Manager& manager, HubDiscovery& discovery, std::string host,
                                                           std::string serial, std::optional<std::string> name,
                                                           std::string code);
asio::awaitable<base::Result<EntryView>> bambu_update_code(Manager& manager, std::string id, std::string code);

}  // namespace korvane::hub::bambu
