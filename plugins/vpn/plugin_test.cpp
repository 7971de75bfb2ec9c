/*
 * Tests the vpn plugin's set-up and command table through the shell application. Set-up is
 * expected to place a RegistrationManager, a KeyStoreContext and a HubApi in the application's
 * state, and a failing folder lookup makes setup_plugins fail with a prefixed message. Commands
 * are reached as "plugin:vpn|" plus the name, either through App::call with no arguments or
 * through the plugins Harness with a JSON body. The tests check several things: the table's
 * answers on a fresh home, that no tunnel is started, that badly typed arguments are refused
 * before any file or event, and that names must match exactly.
 */
#include "plugins/vpn/plugin.h"


#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/test_support.h"
#include "plugins/vpn/hub_api.h"
#include "plugins/vpn/keys.h"
#include "plugins/vpn/registration.h"
#include "plugins/vpn/commands_test_support.h"
#include "shell/plugins/test_support.h"
#include "shell/runtime/main_thread.h"
#include "shell/runtime/test_support.h"

namespace korvane::plugins::vpn {
namespace {

namespace fs = std::filesystem;

// One runtime, main-thread queue and application per test; the app is built from the two members
// declared before it.
struct App {
  base::Runtime rt{1, 1};
  shell::QueueMainThread main;
  shell::App app{rt, main};
  // The destructor body runs before any member is destroyed, so the runtime is shut down while the
  // app built on it still exists.
  ~App() { rt.shutdown(); }

  // Sends the command with no arguments and blocks until its reply comes back.
  shell::Reply call(const std::string& command) { return shell::testing::invoke_and_wait(app, command); }
};

// A record written before set-up must already be loaded: the manager points at the folder's
// registration_state.json and its snapshot holds the stored values.
TEST(VpnPlugin, SetupManagesTheRegistrationStoreOfTheFolder) {
  base::testing::TempTree tree;
  tree.write("app/registration_state.json", R"({"is_registered": true, "pc_name": "studio"})");
  App a;
  // Only app_data_dir is given; aggregate initialisation leaves protection, hub and platform at
  // their defaults.
  a.app.register_plugin(make_vpn_plugin({[&]() -> base::Result<fs::path> { return tree.root() / "app"; }}));
  ASSERT_TRUE(a.app.setup_plugins().ok());
  // try_state yields an empty pointer when nothing of that type was managed, hence the ASSERT
  // before dereferencing.
  auto manager = a.app.try_state<RegistrationManager>();
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->file(), tree.root() / "app/registration_state.json");
  EXPECT_TRUE(manager->snapshot().is_registered);
  EXPECT_EQ(manager->snapshot().pc_name, "studio");
}

// A protection that only tells whether it was reached.
class NamedProtection final : public platform::DataProtection {
 public:
  // Both calls fail. The test only compares the pointer, so set-up is not expected to call either
  // one.
  base::Result<std::string> protect(std::string_view) override { return base::err("unused"); }
  base::Result<std::string> unprotect(std::string_view) override { return base::err("unused"); }
  std::string active_store() const override { return "test"; }
};

TEST(VpnPlugin, SetupManagesTheKeyStoreAndTheHubApiFromItsSettings) {
  base::testing::TempTree tree;
  App a;
  VpnPluginSettings settings{[&]() -> base::Result<fs::path> { return tree.root(); }};
  settings.protection = std::make_shared<NamedProtection>();
  settings.hub.base_address = "https://hub.test:8443";
  settings.hub.ca_file = "/tmp/test-ca.pem";
  // A copy of the shared pointer is taken before settings is passed by value, so the key store can
  // be checked to hold this very object.
  auto protection = settings.protection;
  a.app.register_plugin(make_vpn_plugin(settings));
  ASSERT_TRUE(a.app.setup_plugins().ok());
  auto keys = a.app.try_state<KeyStoreContext>();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->protection, protection);
  EXPECT_TRUE(keys->credentials);
  auto hub = a.app.try_state<HubApi>();
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->settings().base_address, "https://hub.test:8443");
  EXPECT_EQ(hub->settings().ca_file, "/tmp/test-ca.pem");
  // The time limit is not set in these settings, yet the API reports 30 seconds.
  EXPECT_EQ(hub->settings().time_limit, std::chrono::seconds(30));
}

TEST(VpnPlugin, NoFolderEndsStartUp) {
  App a;
  // The lookup's own text is not passed on: set-up fails with the plugin name before a fixed
  // message.
  a.app.register_plugin(make_vpn_plugin({[]() -> base::Result<fs::path> { return base::err("no home"); }}));
  auto st = a.app.setup_plugins();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "plugin vpn: Failed to resolve app data dir");
}

// Every command of the table that needs neither the hub nor the key store, on a fresh home with
// a stand-in tunnel; the rest run through the headless runner against real peers.
TEST(VpnPlugin, TheTableAnswers) {
  base::testing::TempTree tree;
  shell::plugins::testing::Harness h;
  VpnPluginSettings settings{[&]() -> base::Result<fs::path> { return tree.root(); }};
  auto platform = std::make_shared<testing::FakePlatform>();
  settings.platform = platform;
  h.add(make_vpn_plugin(settings));
  // Set-up runs once here, and all cases share the same home and platform, in table order.
  h.setup();
  const std::string token = testing::kToken;
  struct Case {
    std::string command;
    shell::Json body;
    // An empty answer means the case expects a failure with the text in failure.
    std::optional<shell::Json> answer;  // else the failure text
    std::string failure = {};
  } cases[] = {
      {"vpn_status", shell::Json::object(), shell::Json("Disconnected")},
      {"vpn_runtime_status", shell::Json::object(), std::nullopt, "Tunnel is not running"},
      {"vpn_stop", shell::Json::object(), shell::Json("Disconnected")},
      {"vpn_get_config", shell::Json::object(), shell::Json(nullptr)},
      {"vpn_check_keys_sync", shell::Json::object(),
       shell::Json::parse(R"({"in_sync":false,"local_key":null,"server_key":null})")},
      {"vpn_registration_status", shell::Json::object(),
       shell::Json::parse(R"({"active_allowed_ips":[],"is_registered":false,"registered_at":null,"pc_name":null,
          "mac_address":null,"public_key":null,"server_config":null})")},
      {"vpn_profile_enabled", shell::Json::object(), shell::Json(false)},
      {"biometric_check", shell::Json::object(),
       shell::Json::parse(R"({"available":false,"reason":"Biometrics not supported on this platform","type":"none"})")},
      {"biometric_authenticate", shell::Json::object(),
       shell::Json::parse(R"({"error":"Biometrics not available on this platform","success":false})")},
      {"vpn_quick_connect", shell::Json::object(), std::nullopt, "No access token available. Please log in first."},
      {"vpn_quick_connect", shell::Json::parse(R"({"accessToken":null,"existingProfileOnly":null})"), std::nullopt,
       "No access token available. Please log in first."},
      {"vpn_quick_connect", shell::Json::parse(R"({"accessToken":"a.b"})"), std::nullopt,
       "Invalid access token format. Please log out and log in again."},
      {"vpn_sync_config", shell::Json::object(), std::nullopt, "No access token available"},
      {"vpn_sync_config", shell::Json{{"accessToken", token}}, shell::Json(false)},
  };
  // Each case is called by its full "plugin:vpn|" name with its body.
  for (const auto& c : cases) {
    auto reply = h.call("plugin:vpn|" + c.command, c.body);
    if (c.answer) {
      ASSERT_EQ(reply.kind, shell::Reply::Kind::Json) << c.command << ": " << reply.message;
      // Comparing the dumped text also checks key order and value types, not only equality.
      EXPECT_EQ(base::json::dump(reply.json), base::json::dump(*c.answer)) << c.command;
    } else {
      EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure) << c.command;
      EXPECT_EQ(reply.message, c.failure) << c.command;
    }
  }
  // No case started the tunnel, vpn_stop and the quick-connect refusals included.
  EXPECT_TRUE(platform->started.empty());
}

TEST(VpnPlugin, ArgumentsOfTheWrongTypeAreRefusedBeforeTheCommandRuns) {
  base::testing::TempTree tree;
  shell::plugins::testing::Harness h;
  VpnPluginSettings settings{[&]() -> base::Result<fs::path> { return tree.root(); }};
  settings.platform = std::make_shared<testing::FakePlatform>();
  h.add(make_vpn_plugin(settings));
  h.setup();
  // Each body has one argument of the wrong JSON type; the failure must name that key and the full
  // command.
  for (const auto& [command, body, key] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"vpn_quick_connect", R"({"accessToken":5})", "accessToken"},
           {"vpn_quick_connect", R"({"accessToken":"header.payload.signature-0123","existingProfileOnly":"yes"})",
            "existingProfileOnly"},
           {"vpn_sync_config", R"({"accessToken":true})", "accessToken"},
       }) {
    auto reply = h.call("plugin:vpn|" + command, shell::Json::parse(body));
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
    // rfind at position 0 is a prefix test; the part after the colon is not checked.
    EXPECT_EQ(reply.message.rfind("invalid args `" + key + "` for command `plugin:vpn|" + command + "`: ", 0), 0u)
        << reply.message;
  }
  // No registration file and no event show that the refusal came before the command body ran.
  EXPECT_FALSE(fs::exists(tree.root() / kRegistrationFile));
  EXPECT_EQ(h.sink->events_copy().size(), 0u);
}

TEST(VpnPlugin, NamesOutsideTheTableAreNotHandled) {
  base::testing::TempTree tree;
  App a;
  VpnPluginSettings settings{[&]() -> base::Result<fs::path> { return tree.root(); }};
  settings.platform = std::make_shared<testing::FakePlatform>();
  a.app.register_plugin(make_vpn_plugin(settings));
  ASSERT_TRUE(a.app.setup_plugins().ok());
  // Names are matched exactly and case-sensitively; a name outside the table gets "Command … not
  // found".
  for (const char* command : {"plugin:vpn|VPN_STOP", "plugin:vpn|Vpn_status", "plugin:vpn|vpn_connect"}) {
    auto reply = a.call(command);
    EXPECT_EQ(reply.kind, shell::Reply::Kind::Failure);
    EXPECT_EQ(reply.message, std::string("Command ") + command + " not found");
  }
}

TEST(VpnPlugin, DefaultFolderIsTheRoamingApplicationFolder) {
  base::testing::TempTree tree;
  base::testing::EnvOverride env;
  // The default folder follows XDG_CONFIG_HOME, pointed here into the temporary tree.
  env.set("XDG_CONFIG_HOME", (tree.root() / "config").string());
  auto dir = default_vpn_plugin_settings().app_data_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, tree.root() / "config/tech.korvane.hub");
}

}  // namespace
}  // namespace korvane::plugins::vpn
