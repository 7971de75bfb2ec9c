/*
 * Drives the auth plugin end to end through the shell's command dispatch. It uses a real runtime,
 * a file-backed key and a temporary store folder, against an identity origin where nothing
 * listens. The App fixture records diagnostic lines under a mutex, so tests can assert which
 * branch a status check took. Tests seed the TokenStore through the app's managed state and then
 * call commands by their "plugin:auth|" names.
 */
#include "plugins/auth/plugin.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/test_support.h"
#include "plugins/auth/completion.h"
#include "shell/runtime/main_thread.h"
#include "shell/runtime/test_support.h"

namespace korvane::plugins::auth {
namespace {

using shell::Json;
using shell::Reply;

struct App {
  base::testing::TempTree tree;
  base::Runtime rt{2, 1};
  shell::QueueMainThread main;
  shell::App app{rt, main};
  // The diag sink can be called from runtime threads while the test thread reads `lines`, so both
  // sides lock.
  std::mutex mutex;
  std::vector<std::string> lines;

  App() {
    AuthPluginSettings s;
    // Nothing listens there: a command that reached the network would answer Offline.
    s.identity.origin = "https://127.0.0.1:1";
    s.identity.client_id = "client";
    // The key file lives in the temporary tree, so each test seals its tokens with a fresh key.
    s.protection = platform::make_data_protection({platform::make_file_key_store(tree.root() / "k.key")});
    s.store_dir = tree.root() / "auth";
    s.diag = [this](std::string_view l) {
      std::lock_guard lock(mutex);
      lines.emplace_back(l);
    };
    app.register_plugin(make_auth_plugin(std::move(s)));
    EXPECT_TRUE(app.setup_plugins().ok());
  }
  // Shutting down in the destructor body stops runtime work before any member is destroyed.
  // Otherwise that work could still reach `app` or the diag lambda that captures `this`.
  ~App() { rt.shutdown(); }

  // Blocks until the command has produced its reply.
  Reply call(const std::string& command, Json args = Json::object()) {
    return shell::testing::invoke_and_wait(app, command, std::move(args));
  }
  // Matches whole lines exactly, so the expected text must repeat the diagnostic word for word.
  bool saw(std::string_view line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST(AuthPlugin, SeventeenCommandsAnswerWithoutAnything) {
  App a;
  // Nothing parked, nothing listening: each answers its own failure or null, none "not found".
  const std::vector<std::pair<std::string, Json>> commands = {
      {"status", Json::object()},
      {"restore_session", Json::object()},
      {"logout", Json::object()},
      {"refresh", Json::object()},
      {"get_token", Json::object()},
      {"get_user_info", Json::object()},
      {"save_paired_token", Json{{"printerId", "p"}, {"token", "t"}}},
      {"get_paired_token", Json{{"printerId", "p"}}},
      {"delete_paired_token", Json{{"printerId", "p"}}},
      {"login_native", Json{{"username", "u"}, {"password", "p"}}},
      {"mfa_submit", Json{{"code", "1"}}},
      {"login_sources", Json::object()},
      {"start_social_login", Json{{"slug", "github"}}},
      {"cancel_social_login", Json::object()},
      {"enrollment_start", Json::object()},
      {"enrollment_submit", Json{{"data", Json::object()}}},
      {"enrollment_cancel", Json::object()},
  };
  // Keeps this list in step with the seventeen registrations in the plugin's constructor.
  EXPECT_EQ(commands.size(), 17u);
  for (const auto& [name, args] : commands) {
    auto r = a.call("plugin:auth|" + name, args);
    // This only proves that each name is routed; the specific answers are checked below.
    EXPECT_EQ(r.message.find("not found"), std::string::npos) << name << ": " << r.message;
  }
  // With no sign-in in progress, these two answer "Flow timeout". login_native instead reaches the
  // network and fails as Offline.
  EXPECT_EQ(a.call("plugin:auth|mfa_submit", Json{{"code", "1"}}).message, "Flow timeout");
  EXPECT_EQ(a.call("plugin:auth|enrollment_submit", Json{{"data", nullptr}}).message, "Flow timeout");
  EXPECT_EQ(a.call("plugin:auth|login_native", Json{{"username", "u"}, {"password", "p"}}).message.rfind("Offline: ", 0),
            0u);
  // A missing argument fails before any flow runs, and the message names the key.
  auto missing = a.call("plugin:auth|login_native", Json{{"username", "u"}});
  EXPECT_EQ(missing.kind, Reply::Kind::Failure);
  EXPECT_NE(missing.message.find("password"), std::string::npos) << missing.message;
  EXPECT_EQ(a.call("plugin:auth|enrollment_cancel").json, Json(nullptr));
  // An unregistered name gets the dispatcher's exact not-found text, which the loop above checks
  // never appears.
  EXPECT_EQ(a.call("plugin:auth|nope").message, "Command plugin:auth|nope not found");
  // Both managed states come from setup, so other commands can look them up.
  EXPECT_TRUE(a.app.try_state<TokenStore>());
  EXPECT_TRUE(a.app.try_state<SocialLoginCompletion>());
}

TEST(AuthPlugin, EmptyStoreAnswersWithoutTheNetwork) {
  App a;
  auto status = a.call("plugin:auth|status");
  ASSERT_EQ(status.kind, Reply::Kind::Json) << status.message;
  EXPECT_EQ(status.json, (Json{{"status", "unauthenticated"}}));
  EXPECT_TRUE(a.saw("[auth] no access_token in keychain"));
  EXPECT_EQ(a.call("plugin:auth|get_token").message, "Not authenticated");
  EXPECT_EQ(a.call("plugin:auth|get_user_info").message, "Not authenticated");
  // With no refresh token stored, refresh fails before taking the gate or reaching the network.
  EXPECT_EQ(a.call("plugin:auth|refresh").message, "Not authenticated");
}

TEST(AuthPlugin, LogoutDropsEveryTokenAndRestoreSkipsTheCheck) {
  App a;
  auto store = a.app.try_state<TokenStore>();
  ASSERT_TRUE(store->save_access_token("a").ok());
  ASSERT_TRUE(store->save_refresh_token("r").ok());
  ASSERT_TRUE(store->save_user_info({"e", "n", std::nullopt}).ok());
  ASSERT_TRUE(store->paired_token_put("p", "t").ok());
  auto out = a.call("plugin:auth|logout");
  ASSERT_EQ(out.kind, Reply::Kind::Json) << out.message;
  EXPECT_EQ(out.json, nullptr);
  EXPECT_EQ(store->get_access_token(), std::nullopt);
  EXPECT_EQ(store->get_refresh_token(), std::nullopt);
  EXPECT_EQ(store->load_user_info(), std::nullopt);
  EXPECT_TRUE(store->is_logged_out());
  // Paired tokens outlive logout; clearing removes only the sign-in tokens and the profile.
  EXPECT_EQ(store->paired_token_lookup("p"), "t");
  // The line says what happened to the refresh token.
  EXPECT_TRUE(a.saw("[auth:keychain] clear_tokens (removing refresh_token)"));
  EXPECT_FALSE(a.saw("[auth:keychain] clear_tokens (keeping refresh_token)"));

  auto restored = a.call("plugin:auth|restore_session");
  EXPECT_EQ(restored.json, (Json{{"status", "unauthenticated"}}));
  EXPECT_TRUE(a.saw("[auth] restore_session called"));
  EXPECT_TRUE(a.saw("[auth] user explicitly logged out, skipping auto-restore"));
  // This line belongs to check_status, so its absence proves the status check never ran.
  EXPECT_FALSE(a.saw("[auth] status() called — checking keychain..."));
}

TEST(AuthPlugin, OfflineWithACachedProfileKeepsOnlyALiveSession) {
  App a;
  auto store = a.app.try_state<TokenStore>();
  // exp far ahead, then long past.
  const std::string live = "h.eyJleHAiOjQxMDI0NDQ4MDB9.s";   // {"exp":4102444800}
  const std::string dead = "h.eyJleHAiOjE2MDAwMDAwMDB9.s";   // {"exp":1600000000}
  ASSERT_TRUE(store->save_access_token(live).ok());
  ASSERT_TRUE(store->save_user_info({"e", "n", "u"}).ok());
  auto kept = a.call("plugin:auth|status");
  ASSERT_EQ(kept.kind, Reply::Kind::Json) << kept.message;
  // Compares serialised text, so the key order produced by auth_status_json and user_info_json is
  // part of what is checked.
  EXPECT_EQ(kept.json.dump(),
            R"({"status":"authenticated","token":")" + live +
                R"(","userInfo":{"email":"e","name":"n","preferred_username":"u"}})");
  const std::string unreachable_line =
      "[auth] auth server unreachable (Offline: error sending request for url (https://127.0.0.1:1/application/o/userinfo/))";
  EXPECT_TRUE(a.saw(unreachable_line + " — keeping the stored session"));
  ASSERT_TRUE(store->save_access_token(dead).ok());
  ASSERT_TRUE(store->save_user_info({"e", "n", "u"}).ok());
  {
    std::lock_guard lock(a.mutex);
    // Clearing the lines makes the assertions below see only the next call's diagnostics.
    a.lines.clear();
  }
  EXPECT_EQ(a.call("plugin:auth|status").json, (Json{{"status", "unauthenticated"}}));
  // Each line says what happens: nothing claims to keep the expired session.
  EXPECT_TRUE(a.saw(unreachable_line + " — the stored token has expired, no session while offline"));
  EXPECT_FALSE(a.saw(unreachable_line + " — keeping the stored session"));
  {
    std::lock_guard lock(a.mutex);
    a.lines.clear();
  }
  // The profile is dropped and only the live token is put back, so the offline rule reaches its
  // no-profile branch.
  store->clear_tokens();
  ASSERT_TRUE(store->save_access_token(live).ok());
  EXPECT_EQ(a.call("plugin:auth|status").message, "Offline: auth server unreachable and no cached session");
  EXPECT_TRUE(a.saw(unreachable_line + " — no cached session to keep"));
  EXPECT_FALSE(a.saw(unreachable_line + " — keeping the stored session"));
  auto unreachable = a.call("plugin:auth|get_user_info");
  // get_user_info passes the offline error through unchanged, with no cached-session rule.
  EXPECT_EQ(unreachable.message, "Offline: error sending request for url (https://127.0.0.1:1/application/o/userinfo/)");
}

TEST(AuthPlugin, PairedTokenCommands) {
  App a;
  EXPECT_EQ(a.call("plugin:auth|get_paired_token", {{"printerId", "p1"}}).json, nullptr);
  EXPECT_EQ(a.call("plugin:auth|save_paired_token", {{"printerId", "p1"}, {"token", "t1"}}).json, nullptr);
  // An empty token is stored as a value and read back as "" rather than null.
  EXPECT_EQ(a.call("plugin:auth|save_paired_token", {{"printerId", "p2"}, {"token", ""}}).json, nullptr);
  EXPECT_EQ(a.call("plugin:auth|get_paired_token", {{"printerId", "p1"}}).json, "t1");
  EXPECT_EQ(a.call("plugin:auth|get_paired_token", {{"printerId", "p2"}}).json, "");
  EXPECT_EQ(a.call("plugin:auth|delete_paired_token", {{"printerId", "p1"}}).json, nullptr);
  // Deleting an id that was never saved still answers null.
  EXPECT_EQ(a.call("plugin:auth|delete_paired_token", {{"printerId", "never"}}).json, nullptr);
  EXPECT_EQ(a.call("plugin:auth|get_paired_token", {{"printerId", "p1"}}).json, nullptr);
  // A wrong argument type fails with the dispatcher's "invalid args" message before the store is
  // touched.
  auto bad = a.call("plugin:auth|save_paired_token", {{"printerId", 5}, {"token", "t"}});
  EXPECT_EQ(bad.kind, Reply::Kind::Failure);
  EXPECT_EQ(bad.message.rfind("invalid args `printerId` for command `plugin:auth|save_paired_token`", 0), 0u)
      << bad.message;
}

TEST(AuthPlugin, PairedTokenWriteFailureIsAKeychainError) {
  App a;
  // The store's folder is a file: nothing can be written there.
  std::filesystem::remove_all(a.tree.root() / "auth");
  a.tree.write("auth", "x");
  auto r = a.call("plugin:auth|save_paired_token", {{"printerId", "p"}, {"token", "t"}});
  EXPECT_EQ(r.message, "Keychain error: Failed to write paired_tokens: Not a directory");
}

}  // namespace
}  // namespace korvane::plugins::auth
