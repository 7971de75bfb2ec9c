/*
 * Builds the VPN back end for this system and turns a stored server configuration into the
 * settings the tunnel's start takes. make_vpn_platform puts a key loader and a log sink into the
 * helper's settings. tunnel_config_from copies the fields and flattens the route list into one
 * string.
 */
#include "plugins/vpn/tunnel_platform.h"

#include "plugins/vpn/platform/linux/helper_platform.h"
#include "plugins/vpn/vpn_log.h"

namespace korvane::plugins::vpn {

namespace {
constexpr const char* kLegacyRoute = "100.64.0.0/24";
}

std::shared_ptr<VpnPlatform> make_vpn_platform(KeyStoreContext keys) {
  linux_tunnel::HelperPlatformSettings s;
  // The key context is moved into the closure, so the stored function carries it for as long as
  // the platform keeps the loader.
  s.load_private_key = [keys = std::move(keys)]() -> base::Result<std::optional<std::string>> {
    return private_key_load(keys);
  };
  s.log = [](std::string_view line) { vpn_log(line); };
  return linux_tunnel::make_helper_platform(std::move(s));
}

TunnelConfig tunnel_config_from(const ServerConfig& config, bool existing_profile_only) {
  TunnelConfig c;
  c.endpoint = config.server_endpoint;
  c.server_pubkey = config.server_pubkey;
  // The legacy flag wins over any list: when it is set, a non-empty list is ignored. When it is
  // clear, an empty list gives an empty string.
  if (config.legacy_route_fallback) {
    c.allowed_ips = kLegacyRoute;
  } else {
    for (std::size_t i = 0; i < config.allowed_ips.size(); ++i) {
      if (i > 0) c.allowed_ips += ", ";
      c.allowed_ips += config.allowed_ips[i];
    }
  }
  c.address = config.address;
  c.dns = config.dns;
  c.mtu = config.mtu;
  c.existing_profile_only = existing_profile_only;
  return c;
}

}  // namespace korvane::plugins::vpn
