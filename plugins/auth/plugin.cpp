/*
 * Registers the `auth` plugin's seventeen commands, each a coroutine that reads its arguments,
 * calls the token store, identity, refresh gate or flows, and turns the outcome into a Reply.
 * setup creates those collaborators, and the command handlers dereference them without checks, so
 * setup must have succeeded before any command runs. Social sign-ins finished through deep links
 * go through Completion, which the app manages. Results that change the sign-in state are also
 * broadcast as events.
 */
#include "plugins/auth/plugin.h"

#include <fmt/format.h>

#include "base/log.h"
#include "plugins/auth/completion.h"
#include "plugins/auth/flows.h"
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

// The error's display text becomes the reply message, e.g. "Not authenticated".
Reply failure(const AuthError& e) { return Reply::failure(e.display()); }

// An emit that fails changes nothing for the sign-in.
void emit_quietly(App& app, const std::string& event, const base::json::Json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    // Only std::exception-derived errors are caught here; anything else still propagates out of
    // the emit.
    base::log::warn("korvane_auth", "event {} not delivered: {}", event, e.what());
  }
}

// Holds a reference to the plugin's Flows, so it must not run after the plugin that owns flows_ is
// destroyed.
class Completion final : public SocialLoginCompletion {
 public:
  Completion(Flows& flows, DiagSink diag) : flows_(flows), diag_(std::move(diag)) {}
  // Each completion emits exactly one event: auth-status-changed with the new status, or
  // social-login-failed with {"error": text}.
  asio::awaitable<void> social_login_complete_task(App& app, std::string url) override {
    auto status = co_await flows_.social_login_complete(std::move(url));
    if (status.ok()) {
      diag_("[auth] social login completed");
      emit_quietly(app, "auth-status-changed", auth_status_json(*status));
    } else {
      const std::string text = status.error().display();
      diag_(fmt::format("[auth] social login failed: {}", text));
      emit_quietly(app, "social-login-failed", base::json::Json{{"error", text}});
    }
  }

 private:
  Flows& flows_;
  DiagSink diag_;
};

// The event fires only when the step carries a status. The reply always carries the step itself,
// so the front end gets both.
Reply step_reply(App& app, const AuthResult<Walked>& walked) {
  if (!walked.ok()) return failure(walked.error());
  if (walked->status) emit_quietly(app, "auth-status-changed", auth_status_json(*walked->status));
  return Reply::ok(flow_step_json(walked->step));
}

class AuthPlugin final : public shell::plugins::TablePlugin {
 public:
  // Each name is answered as "plugin:auth|<name>". The handlers capture `this`, so the table must
  // not outlive the plugin. Only the enrollment start and submit handlers use App, because they
  // may emit events.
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
    on_task("login_native", [this](App&, Invoke& call) { return login_native(call); });
    on_task("mfa_submit", [this](App&, Invoke& call) { return mfa_submit(call); });
    on_task("login_sources", [this](App&, Invoke&) { return login_sources(); });
    on_task("start_social_login", [this](App&, Invoke& call) { return start_social_login(call); });
    on_task("cancel_social_login", [this](App&, Invoke&) { return cancel_social_login(); });
    on_task("enrollment_start", [this](App& app, Invoke&) { return enrollment_start(app); });
    on_task("enrollment_submit", [this](App& app, Invoke& call) { return enrollment_submit(app, call); });
    on_task("enrollment_cancel", [this](App&, Invoke&) { return enrollment_cancel(); });
  }

  // The order matters: the shared store goes to both Identity and the app, and Flows takes a
  // reference to *identity_. If engine creation fails, setup returns early and every member stays
  // null.
  base::Status setup(App& app) override {
    auto engine = net::Client::create(app.runtime().executor());
    if (!engine.ok()) return std::move(engine).take_error();
    // A clock given in the settings is held by reference and must outlive the Identity built from
    // it.
    const base::Clock& clock = settings_.clock ? *settings_.clock : base::system_clock();
    auto dir = settings_.store_dir.empty() ? TokenStore::default_dir() : settings_.store_dir;
    store_ = std::make_shared<TokenStore>(dir, settings_.protection, settings_.diag);
    identity_ = std::make_unique<Identity>(settings_.identity, std::move(*engine), store_, settings_.diag, clock);
    gate_ = std::make_unique<RefreshGate>(app.runtime().executor());
    flows_ = std::make_unique<Flows>(*identity_, settings_.opener);
    app.manage(store_);
    app.manage<SocialLoginCompletion>(std::make_shared<Completion>(*flows_, identity_->diag()));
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
    // After an explicit logout, this answers unauthenticated without reading the token or reaching
    // the network. Only a successful refresh clears the flag again.
    if (store_->is_logged_out()) {
      diag("[auth] user explicitly logged out, skipping auto-restore");
      co_return Reply::ok(auth_status_json(AuthStatus::unauthenticated()));
    }
    co_return co_await status();
  }

  asio::awaitable<Reply> logout() {
    // A refresh token left behind would be a live credential nobody can see.
    store_->clear_tokens(TokenStore::RefreshToken::Remove);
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
    // Any failure to fetch the profile, including Offline, leads to a refresh through the shared
    // gate. The gate keeps concurrent callers from spending one refresh token twice.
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
    // Unlike get_token, this makes no refresh attempt: the fetch error is answered as it is.
    if (!info.ok()) co_return failure(info.error());
    co_return Reply::ok(user_info_json(*info));
  }

  asio::awaitable<Reply> save_paired_token(const Invoke& call) {
    Args args(call);
    auto id = args.string("printerId");
    if (!id.ok()) co_return Reply::failure(id.error());
    auto token = args.string("token");
    if (!token.ok()) co_return Reply::failure(token.error());
    // Store errors are wrapped so the message reads "Keychain error: …".
    if (auto st = store_->paired_token_put(*id, *token); !st.ok()) co_return failure(AuthError::keychain(st.error()));
    co_return Reply::ok(nullptr);
  }

  asio::awaitable<Reply> get_paired_token(const Invoke& call) {
    auto id = Args(call).string("printerId");
    if (!id.ok()) co_return Reply::failure(id.error());
    auto token = store_->paired_token_lookup(*id);
    // An unknown id answers null, while a stored empty token answers "".
    co_return Reply::ok(base::json::or_null(token));
  }

  asio::awaitable<Reply> delete_paired_token(const Invoke& call) {
    auto id = Args(call).string("printerId");
    if (!id.ok()) co_return Reply::failure(id.error());
    if (auto st = store_->paired_token_remove(*id); !st.ok()) co_return failure(AuthError::keychain(st.error()));
    co_return Reply::ok(nullptr);
  }

  asio::awaitable<Reply> login_native(const Invoke& call) {
    Args args(call);
    auto username = args.string("username");
    if (!username.ok()) co_return Reply::failure(username.error());
    auto password = args.string("password");
    if (!password.ok()) co_return Reply::failure(password.error());
    auto st = co_await flows_->login_native(std::move(*username), std::move(*password));
    if (!st.ok()) co_return failure(st.error());
    co_return Reply::ok(auth_status_json(*st));
  }

  asio::awaitable<Reply> mfa_submit(const Invoke& call) {
    auto code = Args(call).string("code");
    if (!code.ok()) co_return Reply::failure(code.error());
    auto st = co_await flows_->mfa_submit(std::move(*code));
    if (!st.ok()) co_return failure(st.error());
    co_return Reply::ok(auth_status_json(*st));
  }

  asio::awaitable<Reply> login_sources() {
    auto sources = co_await flows_->login_sources();
    if (!sources.ok()) co_return failure(sources.error());
    co_return Reply::ok(login_sources_json(*sources));
  }

  asio::awaitable<Reply> start_social_login(const Invoke& call) {
    auto slug = Args(call).string("slug");
    if (!slug.ok()) co_return Reply::failure(slug.error());
    auto result = co_await flows_->start_social_login(std::move(*slug));
    if (!result.ok()) co_return failure(result.error());
    co_return Reply::ok(*result);
  }

  asio::awaitable<Reply> cancel_social_login() {
    flows_->cancel_social_login();
    co_return Reply::ok(nullptr);
  }

  asio::awaitable<Reply> enrollment_start(App& app) { co_return step_reply(app, co_await flows_->enrollment_start()); }

  asio::awaitable<Reply> enrollment_submit(App& app, const Invoke& call) {
    // A JSON null is accepted for `data` and handed on to the flow.
    auto data = Args(call).value("data", false);
    if (!data.ok()) co_return Reply::failure(data.error());
    co_return step_reply(app, co_await flows_->enrollment_submit(**data));
  }

  asio::awaitable<Reply> enrollment_cancel() {
    flows_->enrollment_cancel();
    co_return Reply::ok(nullptr);
  }

  // Everything below is null until setup runs.
  AuthPluginSettings settings_;
  std::unique_ptr<Flows> flows_;
  std::shared_ptr<TokenStore> store_;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<RefreshGate> gate_;
};

}  // namespace

// Only wraps the settings; all the work of building the plugin happens later in setup.
std::shared_ptr<shell::Plugin> make_auth_plugin(AuthPluginSettings settings) {
  return std::make_shared<AuthPlugin>(std::move(settings));
}

}  // namespace korvane::plugins::auth
