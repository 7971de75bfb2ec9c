/*
 * Runs the `bambu_` printer commands as Asio coroutines over the discovery listener, the
 * saved-printer registry and the manager's worker map. Most commands first make sure discovery is
 * running and then reach the registry through `on_registry`. Removing and adding hold the
 * printer's operation lock for their whole run. `bambu_command` finds the printer's worker under
 * the worker lock, sends a request carrying a one-shot reply, and awaits that reply. Desktop
 * hand-offs run on the runtime's blocking pool.
 */
#include "bambu/commands.h"

#include <fmt/format.h>

#include "bambu/connect.h"
#include "bambu/control.h"
#include "bambu/registry.h"

// g++ 12 reports the frame's own operator delete as not matching the operator new it was made
// with (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::hub::bambu {

using base::json::Json;

namespace {

// Names match exactly and case-sensitively; anything else answers nullopt.
std::optional<drv::ControlCommand> command_named(std::string_view name) {
  if (name == "pause") return drv::ControlCommand::Pause;
  if (name == "resume") return drv::ControlCommand::Resume;
  if (name == "cancel") return drv::ControlCommand::Cancel;
  return std::nullopt;
}

base::Error unknown_variant(std::string_view name) {
  return base::err(fmt::format("unknown variant `{}`, expected one of `pause`, `resume`, `cancel`", name));
}

Json views_json(const std::vector<EntryView>& views) {
  Json a = Json::array();
  for (const auto& v : views) a.push_back(to_json(v));
  return a;
}

}  // namespace

// "pause" and {"pause": null} both give Pause; {"pause": 1} is a type error; {} or two members is
// a map error; a number is "expected string or map".
base::Result<drv::ControlCommand> read_control_command(const Json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto command = command_named(name)) return *command;
    return unknown_variant(name);
  }
  if (value.is_object()) {
    if (value.size() != 1) return base::err("invalid value: map, expected map with a single key");
    const auto member = value.begin();
    auto command = command_named(member.key());
    if (!command) return unknown_variant(member.key());
    if (!member.value().is_null())
      return base::err(fmt::format("invalid type: {}, expected unit", base::json::describe(member.value())));
    return *command;
  }
  return base::err(fmt::format("invalid type: {}, expected string or map", base::json::describe(value)));
}

asio::awaitable<JsonReply> bambu_list(HubDiscovery& discovery, Manager& m) {
  discovery_ensure_started(discovery);
  auto listing = on_registry(m, [](Registry& r) { return registry_list(r); });
  auto views = co_await std::move(listing);
  // Registry errors pass on unchanged.
  if (!views.ok()) co_return std::move(views).take_error();
  co_return views_json(*views);
}

asio::awaitable<JsonReply> bambu_states(Manager& m) {
  auto reading = printer_states(m);
  auto states = co_await std::move(reading);
  Json a = Json::array();
  for (const auto& event : states) a.push_back(to_json(event));
  co_return a;
}

asio::awaitable<JsonReply> bambu_rename(HubDiscovery& discovery, Manager& m, std::string id, std::string name) {
  discovery_ensure_started(discovery);
  // The lambda captures `id` and `name` by reference; they live in the coroutine frame across the
  // await.
  auto renaming = on_registry(m, [&](Registry& r) { return registry_rename(r, id, name); });
  auto view = co_await std::move(renaming);
  if (!view.ok()) co_return std::move(view).take_error();
  co_return to_json(*view);
}

asio::awaitable<JsonReply> bambu_remove(HubDiscovery& discovery, Manager& m, std::string id) {
  discovery_ensure_started(discovery);
  // `held` keeps the printer's operation lock until the coroutine returns, covering both the
  // registry removal and the worker stop.
  auto locking = hold_printer_op_lock(m, id);
  HeldOpLock held = co_await std::move(locking);
  auto removing = on_registry(m, [&id](Registry& r) { return registry_remove(r, id); });
  auto removed = co_await std::move(removing);
  if (!removed.ok()) co_return std::move(removed).take_error();
  {
    auto locking_workers = m.workers.lock.lock();
    auto guard = co_await std::move(locking_workers);
    // Extracting takes the worker out of the map while the lock is held; a printer with no worker
    // gives an empty node and is still removed.
    auto node = m.workers.map.extract(id);
    if (!node.empty()) {
      // Its queued and running requests end without an outcome; no more events come for it.
      auto stopping = stop_worker(node.mapped());
      co_await std::move(stopping);
    }
  }
  co_return Json(nullptr);
}

asio::awaitable<JsonReply> bambu_add_send(HubDiscovery& discovery, Manager& m, std::string serial,
                                          std::optional<std::string> name) {
  discovery_ensure_started(discovery);
  // `printer` points into this snapshot, which lives in the coroutine frame, so the pointer stays
  // valid across the awaits below.
  const drv::DiscoverySnapshot seen = drv::discovery_snapshot(discovery.listener);
  const drv::DiscoveredPrinter* printer = nullptr;
  for (const auto& d : seen.devices) {
    if (d.serial == serial) {
      printer = &d;
      break;
    }
  }
  if (!printer) co_return base::err("not_seen");
  // The lock key is the serial prefixed with "bambu:".
  auto locking = hold_printer_op_lock(m, "bambu:" + printer->serial);
  HeldOpLock held = co_await std::move(locking);
  auto adding = on_registry(m, [&](Registry& r) {
    return registry_add(r, printer->serial, printer->model_code, name, std::nullopt);
  });
  auto view = co_await std::move(adding);
  if (!view.ok()) co_return std::move(view).take_error();
  co_return to_json(*view);
}

asio::awaitable<JsonReply> bambu_command(Manager& m, std::string id, drv::ControlCommand command) {
  // The channel is copied out so the worker lock is released before sending; the shared pointer
  // keeps the channel alive even if the worker is removed meanwhile.
  std::shared_ptr<CommandChannel> channel;
  {
    auto locking = m.workers.lock.lock();
    auto guard = co_await std::move(locking);
    auto it = m.workers.map.find(id);
    if (it == m.workers.map.end()) co_return base::err("not_found");
    channel = it->second.commands;
  }
  // The worker completes this one-shot with the command's outcome.
  auto shot = std::make_shared<base::OneShot<drv::CommandResult>>(m.runtime.executor());
  ControlRequest request{command, CommandReply(shot)};
  try {
    auto sending = channel->send(std::move(request));
    co_await std::move(sending);
  } catch (const base::ChannelClosed&) {
    co_return base::err("unreachable");
  }
  std::optional<drv::CommandResult> outcome;
  try {
    auto waiting = shot->wait();
    outcome = co_await std::move(waiting);
  } catch (const base::ChannelClosed&) {
  }
  // Closed without an outcome: the worker was stopped or replaced meanwhile.
  if (!outcome) co_return base::err("unreachable");
  // The error is passed on as its short code.
  if (!outcome->ok()) co_return base::err(command_error_code(outcome->error()));
  co_return Json(nullptr);
}

asio::awaitable<JsonReply> bambu_discover(HubDiscovery& discovery) {
  discovery_ensure_started(discovery);
  co_return to_json(drv::discovery_snapshot(discovery.listener));
}

asio::awaitable<JsonReply> bambu_connect_status(base::Runtime& runtime, HubDiscovery& discovery) {
  discovery_ensure_started(discovery);
  // The opener is copied into the task so the blocking pool doesn't touch `discovery`; with none
  // set, `no_desktop_opener` answers.
  auto opener = discovery.opener;
  auto ask = [opener]() { return bambu_connect_handler_status(opener ? *opener : no_desktop_opener()); };
  std::string status = co_await runtime.spawn_blocking(std::move(ask));
  co_return Json(std::move(status));
}

asio::awaitable<JsonReply> bambu_connect_send(base::Runtime& runtime, HubDiscovery& discovery, std::string path) {
  discovery_ensure_started(discovery);
  auto opener = discovery.opener;
  // Wrapped: the pool hands results back through a default-constructed value.
  auto hand_off = [opener, path = std::move(path)]() -> std::optional<base::Status> {
    return bambu_connect_handoff(opener ? *opener : no_desktop_opener(), path);
  };
  // The blocking call runs off the coroutine's executor.
  std::optional<base::Status> done = co_await runtime.spawn_blocking(std::move(hand_off));
  if (!done->ok()) co_return base::err(done->error());
  co_return Json(nullptr);
}

}  // namespace korvane::hub::bambu
