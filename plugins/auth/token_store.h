#pragma once
// The sign-in plugin's per-user store: one file per key in the folder `auth` of the roaming
// application folder, nothing kept in memory. Credentials are kept protected for the user;
// plain files left by an earlier version are still read and rewritten protected at once.
//
// Usable on its own (the annotation commands read `get_access_token` and `is_logged_out`):
//   TokenStore store(TokenStore::default_dir(), hub::user_data_protection());
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/data_protection.h"
#include "plugins/auth/diag.h"

namespace korvane::plugins::auth {

// The signed-in user's profile.
struct UserInfo {
  std::string email;
  std::string name;
  std::optional<std::string> preferred_username;

  bool operator==(const UserInfo&) const = default;
};

// {"email","name","preferred_username"} in that order, preferred_username null when absent.
base::json::Json user_info_json(const UserInfo& info);
// The stored form: keys in any order, others ignored; a repeated key, a missing or ill-typed
// `email` or `name`, or an ill-typed `preferred_username` reads as nothing.
std::optional<UserInfo> parse_user_info(std::string_view text);
// From a user-info reply: strings taken where they are strings, empty (or absent) otherwise.
UserInfo user_info_from_reply(const base::json::Json& reply);

// Printer id → token, in byte order of the id.
using PairedTokens = std::map<std::string, std::string>;

class TokenStore {
 public:
  // `folder` is the store's own folder (created on each use); `protection` seals the files.
  TokenStore(std::filesystem::path folder, std::shared_ptr<platform::DataProtection> protection,
             DiagSink diag = {});

  // tech.korvane.hub/auth in the roaming folder; without one, in the private per-user fallback
  // folder (never a shared temporary folder).
  static std::filesystem::path default_dir();

  // The folder, created (0700) when missing; a failure shows up in the next write.
  std::filesystem::path token_store_dir() const;

  // One key file. Missing, unreadable, empty, not UTF-8 or not unprotectable: none.
  std::optional<std::string> token_store_read(std::string_view key) const;
  // Replaces the whole file, protected. "Failed to write {key}: {error}".
  base::Status token_store_write(std::string_view key, std::string_view text) const;
  // A missing file and any failure are ignored.
  void token_store_remove(std::string_view key) const;

  std::optional<std::string> get_access_token() const;
  std::optional<std::string> get_refresh_token() const;
  base::Status save_access_token(std::string_view token) const;
  base::Status save_refresh_token(std::string_view token) const;
  // Removes the access token and the cached profile, and the refresh token too when asked
  // (sign-out); its line says which.
  enum class RefreshToken { Keep, Remove };
  void clear_tokens(RefreshToken refresh = RefreshToken::Keep) const;

  // True only when `logged_out` holds exactly "true".
  bool is_logged_out() const;
  base::Status set_logged_out(bool flag) const;

  std::optional<UserInfo> load_user_info() const;
  base::Status save_user_info(const UserInfo& info) const;

  // Absent or not a JSON object of strings: empty.
  PairedTokens paired_tokens_load() const;
  base::Status paired_tokens_store(const PairedTokens& tokens) const;
  std::optional<std::string> paired_token_lookup(std::string_view printer_id) const;
  // Read, change and write under the file's lock, so concurrent updates (in this process or
  // another) lose nothing.
  base::Status paired_token_put(std::string_view printer_id, std::string_view token) const;
  // Writes only when the entry was there.
  base::Status paired_token_remove(std::string_view printer_id) const;

 private:
  // `lock_held`: the caller holds the key's file lock.
  std::optional<std::string> read_key(std::string_view key, bool lock_held) const;
  base::Status write_key(std::string_view key, std::string_view text, bool lock_held) const;
  static PairedTokens paired_map(const std::optional<std::string>& text);
  base::Status store_paired(const PairedTokens& tokens, bool lock_held) const;
  // Puts the token, or removes the entry when there is none.
  base::Status update_paired(std::string_view printer_id, const std::optional<std::string_view>& token) const;

  std::filesystem::path folder_;
  std::shared_ptr<platform::DataProtection> protection_;
  DiagSink diag_;
};

}  // namespace korvane::plugins::auth
