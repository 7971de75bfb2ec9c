/*
 * Registers the vpn plugin's commands with the shell's command table and, at setup, builds the
 * shared VpnContext that every handler fetches from app state. Task handlers are coroutines that
 * read their arguments, stop with a failure reply on a bad one, then await the matching vpn
 * function; sync handlers answer at once. The handlers rely on the context that setup stores with
 * app.manage.
 */
#include "plugins/vpn/plugin.h"

#include "platform/folders.h"
#include "plugins/vpn/commands.h"
#include "plugins/vpn/host_identity.h"
#include "plugins/vpn/keys.h"
#include "plugins/vpn/quick_connect.h"
#include "plugins/vpn/registration.h"
#include "plugins/vpn/tunnel_platform.h"
#include "plugins/vpn/tunnel_status.h"
#include "shell/plugins/command_table.h"
#include "shell/runtime/args.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::vpn {

namespace {

namespace asio = boost::asio;
using shell::App;
using shell::Invoke;
using shell::Reply;

// Absent or null: false.
base::Result<bool> optional_flag(const Invoke& call, std::string_view key) {
  // An error reading the argument is passed on unchanged; a value that is present but not boolean
  // is reported through args.invalid under the same key.
  shell::Args args(call);
  auto v = args.value(key, true);
  if (!v.ok()) return std::move(v).take_error();
  if ((*v)->is_null()) return false;
  auto b = base::json::read_bool(**v);
  if (!b.ok()) return args.invalid(key, b.error());
  return *b;
}

// Every command reaches the plugin's state through the one context made at set-up.
std::shared_ptr<VpnContext> context_of(const App& app) { return app.try_state<VpnContext>(); }

class VpnPlugin final : public shell::plugins::TablePlugin {
 public:
  explicit VpnPlugin(VpnPluginSettings settings) : TablePlugin("vpn"), settings_(std::move(settings)) {
    // Both arguments are checked before the context is fetched, so a bad token or flag never
    // reaches quick connect.
    on_task("vpn_quick_connect", [](App& app, Invoke& call) -> asio::awaitable<Reply> {
      auto token = shell::Args(call).optional_string("accessToken");
      if (!token.ok()) co_return Reply::failure(token.error());
      auto existing = optional_flag(call, "existingProfileOnly");
      if (!existing.ok()) co_return Reply::failure(existing.error());
      auto ctx = context_of(app);
      co_return co_await vpn_quick_connect(*ctx, std::move(*token), *existing);
    });
    on_task("vpn_stop", [](App& app, Invoke&) -> asio::awaitable<Reply> {
      auto ctx = context_of(app);
      // Stop takes the platform and the operation lock rather than the whole context.
      co_return co_await vpn::vpn_stop(app, *ctx->platform, *ctx->op_lock);
    });
    on_task("vpn_status", [](App& app, Invoke&) -> asio::awaitable<Reply> {
      auto ctx = context_of(app);
      co_return co_await vpn::vpn_status(*ctx->platform);
    });
    on_task("vpn_runtime_status", [](App& app, Invoke&) -> asio::awaitable<Reply> {
      auto ctx = context_of(app);
      co_return co_await vpn::vpn_runtime_status(*ctx->platform);
    });
    on_task("vpn_force_reset", [](App& app, Invoke&) -> asio::awaitable<Reply> {
      auto ctx = context_of(app);
      co_return co_await vpn::vpn_force_reset(*ctx);
    });
    on_task("vpn_sync_config", [](App& app, Invoke& call) -> asio::awaitable<Reply> {
      auto token = shell::Args(call).optional_string("accessToken");
      if (!token.ok()) co_return Reply::failure(token.error());
      auto ctx = context_of(app);
      co_return co_await vpn::vpn_sync_config(*ctx, std::move(*token));
    });
    on_task("vpn_generate_keys", [](App& app, Invoke&) -> asio::awaitable<Reply> {
      auto ctx = context_of(app);
      co_return co_await vpn::vpn_generate_keys(*ctx);
    });
    on_task("vpn_recover_keys", [](App& app, Invoke&) -> asio::awaitable<Reply> {
      auto ctx = context_of(app);
      co_return co_await vpn::vpn_recover_keys(*ctx);
    });
    // Sync handlers run inline and return a reply directly instead of awaiting.
    on_sync("vpn_get_config", [](App& app, const Invoke&) { return vpn::vpn_get_config(*context_of(app)); });
    // Reads the stored key, which can mean asking the keyring: never on the main thread.
    on_task("vpn_check_keys_sync", [](App& app, Invoke&) -> asio::awaitable<Reply> {
      co_return vpn::vpn_check_keys_sync(*context_of(app));
    });
    on_sync("vpn_registration_status",
            [](App& app, const Invoke&) { return vpn::vpn_registration_status(*context_of(app)); });
    // Answers false without touching the context.
    on_task("vpn_profile_enabled", [](App&, Invoke&) -> asio::awaitable<Reply> { co_return Reply::ok(false); });
    on_task("biometric_check",
            [](App&, Invoke&) -> asio::awaitable<Reply> { co_return Reply::ok(biometric_check_answer()); });
    on_task("biometric_authenticate",
            [](App&, Invoke&) -> asio::awaitable<Reply> { co_return Reply::ok(biometric_authenticate_answer()); });
  }

  // Fails when no folder function is set or it errors; both give the same message, so the
  // underlying error text is dropped.
  base::Status setup(shell::App& app) override {
    auto dir = settings_.app_data_dir ? settings_.app_data_dir()
                                      : base::Result<std::filesystem::path>(base::err("no folder"));
    if (!dir.ok()) return base::err("Failed to resolve app data dir");
    auto ctx = std::make_shared<VpnContext>();
    ctx->manager = registration_state_new(*dir);
    ctx->keys = system_key_store_context(settings_.protection);
    auto hub = std::make_shared<HubApi>(app.runtime().executor(), settings_.hub);
    ctx->hub = hub_calls(hub);
    ctx->op_lock = std::make_shared<VpnOpLock>(app.runtime().executor());
    ctx->record_lock = std::make_shared<RecordLock>(app.runtime().executor());
    // The helper starts with the first tunnel operation, not here.
    ctx->platform = settings_.platform ? settings_.platform : make_vpn_platform(ctx->keys);
    // Captures the App by reference, so status events go out through the app that ran setup.
    ctx->emit = [&app](const VpnStatus& status) { emit_vpn_status(app, status); };
    ctx->pc_name = [] { return vpn_pc_name(); };
    ctx->mac_address = [] { return vpn_mac_address(); };
    // Each part is registered with the app on its own, with the key store wrapped in a
    // KeyStoreContext, and the context itself last.
    app.manage(ctx->manager);
    app.manage(std::make_shared<KeyStoreContext>(ctx->keys));
    app.manage(hub);
    app.manage(ctx->op_lock);
    app.manage(ctx->platform);
    app.manage(ctx);
    return {};
  }

 private:
  VpnPluginSettings settings_;
};

}  // namespace

VpnPluginSettings default_vpn_plugin_settings() {
  VpnPluginSettings s;
  // The data folder is the roaming data folder joined with "tech.korvane.hub"; an error finding
  // the roaming folder is returned as is.
  s.app_data_dir = []() -> base::Result<std::filesystem::path> {
    auto roaming = platform::roaming_data_dir();
    if (!roaming.ok()) return std::move(roaming).take_error();
    return *roaming / "tech.korvane.hub";
  };
  return s;
}

// The settings are moved into the plugin, whose setup later reads them.
std::shared_ptr<shell::Plugin> make_vpn_plugin(VpnPluginSettings settings) {
  return std::make_shared<VpnPlugin>(std::move(settings));
}

}  // namespace korvane::plugins::vpn
