/*
 * Persists each sign-in value as one sealed file named after its key, with no caching, so every
 * getter reads its file again. Public reads and writes go through read_key and write_key, which
 * take the key's file lock themselves unless told the caller already holds it. update_paired holds
 * the paired_tokens lock across its read, change and write and passes that on. Reads also accept
 * plain files and reseal them in place. Diagnostic lines carry only found/not found and token
 * lengths, never values.
 */
#include "plugins/auth/token_store.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/file_lock.h"
#include "base/utf8.h"
#include "platform/folders.h"

namespace korvane::plugins::auth {

namespace {

using base::json::Json;

// Each key is also the file name inside the store folder.
constexpr std::string_view kAccessToken = "access_token";
constexpr std::string_view kRefreshToken = "refresh_token";
constexpr std::string_view kUserInfo = "user_info";
constexpr std::string_view kLoggedOut = "logged_out";
constexpr std::string_view kPairedTokens = "paired_tokens";

// The atomic writer's failure carries its own wording before the system's text.
std::string system_text(std::string_view key, const std::string& message) {
  // When the message begins with the prefix built for this key, only the text after it is kept, so
  // write_key's own key prefix is not doubled; any other message passes through whole.
  const std::string prefix = fmt::format("Не удалось записать {}: ", key);
  if (message.rfind(prefix, 0) == 0) return message.substr(prefix.size());
  return message;
}

// Used by the getters so diagnostic lines never show a token.
std::string_view found(const std::optional<std::string>& v) { return v ? "found" : "not found"; }

}  // namespace

Json user_info_json(const UserInfo& info) {
  Json j = Json::object();
  j["email"] = info.email;
  j["name"] = info.name;
  j["preferred_username"] = base::json::or_null(info.preferred_username);
  return j;
}

// Strict parse: per the tests a repeated key fails it. A null preferred_username counts as absent,
// but any other non-string value makes the whole profile unreadable.
std::optional<UserInfo> parse_user_info(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  auto email = j.find("email");
  auto name = j.find("name");
  if (email == j.end() || !email->is_string() || name == j.end() || !name->is_string()) return std::nullopt;
  UserInfo info{email->get<std::string>(), name->get<std::string>(), std::nullopt};
  if (auto p = j.find("preferred_username"); p != j.end() && !p->is_null()) {
    if (!p->is_string()) return std::nullopt;
    info.preferred_username = p->get<std::string>();
  }
  return info;
}

// Each field is taken on its own; a non-object reply gives an all-empty profile rather than a
// failure.
UserInfo user_info_from_reply(const Json& reply) {
  UserInfo info;
  if (!reply.is_object()) return info;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  info.email = text("email").value_or("");
  info.name = text("name").value_or("");
  info.preferred_username = text("preferred_username");
  return info;
}

TokenStore::TokenStore(std::filesystem::path folder, std::shared_ptr<platform::DataProtection> protection,
                       DiagSink diag)
    : folder_(std::move(folder)), protection_(std::move(protection)), diag_(diag_or_stderr(std::move(diag))) {}

std::filesystem::path TokenStore::default_dir() {
  auto roaming = platform::roaming_data_dir();
  std::filesystem::path base = roaming.ok() ? *roaming : platform::private_fallback_dir();
  return base / "tech.korvane.hub" / "auth";
}

// The creation result is dropped; a folder that cannot be made makes the later write fail instead,
// as the "Not a directory" test shows.
std::filesystem::path TokenStore::token_store_dir() const {
  (void)base::create_private_dirs(folder_);
  return folder_;
}

std::optional<std::string> TokenStore::token_store_read(std::string_view key) const {
  return read_key(key, false);
}

// Missing or empty gives none. A sealed file is unprotected, and no protection object, a failed
// unprotect, or empty or non-UTF-8 plain text gives none. Plain UTF-8 text is returned as is,
// after an attempt to reseal it.
std::optional<std::string> TokenStore::read_key(std::string_view key, bool lock_held) const {
  const auto path = token_store_dir() / std::string(key);
  auto stored = base::read_file(path);
  if (!stored.ok() || stored->empty()) return std::nullopt;
  if (platform::is_protected(*stored)) {
    if (!protection_) return std::nullopt;
    auto plain = protection_->unprotect(*stored);
    if (!plain.ok() || plain->empty() || !base::is_valid_utf8(*plain)) return std::nullopt;
    return std::move(*plain);
  }
  if (!base::is_valid_utf8(*stored)) return std::nullopt;
  // A plain file of an earlier version: sealed now, unless a newer value replaced it meanwhile
  // (in this process or another one).
  if (protection_) {
    std::optional<base::FileLock> lock;
    // Resealing needs the key's lock; if it cannot be taken, the plain value is still returned and
    // the file stays plain until a later read.
    if (!lock_held) {
      auto taken = base::FileLock::acquire(folder_, key);
      if (taken.ok()) lock.emplace(std::move(*taken));
    }
    if (lock_held || lock) {
      // Re-read under the lock and seal only if the bytes are unchanged, so a value written
      // meanwhile is not overwritten with the old plain one; a failed protect or write is ignored.
      auto again = base::read_file(path);
      if (again.ok() && *again == *stored) {
        auto sealed = protection_->protect(*stored);
        if (sealed.ok()) (void)base::write_file_atomic(folder_, key, *sealed);
      }
    }
  }
  return std::move(*stored);
}

base::Status TokenStore::token_store_write(std::string_view key, std::string_view text) const {
  return write_key(key, text, false);
}

base::Status TokenStore::write_key(std::string_view key, std::string_view text, bool lock_held) const {
  const auto dir = token_store_dir();
  // Checked before anything touches the file, so with no protection nothing is written at all.
  if (!protection_) return base::err(fmt::format("Failed to write {}: no data protection", key));
  // Never written in the clear: without a key the write fails.
  auto sealed = protection_->protect(text);
  // Sealing happens before the lock is taken, so the lock covers only the atomic replace.
  if (!sealed.ok()) return base::err(fmt::format("Failed to write {}: {}", key, sealed.error()));
  std::optional<base::FileLock> lock;
  if (!lock_held) {
    auto taken = base::FileLock::acquire(dir, key);
    if (!taken.ok()) return base::err(fmt::format("Failed to write {}: {}", key, taken.error()));
    lock.emplace(std::move(*taken));
  }
  auto st = base::write_file_atomic(dir, key, *sealed);
  if (!st.ok()) return base::err(fmt::format("Failed to write {}: {}", key, system_text(key, st.error())));
  return {};
}

void TokenStore::token_store_remove(std::string_view key) const {
  const auto dir = token_store_dir();
  // The lock, when it can be taken, is held until return; the unlink goes ahead either way and its
  // result is ignored.
  auto lock = base::FileLock::acquire(dir, key);
  ::unlink((dir / std::string(key)).c_str());
}

std::optional<std::string> TokenStore::get_access_token() const {
  auto v = token_store_read(kAccessToken);
  diag_(fmt::format("[auth:keychain] get_access_token: {}", found(v)));
  return v;
}

std::optional<std::string> TokenStore::get_refresh_token() const {
  auto v = token_store_read(kRefreshToken);
  diag_(fmt::format("[auth:keychain] get_refresh_token: {}", found(v)));
  return v;
}

base::Status TokenStore::save_access_token(std::string_view token) const {
  diag_(fmt::format("[auth:keychain] save_access_token (len={})", token.size()));
  return token_store_write(kAccessToken, token);
}

base::Status TokenStore::save_refresh_token(std::string_view token) const {
  diag_(fmt::format("[auth:keychain] save_refresh_token (len={})", token.size()));
  return token_store_write(kRefreshToken, token);
}

// paired_tokens and logged_out are never touched here.
void TokenStore::clear_tokens(RefreshToken refresh) const {
  const bool keep = refresh == RefreshToken::Keep;
  diag_(keep ? "[auth:keychain] clear_tokens (keeping refresh_token)" : "[auth:keychain] clear_tokens (removing refresh_token)");
  token_store_remove(kAccessToken);
  token_store_remove(kUserInfo);
  if (!keep) token_store_remove(kRefreshToken);
}

bool TokenStore::is_logged_out() const {
  auto v = token_store_read(kLoggedOut);
  // No trimming: "true\n" or "True" reads as false.
  return v && *v == "true";
}

base::Status TokenStore::set_logged_out(bool flag) const {
  // Clearing removes the file and always reports success, since removal reports no failure.
  if (!flag) {
    token_store_remove(kLoggedOut);
    return {};
  }
  return token_store_write(kLoggedOut, "true");
}

std::optional<UserInfo> TokenStore::load_user_info() const {
  auto v = token_store_read(kUserInfo);
  if (!v) return std::nullopt;
  return parse_user_info(*v);
}

// Exceptions from dump become an error Status instead of escaping.
base::Status TokenStore::save_user_info(const UserInfo& info) const {
  std::string text;
  try {
    text = user_info_json(info).dump();
  } catch (const std::exception& e) {
    return base::err(fmt::format("Failed to encode user info: {}", e.what()));
  }
  return token_store_write(kUserInfo, text);
}

PairedTokens TokenStore::paired_tokens_load() const { return paired_map(read_key(kPairedTokens, false)); }

// One non-string value empties the whole map rather than dropping that entry, so
// {"p1":5,"p0":"t0"} reads as empty and the next write replaces it.
PairedTokens TokenStore::paired_map(const std::optional<std::string>& text) {
  PairedTokens out;
  if (!text) return out;
  auto parsed = base::json::parse_strict(*text);
  if (!parsed.ok() || !parsed->is_object()) return out;
  for (const auto& [id, token] : parsed->items()) {
    if (!token.is_string()) return {};
    out[id] = token.get<std::string>();
  }
  return out;
}

base::Status TokenStore::paired_tokens_store(const PairedTokens& tokens) const { return store_paired(tokens, false); }

// An empty map is written as {} rather than removing the file.
base::Status TokenStore::store_paired(const PairedTokens& tokens, bool lock_held) const {
  std::string text;
  try {
    Json j = Json::object();
    for (const auto& [id, token] : tokens) j[id] = token;
    text = j.dump();
  } catch (const std::exception& e) {
    return base::err(fmt::format("Failed to encode paired tokens: {}", e.what()));
  }
  return write_key(kPairedTokens, text, lock_held);
}

std::optional<std::string> TokenStore::paired_token_lookup(std::string_view printer_id) const {
  auto map = paired_tokens_load();
  auto it = map.find(std::string(printer_id));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// read_key and store_paired get lock_held=true because this function already holds the
// paired_tokens lock across the whole update.
base::Status TokenStore::update_paired(std::string_view printer_id, const std::optional<std::string_view>& token) const {
  // Held from the read to the rename: another process's change in between would be lost.
  auto lock = base::FileLock::acquire(token_store_dir(), kPairedTokens);
  if (!lock.ok()) return base::err(fmt::format("Failed to write {}: {}", kPairedTokens, lock.error()));
  auto map = paired_map(read_key(kPairedTokens, true));
  if (token) {
    map[std::string(printer_id)] = std::string(*token);
  } else if (map.erase(std::string(printer_id)) == 0) {
    return {};
  }
  return store_paired(map, true);
}

base::Status TokenStore::paired_token_put(std::string_view printer_id, std::string_view token) const {
  // Both public entry points share update_paired's locked read-change-write.
  return update_paired(printer_id, token);
}

base::Status TokenStore::paired_token_remove(std::string_view printer_id) const {
  return update_paired(printer_id, std::nullopt);
}

}  // namespace korvane::plugins::auth
