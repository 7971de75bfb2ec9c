#pragma once
// The VPN plugin `vpn`. Its set-up creates the one RegistrationManager for the roaming
// application folder; its commands come with the tunnel, so for now every `plugin:vpn|…` call
// is answered as a command that does not exist.
#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "shell/runtime/app.h"

namespace korvane::plugins::vpn {

struct VpnPluginSettings {
  // tech.korvane.hub in the roaming data folder; an error ends start-up.
  std::function<base::Result<std::filesystem::path>()> app_data_dir;
};

// The roaming folder of the user's XDG configuration.
VpnPluginSettings default_vpn_plugin_settings();

std::shared_ptr<shell::Plugin> make_vpn_plugin(VpnPluginSettings settings = default_vpn_plugin_settings());

}  // namespace korvane::plugins::vpn
