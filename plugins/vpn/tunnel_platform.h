#pragma once
// The tunnel platform of this system and what quick connect hands to its start.
#include <memory>

#include "plugins/vpn/keys.h"
#include "plugins/vpn/platform/vpn_platform.h"
#include "plugins/vpn/registration.h"

namespace korvane::plugins::vpn {

// The Linux platform: the helper executable beside the program, the private key from `keys`,
// the helper's "[vpn]" lines through vpn_log.
std::shared_ptr<VpnPlatform> make_vpn_platform(KeyStoreContext keys);

// endpoint, key, address, dns and MTU as stored; allowed_ips joined with ", ", or
// "100.64.0.0/24" when the hub sent no list at all.
TunnelConfig tunnel_config_from(const ServerConfig& config, bool existing_profile_only);

}  // namespace korvane::plugins::vpn
