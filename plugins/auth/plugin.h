#pragma once
// The sign-in plugin `auth`. Its settings come from the application (the deployment's identity
// server and client id, its CA file, the user's data protection); code here links no src/lib.
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "platform/data_protection.h"
#include "plugins/auth/diag.h"
#include "plugins/auth/identity.h"
#include "shell/runtime/app.h"

namespace korvane::plugins::auth {

struct AuthPluginSettings {
  IdentitySettings identity;
  // Seals the token files.
  std::shared_ptr<platform::DataProtection> protection;
  // The token store's folder; empty: TokenStore::default_dir().
  std::filesystem::path store_dir;
  // Diagnostic lines; empty: standard error.
  DiagSink diag;
  // Empty: the real clocks.
  const base::Clock* clock = nullptr;
};

// The commands that sign-in flows add later; until then each answers as an unknown command.
inline constexpr const char* kLaterCommands[] = {"login_native",       "mfa_submit",        "login_sources",
                                                 "start_social_login", "cancel_social_login", "enrollment_start",
                                                 "enrollment_submit",  "enrollment_cancel"};

// Its set-up creates the token store (also managed as std::shared_ptr<TokenStore> for other
// commands that read it) and the HTTP engine of its requests.
std::shared_ptr<shell::Plugin> make_auth_plugin(AuthPluginSettings settings);

}  // namespace korvane::plugins::auth
