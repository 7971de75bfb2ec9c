/*
 * Checks the access code and host, probes a host for its serial and model, and connects a session
 * until a first report proves it usable. bambu_add_control and bambu_update_code hold the
 * printer's op lock across probe, connect, registry write and worker install, so two operations on
 * one printer cannot interleave. The proven handle stays in the coroutine frame until
 * install_worker takes it, so any earlier failure drops the session. Failures are plain string
 * codes, with session states and command errors mapped onto the same codes.
 */
#include "bambu/control.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "korvane-bambu/models.h"

// g++ 12 reports the frame's own operator delete as not matching the operator new it was made
// with (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::bambu {

namespace {

using namespace asio::experimental::awaitable_operators;

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Checks the range after each digit so the value cannot overflow. For example, "65535" passes,
// "65536" and "0" fail, and "080" is read as 80.
bool valid_port(std::string_view port) {
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

bool dotted_quad(std::string_view text) {
  if (text.size() > 15) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

base::Error code(std::string text) { return base::err(std::move(text)); }

// The wait itself; the shut-down is raced against it by wait_connected.
asio::awaitable<WaitOutcome> watch_session(const drv::DriverHandle& handle, std::chrono::milliseconds limit,
                                           std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto reading = drv::snapshot(handle);
    drv::PrinterSnapshot snapshot = co_await std::move(reading);
    ConnectCheck check = connect_error_code(snapshot);
    if (check.kind == ConnectCheck::Kind::Ready) co_return WaitOutcome{std::move(snapshot), {}, false};
    if (check.kind == ConnectCheck::Kind::Failed) co_return WaitOutcome{std::nullopt, std::move(check.code), false};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    timer.expires_at(std::min(now + poll, deadline));
    co_await timer.async_wait(asio::use_awaitable);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  co_return WaitOutcome{std::nullopt, "timeout", false};
}

}  // namespace

// Exactly eight ASCII letters or digits; anything else is invalid_code.
base::Status validate_access_code(std::string_view access_code) {
  if (access_code.size() != 8) return code("invalid_code");
  for (char c : access_code)
    if (!ascii_digit(c) && !ascii_letter(c)) return code("invalid_code");
  return {};
}

base::Status validate_host(std::string_view host) {
  std::string_view name = host;
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon + 1))) return code("invalid_host");
    name = host.substr(0, colon);
  }
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return code("invalid_host");
  bool digits_and_dots = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return code("invalid_host");
    for (char c : label) {
      if (!ascii_digit(c) && !ascii_letter(c) && c != '-') return code("invalid_host");
      if (!ascii_digit(c)) digits_and_dots = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (digits_and_dots && !dotted_quad(name)) return code("invalid_host");
  return {};
}

base::json::Json to_json(const ProbeResult& r) {
  using base::json::Json;
  Json o = Json::object();
  o["serial"] = r.serial;
  o["modelName"] = base::json::or_null(r.model_name);
  o["modelCode"] = base::json::or_null(r.model_code);
  o["host"] = r.host;
  return o;
}

// The host is validated before the prober sees it. An error kind outside the switch falls back to
// unreachable. The model name is filled only when the probe reported a model code.
asio::awaitable<base::Result<ProbeResult>> probe_host(Manager& m, std::string host) {
  if (!validate_host(host).ok()) co_return code("invalid_host");
  auto probing = m.prober(host);
  drv::ProbeResult probed = co_await std::move(probing);
  if (const auto* error = std::get_if<drv::ProbeError>(&probed)) {
    switch (error->kind) {
      case drv::ProbeError::Kind::Unreachable: co_return code("unreachable");
      case drv::ProbeError::Kind::NotBambu: co_return code("not_bambu");
      case drv::ProbeError::Kind::Timeout: co_return code("timeout");
    }
    co_return code("unreachable");
  }
  auto& info = std::get<drv::ProbeInfo>(probed);
  ProbeResult result;
  result.serial = std::move(info.serial);
  result.model_code = std::move(info.model_code);
  if (result.model_code) result.model_name = std::string(drv::model_name_for_code(*result.model_code));
  result.host = std::move(host);
  co_return result;
}

// Offline keeps waiting because a session may still be connecting; the three refusal states fail
// at once with their codes.
ConnectCheck connect_error_code(const drv::PrinterSnapshot& s) {
  switch (s.connection) {
    case drv::PrinterConnection::Online: {
      // "online" alone is how a new session starts: a first report must have arrived.
      const bool report = s.activity != drv::PrinterActivity::Unknown || s.temps.nozzle.current != 0 ||
                          s.temps.nozzle.target != 0 || s.temps.bed.current != 0 || s.temps.bed.target != 0 ||
                          s.job.has_value() || s.temps.chamber.has_value() || !s.errors.empty();
      return {report ? ConnectCheck::Kind::Ready : ConnectCheck::Kind::KeepWaiting, {}};
    }
    case drv::PrinterConnection::Offline: return {ConnectCheck::Kind::KeepWaiting, {}};
    case drv::PrinterConnection::Unauthorized: return {ConnectCheck::Kind::Failed, "auth_failed"};
    case drv::PrinterConnection::DeveloperModeOff: return {ConnectCheck::Kind::Failed, "developer_mode_off"};
    case drv::PrinterConnection::HostUnavailable: return {ConnectCheck::Kind::Failed, "unreachable"};
  }
  return {ConnectCheck::Kind::KeepWaiting, {}};
}

// A token already cancelled returns before racing. The || race yields a variant, where index 0
// means the shutdown wait finished first and the session watch was cancelled.
asio::awaitable<WaitOutcome> wait_connected(const drv::DriverHandle& handle, std::chrono::milliseconds limit,
                                            std::chrono::milliseconds poll, const base::CancelToken& shutdown) {
  if (shutdown.cancelled()) co_return WaitOutcome{std::nullopt, {}, true};
  auto race = shutdown.wait() || watch_session(handle, limit, poll);
  auto outcome = co_await std::move(race);
  if (outcome.index() == 0) co_return WaitOutcome{std::nullopt, {}, true};
  co_return std::move(std::get<1>(outcome));
}

// Shutdown reports unreachable, just as a printer that never answers would.
asio::awaitable<base::Result<ProvenSession>> connect_and_wait(Manager& m, drv::SessionTarget target) {
  drv::DriverHandle handle = m.connector(target);
  auto waiting = wait_connected(handle, m.connect_wait, m.settings.connect_poll, m.shutdown_token);
  WaitOutcome outcome = co_await std::move(waiting);
  // On every failure the handle goes with this frame, and its session with it.
  if (outcome.shutdown) co_return code("unreachable");
  if (!outcome.ready) co_return code(std::move(outcome.code));
  co_return ProvenSession{std::move(handle), std::move(*outcome.ready)};
}

// An error kind outside the switch is reported as unreachable.
std::string command_error_code(const drv::CommandError& error) {
  switch (error.kind) {
    case drv::CommandError::Kind::Link: return "unreachable";
    case drv::CommandError::Kind::NotConfirmed: return "not_confirmed";
    case drv::CommandError::Kind::Rejected: return "rejected:" + error.text;
  }
  return "unreachable";
}

asio::awaitable<base::Result<ProbeResult>> bambu_probe(Manager& m, std::string host) {
  auto probing = probe_host(m, std::move(host));
  co_return co_await std::move(probing);
}

asio::awaitable<base::Result<EntryView>> bambu_add_control(Manager& m, HubDiscovery& discovery, std::string host,
                                                           std::string serial, std::optional<std::string> name,
                                                           std::string access_code) {
  // Input checks run before taking the lock, so bad input never waits on another operation.
  if (auto st = validate_access_code(access_code); !st.ok()) co_return std::move(st).take_error();
  if (auto st = validate_host(host); !st.ok()) co_return std::move(st).take_error();
  if (name) {
    // Only decides acceptance: the registry trims the name itself.
    if (auto trimmed = validate_name(*name); !trimmed.ok()) co_return std::move(trimmed).take_error();
  }
  EntryView view;
  {
    // The lock key is "bambu:" plus the serial, the same form as the entry id the tests see.
    auto locking = hold_printer_op_lock(m, "bambu:" + serial);
    HeldOpLock held = co_await std::move(locking);

    auto looking = on_registry(m, [&serial](Registry& r) { return registry_lookup(r, serial); });
    auto saved = co_await std::move(looking);
    if (!saved.ok()) co_return std::move(saved).take_error();

    auto probing = probe_host(m, host);
    auto probed = co_await std::move(probing);
    if (!probed.ok()) co_return std::move(probed).take_error();
    // The probed host must be the printer the caller named; otherwise nothing is connected or
    // saved.
    if (probed->serial != serial) co_return code("serial_mismatch");

    // A saved entry's model code wins over the probed one; with neither, the code is empty.
    const std::string model_code = saved->has_value() ? (*saved)->model_code : probed->model_code.value_or("");
    // Connecting comes before the registry write, so a printer that never reports ready is never
    // saved.
    auto connecting = connect_and_wait(m, drv::SessionTarget{host, serial, display_model_name(model_code), access_code});
    auto proven = co_await std::move(connecting);
    if (!proven.ok()) co_return std::move(proven).take_error();

    auto adding = on_registry(m, [&](Registry& r) {
      return registry_add(r, serial, model_code, name, ControlData{host, access_code});
    });
    auto added = co_await std::move(adding);
    if (!added.ok()) co_return std::move(added).take_error();
    view = std::move(*added);

    auto installing = install_worker(m, view.id, std::move(proven->handle), std::move(proven->snapshot));
    co_await std::move(installing);
  }
  // The lock's scope has closed by here, so discovery starts after the lock is released.
  discovery_ensure_started(discovery);
  co_return view;
}

// The printer is probed at its saved host and connected with the new code. The code is written
// only after that session proves ready, so a wrong code leaves the saved one untouched. The lock
// is keyed by id and held until return.
asio::awaitable<base::Result<EntryView>> bambu_update_code(Manager& m, std::string id, std::string access_code) {
  if (auto st = validate_access_code(access_code); !st.ok()) co_return std::move(st).take_error();
  auto locking = hold_printer_op_lock(m, id);
  HeldOpLock held = co_await std::move(locking);

  auto targeting = on_registry(m, [&id](Registry& r) { return registry_session_target(r, id); });
  auto saved = co_await std::move(targeting);
  if (!saved.ok()) co_return std::move(saved).take_error();
  if (!saved->has_value()) co_return code("not_found");
  drv::SessionTarget target = std::move(**saved);

  auto probing = probe_host(m, target.host);
  auto probed = co_await std::move(probing);
  if (!probed.ok()) co_return std::move(probed).take_error();
  if (probed->serial != target.serial) co_return code("serial_mismatch");

  target.accessCode = access_code;
  auto connecting = connect_and_wait(m, std::move(target));
  auto proven = co_await std::move(connecting);
  if (!proven.ok()) co_return std::move(proven).take_error();

  auto setting = on_registry(m, [&](Registry& r) { return registry_set_code(r, id, access_code); });
  auto updated = co_await std::move(setting);
  if (!updated.ok()) co_return std::move(updated).take_error();

  auto installing = install_worker(m, id, std::move(proven->handle), std::move(proven->snapshot));
  co_await std::move(installing);
  co_return std::move(*updated);
}

}  // namespace korvane::hub::bambu
