#pragma once
// The `bambu_` commands the front end manages the saved printers with. Each is a thin sequence
// over the discovery state, the registry and the manager; failures are short codes, passed on
// unchanged, and nothing here logs.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "bambu/discovery.h"
#include "bambu/manager.h"
#include "korvane-bambu/commands.h"

namespace korvane::hub::bambu {

using JsonReply = base::Result<base::json::Json>;

// The `command` argument: "pause", "resume" or "cancel", or an object whose only member has one
// of these names and the value null. The error is the reason of the argument error.
base::Result<drv::ControlCommand> read_control_command(const base::json::Json& value);

asio::awaitable<JsonReply> bambu_list(HubDiscovery& discovery, Manager& manager);
asio::awaitable<JsonReply> bambu_states(Manager& manager);
asio::awaitable<JsonReply> bambu_rename(HubDiscovery& discovery, Manager& manager, std::string id, std::string name);
asio::awaitable<JsonReply> bambu_remove(HubDiscovery& discovery, Manager& manager, std::string id);
asio::awaitable<JsonReply> bambu_add_send(HubDiscovery& discovery, Manager& manager, std::string serial,
                                          std::optional<std::string> name);
asio::awaitable<JsonReply> bambu_command(Manager& manager, std::string id, drv::ControlCommand command);
asio::awaitable<JsonReply> bambu_discover(HubDiscovery& discovery);
// The desktop's answers come from the blocking pool of `runtime`.
asio::awaitable<JsonReply> bambu_connect_status(base::Runtime& runtime, HubDiscovery& discovery);
asio::awaitable<JsonReply> bambu_connect_send(base::Runtime& runtime, HubDiscovery& discovery, std::string path);

}  // namespace korvane::hub::bambu
