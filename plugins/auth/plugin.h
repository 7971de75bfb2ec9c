#pragma once
// The sign-in plugin `auth`. Its settings come from the application (the deployment's identity
// server and client id, its CA file, the user's data protection); code here links no src/lib.
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "platform/data_protection.h"
#include "platform/opener.h"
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
  // Hands the social sign-in page to the default browser.
  std::shared_ptr<platform::Opener> opener;
};

// Its set-up creates the token store (also managed as std::shared_ptr<TokenStore> for other
// commands that read it), the HTTP engine of its requests and the slots of the sign-in flows,
// and manages the social sign-in completion that deep links start.
std::shared_ptr<shell::Plugin> make_auth_plugin(AuthPluginSettings settings);

}  // namespace korvane::plugins::auth
