#include "plugins/vpn/plugin.h"

#include "platform/folders.h"
#include "plugins/vpn/registration.h"
#include "shell/plugins/command_table.h"

namespace korvane::plugins::vpn {

namespace {

class VpnPlugin final : public shell::plugins::TablePlugin {
 public:
  explicit VpnPlugin(VpnPluginSettings settings) : TablePlugin("vpn"), settings_(std::move(settings)) {}

  base::Status setup(shell::App& app) override {
    auto dir = settings_.app_data_dir ? settings_.app_data_dir()
                                      : base::Result<std::filesystem::path>(base::err("no folder"));
    if (!dir.ok()) return base::err("Failed to resolve app data dir");
    app.manage(registration_state_new(*dir));
    return {};
  }

 private:
  VpnPluginSettings settings_;
};

}  // namespace

VpnPluginSettings default_vpn_plugin_settings() {
  VpnPluginSettings s;
  s.app_data_dir = []() -> base::Result<std::filesystem::path> {
    auto roaming = platform::roaming_data_dir();
    if (!roaming.ok()) return std::move(roaming).take_error();
    return *roaming / "tech.korvane.hub";
  };
  return s;
}

std::shared_ptr<shell::Plugin> make_vpn_plugin(VpnPluginSettings settings) {
  return std::make_shared<VpnPlugin>(std::move(settings));
}

}  // namespace korvane::plugins::vpn
