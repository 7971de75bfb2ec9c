/*
 * Builds the device plugin as a command table: three identity commands that run the tools and two
 * that read and write the SettingsStore which setup places in the app's managed state. The
 * settings commands look that store up on each call, so they work only after setup has run.
 * Results and errors become Replies, with the error text passed through.
 */
#include "plugins/device/plugin.h"

#include "platform/folders.h"
#include "plugins/device/settings_store.h"
#include "shell/plugins/command_table.h"

namespace korvane::plugins::device {

namespace {

using shell::App;
using shell::Args;
using shell::Invoke;
using shell::Json;
using shell::Reply;

Reply text_reply(const base::Result<std::string>& r) {
  if (!r.ok()) return Reply::failure(r.error());
  return Reply::ok(*r);
}

Reply settings_get(App& app, const Invoke& call) {
  auto store = app.state_for<SettingsStore>("store", call.command);
  if (!store.ok()) return Reply::failure(store.error());
  auto key = Args(call).string("key");
  if (!key.ok()) return Reply::failure(key.error());
  auto value = (*store)->get(*key);
  if (!value.ok()) return Reply::failure(value.error());
  // A key never set and a key set to null both answer JSON null here.
  return Reply::ok(value->value_or(nullptr));
}

Reply settings_set(App& app, const Invoke& call) {
  auto store = app.state_for<SettingsStore>("store", call.command);
  if (!store.ok()) return Reply::failure(store.error());
  Args args(call);
  auto key = args.string("key");
  if (!key.ok()) return Reply::failure(key.error());
  auto value = args.value("value", false);
  if (!value.ok()) return Reply::failure(value.error());
  // A successful set replies with no value, which the tests see as JSON null; a failed write comes
  // back as a failure.
  return shell::plugins::to_reply((*store)->set(*key, **value));
}

class DevicePlugin final : public shell::plugins::TablePlugin {
 public:
  explicit DevicePlugin(DevicePluginSettings settings) : TablePlugin("device"), settings_(std::move(settings)) {
    // Each lambda captures this copy by value, so the handlers do not refer back to the plugin.
    const ToolSettings tools = settings_.tools;
    on_sync("pc_name", [tools](App&, const Invoke&) { return text_reply(pc_name(tools)); });
    on_sync("mac_address", [tools](App&, const Invoke&) { return text_reply(mac_address(tools)); });
    on_sync("fingerprint", [tools](App&, const Invoke&) { return text_reply(fingerprint(tools)); });
    on_sync("settings_get", settings_get);
    on_sync("settings_set", settings_set);
  }

  base::Status setup(App& app) override {
    auto dir = settings_.app_data_dir ? settings_.app_data_dir()
                                      : base::Result<std::filesystem::path>(base::err("no folder"));
    // Any error from the folder function, and an unset function, is replaced by this one fixed
    // text.
    if (!dir.ok()) return base::err("failed to resolve app data dir");
    // Setup must reach this line before settings_get or settings_set can find their store.
    app.manage(settings_store_new(*dir));
    return {};
  }

 private:
  DevicePluginSettings settings_;
};

}  // namespace

DevicePluginSettings default_device_plugin_settings() {
  DevicePluginSettings s;
  s.app_data_dir = []() -> base::Result<std::filesystem::path> {
    auto roaming = platform::roaming_data_dir();
    if (!roaming.ok()) return std::move(roaming).take_error();
    return *roaming / "tech.korvane.hub";
  };
  return s;
}

std::shared_ptr<shell::Plugin> make_device_plugin(DevicePluginSettings settings) {
  return std::make_shared<DevicePlugin>(std::move(settings));
}

}  // namespace korvane::plugins::device
