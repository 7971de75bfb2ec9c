#include "plugins/vpn/plugin.h"

#include <future>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/test_support.h"
#include "plugins/vpn/registration.h"
#include "shell/runtime/main_thread.h"

namespace korvane::plugins::vpn {
namespace {

namespace fs = std::filesystem;

struct App {
  base::Runtime rt{1, 1};
  shell::QueueMainThread main;
  shell::App app{rt, main};
  ~App() { rt.shutdown(); }

  shell::Reply call(const std::string& command) {
    std::promise<shell::Reply> promise;
    auto future = promise.get_future();
    shell::Invoke call;
    call.command = command;
    call.resolver = shell::Resolver([&promise](shell::Reply r) { promise.set_value(std::move(r)); });
    app.invoke(std::move(call));
    return future.get();
  }
};

TEST(VpnPlugin, SetupManagesTheRegistrationStoreOfTheFolder) {
  base::testing::TempTree tree;
  tree.write("app/registration_state.json", R"({"is_registered": true, "pc_name": "studio"})");
  App a;
  a.app.register_plugin(make_vpn_plugin({[&]() -> base::Result<fs::path> { return tree.root() / "app"; }}));
  ASSERT_TRUE(a.app.setup_plugins().ok());
  auto manager = a.app.try_state<RegistrationManager>();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->file(), tree.root() / "app/registration_state.json");
  EXPECT_TRUE(manager->snapshot().is_registered);
  EXPECT_EQ(manager->snapshot().pc_name, "studio");
}

TEST(VpnPlugin, NoFolderEndsStartUp) {
  App a;
  a.app.register_plugin(make_vpn_plugin({[]() -> base::Result<fs::path> { return base::err("no home"); }}));
  auto st = a.app.setup_plugins();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "plugin vpn: Failed to resolve app data dir");
}

TEST(VpnPlugin, CommandsAreNotThereYet) {
  base::testing::TempTree tree;
  App a;
  a.app.register_plugin(make_vpn_plugin({[&]() -> base::Result<fs::path> { return tree.root(); }}));
  ASSERT_TRUE(a.app.setup_plugins().ok());
  for (const char* command : {"plugin:vpn|vpn_status", "plugin:vpn|vpn_quick_connect"}) {
    auto reply = a.call(command);
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
    EXPECT_EQ(reply.message, std::string("Command ") + command + " not found");
  }
}

TEST(VpnPlugin, DefaultFolderIsTheRoamingApplicationFolder) {
  base::testing::TempTree tree;
  base::testing::EnvOverride env;
  env.set("XDG_CONFIG_HOME", (tree.root() / "config").string());
  auto dir = default_vpn_plugin_settings().app_data_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, tree.root() / "config/tech.korvane.hub");
}

}  // namespace
}  // namespace korvane::plugins::vpn
