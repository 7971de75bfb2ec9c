/*
 * Drives the device plugin through a real shell App with command names and JSON arguments,
 * checking settings persistence across two apps on one folder, argument errors, unknown commands,
 * the set-up failure and the default settings.
 */
#include "plugins/device/plugin.h"


#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/test_support.h"
#include "plugins/device/settings_store.h"
#include "shell/runtime/main_thread.h"
#include "shell/runtime/test_support.h"

namespace korvane::plugins::device {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using shell::Reply;

struct App {
  base::Runtime rt{1, 1};
  shell::QueueMainThread main;
  shell::App app{rt, main};
  // The body runs before any member is destroyed, so the runtime stops while app and main still
  // exist.
  ~App() { rt.shutdown(); }

  Reply call(const std::string& command, Json args = Json::object()) {
    return shell::testing::invoke_and_wait(app, command, std::move(args));
  }
};

DevicePluginSettings in(const fs::path& dir) {
  DevicePluginSettings s;
  s.app_data_dir = [dir]() -> base::Result<fs::path> { return dir; };
  // A folder that is never created, so no tool can be found on this search path.
  s.tools.search_path = (dir / "no-tools-here").string();
  return s;
}

TEST(DevicePlugin, SettingsRoundTripThroughTheCommands) {
  base::testing::TempTree tree;
  {
    App a;
    a.app.register_plugin(make_device_plugin(in(tree.root())));
    ASSERT_TRUE(a.app.setup_plugins().ok());
    auto set = a.call("plugin:device|settings_set", {{"key", "layout"}, {"value", {{"panels", {1, 2}}}}});
    ASSERT_EQ(set.kind, Reply::Kind::Json) << set.message;
    EXPECT_EQ(set.json, nullptr);
    EXPECT_EQ(a.call("plugin:device|settings_set", {{"key", "off"}, {"value", nullptr}}).json, nullptr);
  }
  // The first app is gone, so this second app and its store can only see those values through
  // settings.json.
  App b;
  b.app.register_plugin(make_device_plugin(in(tree.root())));
  ASSERT_TRUE(b.app.setup_plugins().ok());
  EXPECT_TRUE(b.app.try_state<SettingsStore>());
  EXPECT_EQ(b.call("plugin:device|settings_get", {{"key", "layout"}}).json, (Json{{"panels", {1, 2}}}));
  auto off = b.call("plugin:device|settings_get", {{"key", "off"}});
  EXPECT_EQ(off.kind, Reply::Kind::Json);
  EXPECT_EQ(off.json, nullptr);
  // Both off and never come back as a Json reply holding null, not as a failure.
  EXPECT_EQ(b.call("plugin:device|settings_get", {{"key", "never"}}).json, nullptr);
}

TEST(DevicePlugin, ArgumentErrorsComeFromTheShellAndNothingRuns) {
  base::testing::TempTree tree;
  App a;
  a.app.register_plugin(make_device_plugin(in(tree.root())));
  ASSERT_TRUE(a.app.setup_plugins().ok());
  struct Case {
    const char* command;
    Json args;
    const char* starts;
  } cases[] = {
      {"plugin:device|settings_get", Json::object(), "invalid args `key` for command "},
      {"plugin:device|settings_get", {{"key", 5}}, "invalid args `key` for command "},
      {"plugin:device|settings_set", {{"key", "a"}}, "invalid args `value` for command "},
      {"plugin:device|settings_set", {{"value", 1}}, "invalid args `key` for command "},
  };
  for (const auto& c : cases) {
    auto r = a.call(c.command, c.args);
    EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.command;
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the expected text.
    EXPECT_EQ(r.message.rfind(c.starts, 0), 0u) << r.message;
  }
  // No settings file means no failing call reached the store's set.
  EXPECT_FALSE(fs::exists(tree.root() / kSettingsFile));
}

TEST(DevicePlugin, OnlyTheFiveCommandsExist) {
  base::testing::TempTree tree;
  App a;
  a.app.register_plugin(make_device_plugin(in(tree.root())));
  ASSERT_TRUE(a.app.setup_plugins().ok());
  for (const char* command : {"plugin:device|settings_delete", "plugin:device|PC_NAME", "plugin:device|"}) {
    auto r = a.call(command);
    // Names match exactly: a different case and an empty command name both miss.
    EXPECT_EQ(r.message, std::string("Command ") + command + " not found");
  }
}

TEST(DevicePlugin, NoFolderEndsStartUp) {
  App a;
  DevicePluginSettings s;
  s.app_data_dir = []() -> base::Result<fs::path> { return base::err("no home"); };
  a.app.register_plugin(make_device_plugin(s));
  auto st = a.app.setup_plugins();
  ASSERT_FALSE(st.ok());
  // The shell adds the plugin-name prefix; the inner "no home" text does not appear.
  EXPECT_EQ(st.error(), "plugin device: failed to resolve app data dir");
}

TEST(DevicePlugin, DefaultsAreTheRoamingFolderThePathAndFiveSeconds) {
  base::testing::TempTree tree;
  base::testing::EnvOverride env;
  // The expected path relies on the roaming folder following XDG_CONFIG_HOME, which the test
  // points into its temporary tree.
  env.set("XDG_CONFIG_HOME", (tree.root() / "config").string());
  auto s = default_device_plugin_settings();
  EXPECT_EQ(s.app_data_dir().value(), tree.root() / "config/tech.korvane.hub");
  EXPECT_FALSE(s.tools.search_path);
  EXPECT_EQ(s.tools.time_limit, std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvane::plugins::device
