#pragma once
// The device plugin `device`: the identity commands pc_name, mac_address and fingerprint, and
// settings_get / settings_set on the one SettingsStore its set-up creates for the roaming
// application folder. All five answer at once on the main thread.
#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "plugins/device/identity.h"
#include "shell/runtime/app.h"

namespace korvane::plugins::device {

struct DevicePluginSettings {
  // tech.korvane.hub in the roaming data folder; an error ends start-up.
  std::function<base::Result<std::filesystem::path>()> app_data_dir;
  ToolSettings tools;
};

DevicePluginSettings default_device_plugin_settings();

std::shared_ptr<shell::Plugin> make_device_plugin(DevicePluginSettings settings = default_device_plugin_settings());

}  // namespace korvane::plugins::device
