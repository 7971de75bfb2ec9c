#pragma once
// The VPN commands that read or change the registration, the key pair and the stored tunnel
// configuration, and the fixed answers. The table itself is in plugin.cpp.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json.h"
#include "plugins/vpn/quick_connect.h"
#include "shell/runtime/invoke.h"

namespace korvane::plugins::vpn {

// Under the record lock: fetch, compare, store; re-register when the fetch fails. True when the
// configuration changed (or a re-registration replaced it).
boost::asio::awaitable<shell::Reply> vpn_sync_config(VpnContext& ctx, std::optional<std::string> access_token);
// A new key pair; the record keeps its registration.
boost::asio::awaitable<shell::Reply> vpn_generate_keys(VpnContext& ctx);
// A new key pair; the record loses its registration and configuration.
boost::asio::awaitable<shell::Reply> vpn_recover_keys(VpnContext& ctx);
// Under the operation lock and then the record lock, so that a connect in progress finishes
// first and cannot store its record over the reset.
boost::asio::awaitable<shell::Reply> vpn_force_reset(VpnContext& ctx);

shell::Reply vpn_get_config(const VpnContext& ctx);
// In sync only when registered, a public key is recorded and the stored private key yields it.
shell::Reply vpn_check_keys_sync(const VpnContext& ctx);
shell::Reply vpn_registration_status(const VpnContext& ctx);

base::json::Json biometric_check_answer();
base::json::Json biometric_authenticate_answer();

// The text forms of the sync's change line: None / Some("…") / Some(["…", "…"]).
std::string optional_text_form(const std::optional<std::string>& value);
std::string list_form(const std::vector<std::string>& list);

}  // namespace korvane::plugins::vpn
