#pragma once
// The VPN plugin `vpn` and its fourteen commands. Its set-up creates the one RegistrationManager
// for the roaming application folder, the key store's context, the hub's device API, the
// operation and record locks and the tunnel platform, all in one VpnContext the commands share.
#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "platform/data_protection.h"
#include "plugins/vpn/hub_api.h"
#include "plugins/vpn/platform/vpn_platform.h"
#include "shell/runtime/app.h"

namespace korvane::plugins::vpn {

struct VpnPluginSettings {
  // tech.korvane.hub in the roaming data folder; an error ends start-up.
  std::function<base::Result<std::filesystem::path>()> app_data_dir;
  // The program's one user data protection, for the key file; without it the key file is never
  // written.
  std::shared_ptr<platform::DataProtection> protection = nullptr;
  // The hub's base address and TLS trust; the executor comes from the application at set-up.
  HubSettings hub = {};
  // Tests put a stand-in here; empty: this system's tunnel platform.
  std::shared_ptr<VpnPlatform> platform = nullptr;
};

// The roaming folder of the user's XDG configuration; no protection, no hub address.
VpnPluginSettings default_vpn_plugin_settings();

std::shared_ptr<shell::Plugin> make_vpn_plugin(VpnPluginSettings settings = default_vpn_plugin_settings());

}  // namespace korvane::plugins::vpn
