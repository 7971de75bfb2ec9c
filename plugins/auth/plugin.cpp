#include "plugins/auth/plugin.h"

#include <fmt/format.h>

#include "plugins/auth/session.h"
#include "shell/plugins/command_table.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::auth {

namespace {

using shell::App;
using shell::Args;
using shell::Invoke;
using shell::Reply;

Reply failure(const AuthError& e) { return Reply::failure(e.display()); }

class AuthPlugin final : public shell::plugins::TablePlugin {
 public:
  explicit AuthPlugin(AuthPluginSettings settings) : TablePlugin("auth"), settings_(std::move(settings)) {
    on_task("status", [this](App&, Invoke&) { return status(); });
    on_task("restore_session", [this](App&, Invoke&) { return restore_session(); });
    on_task("logout", [this](App&, Invoke&) { return logout(); });
    on_task("refresh", [this](App&, Invoke&) { return refresh(); });
    on_task("get_token", [this](App&, Invoke&) { return get_token(); });
    on_task("get_user_info", [this](App&, Invoke&) { return get_user_info(); });
    on_task("save_paired_token", [this](App&, Invoke& call) { return save_paired_token(call); });
    on_task("get_paired_token", [this](App&, Invoke& call) { return get_paired_token(call); });
    on_task("delete_paired_token", [this](App&, Invoke& call) { return delete_paired_token(call); });
    for (const char* name : kLaterCommands)
      on_sync(name, [](App&, const Invoke& call) {
        return Reply::failure(fmt::format("Command {} not found", call.command));
      });
  }

  base::Status setup(App& app) override {
    auto engine = net::Client::create(app.runtime().executor());
    if (!engine.ok()) return std::move(engine).take_error();
    const base::Clock& clock = settings_.clock ? *settings_.clock : base::system_clock();
    auto dir = settings_.store_dir.empty() ? TokenStore::default_dir() : settings_.store_dir;
    store_ = std::make_shared<TokenStore>(dir, settings_.protection, settings_.diag);
    identity_ = std::make_unique<Identity>(settings_.identity, std::move(*engine), store_, settings_.diag, clock);
    gate_ = std::make_unique<RefreshGate>(app.runtime().executor());
    app.manage(store_);
    return {};
  }

 private:
  asio::awaitable<Reply> status() {
    auto st = co_await check_status(*identity_, *gate_);
    if (!st.ok()) co_return failure(st.error());
    co_return Reply::ok(auth_status_json(*st));
  }

  asio::awaitable<Reply> restore_session() {
    const auto& diag = identity_->diag();
    diag("[auth] restore_session called");
    if (store_->is_logged_out()) {
      diag("[auth] user explicitly logged out, skipping auto-restore");
      co_return Reply::ok(auth_status_json(AuthStatus::unauthenticated()));
    }
    co_return co_await status();
  }

  asio::awaitable<Reply> logout() {
    store_->clear_tokens();
    // A refresh token left behind would be a live credential nobody can see.
    store_->clear_refresh_token();
    (void)store_->set_logged_out(true);
    co_return Reply::ok(nullptr);
  }

  asio::awaitable<Reply> refresh() {
    auto st = co_await refresh_and_fetch_user(*identity_, *gate_);
    if (!st.ok()) co_return failure(st.error());
    (void)store_->set_logged_out(false);
    co_return Reply::ok(auth_status_json(*st));
  }

  asio::awaitable<Reply> get_token() {
    auto token = store_->get_access_token();
    if (!token) co_return failure(AuthError::not_authenticated());
    auto info = co_await identity_->fetch_userinfo(identity_->auth_http_client(), *token);
    if (info.ok()) co_return Reply::ok(*token);
    auto renewed = co_await refresh_tokens(*identity_, *gate_);
    if (!renewed.ok()) co_return failure(renewed.error());
    co_return Reply::ok(renewed->access_token);
  }

  asio::awaitable<Reply> get_user_info() {
    auto token = store_->get_access_token();
    if (!token) co_return failure(AuthError::not_authenticated());
    auto info = co_await identity_->fetch_userinfo(identity_->auth_http_client(), *token);
    if (!info.ok()) co_return failure(info.error());
    co_return Reply::ok(user_info_json(*info));
  }

  asio::awaitable<Reply> save_paired_token(const Invoke& call) {
    Args args(call);
    auto id = args.string("printerId");
    if (!id.ok()) co_return Reply::failure(id.error());
    auto token = args.string("token");
    if (!token.ok()) co_return Reply::failure(token.error());
    if (auto st = store_->paired_token_put(*id, *token); !st.ok()) co_return failure(AuthError::keychain(st.error()));
    co_return Reply::ok(nullptr);
  }

  asio::awaitable<Reply> get_paired_token(const Invoke& call) {
    auto id = Args(call).string("printerId");
    if (!id.ok()) co_return Reply::failure(id.error());
    auto token = store_->paired_token_lookup(*id);
    co_return Reply::ok(token ? base::json::Json(*token) : base::json::Json(nullptr));
  }

  asio::awaitable<Reply> delete_paired_token(const Invoke& call) {
    auto id = Args(call).string("printerId");
    if (!id.ok()) co_return Reply::failure(id.error());
    if (auto st = store_->paired_token_remove(*id); !st.ok()) co_return failure(AuthError::keychain(st.error()));
    co_return Reply::ok(nullptr);
  }

  AuthPluginSettings settings_;
  std::shared_ptr<TokenStore> store_;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<RefreshGate> gate_;
};

}  // namespace

std::shared_ptr<shell::Plugin> make_auth_plugin(AuthPluginSettings settings) {
  return std::make_shared<AuthPlugin>(std::move(settings));
}

}  // namespace korvane::plugins::auth
