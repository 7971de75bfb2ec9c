#pragma once
// The device's WireGuard key pair. The private key lives in .wg_private_key under
// tech.korvane.hub in the local data folder, protected for the user (never in the clear), and is
// mirrored into the OS credential store (service tech.korvane.hub.vpn, user
// wireguard_private_key). The file is the primary copy; a key found only in the credential store
// is written back into it. "[keys]" lines go to standard error and never carry key material: at
// most the first 20 characters of a public key.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/data_protection.h"
#include "plugins/vpn/credential_store.h"
#include "plugins/vpn/vpn_log.h"

namespace korvane::plugins::vpn {

inline constexpr const char* kKeyFile = ".wg_private_key";
inline constexpr const char* kKeyService = "tech.korvane.hub.vpn";
inline constexpr const char* kKeyUser = "wireguard_private_key";

// What the key operations reach. They keep nothing between calls; every write of the key file
// holds its file lock.
struct KeyStoreContext {
  // The local application-data folder (the parent of tech.korvane.hub).
  std::function<base::Result<std::filesystem::path>()> local_data_dir;
  std::shared_ptr<platform::DataProtection> protection;
  std::shared_ptr<CredentialStore> credentials;
  LineSink print = stderr_line;
};

// The XDG local data folder, the given protection (the program's one user protection) and the
// Secret Service.
KeyStoreContext system_key_store_context(std::shared_ptr<platform::DataProtection> protection);

struct KeyPair {
  std::string private_key;  // standard base64, 44 characters
  std::string public_key;
};

// The key file's path; creates its folder (0700) every time.
base::Result<std::filesystem::path> key_file_path(const KeyStoreContext& ctx);
// The file's key (trimmed), else the credential store's (then written back to the file), else none.
std::optional<std::string> private_key_load(const KeyStoreContext& ctx);
base::Status private_key_store(const KeyStoreContext& ctx, std::string_view private_key);
void private_key_delete(const KeyStoreContext& ctx);
// 32 bytes from the system's secure random source, stored as drawn (clamped only when used).
base::Result<KeyPair> keypair_generate();
// Stores the public key of a key just stored in the record; its error is the answer.
using KeyRecord = std::function<base::Status(const std::string& public_key)>;
// The new public key, after the stored key was read back and matched. Generating, storing,
// checking and `record` all run under the key file's lock, so that two processes at once never
// check or record each other's key.
base::Result<std::string> keys_generate_and_store(const KeyStoreContext& ctx, const KeyRecord& record = {});
// Strict base64 of exactly 32 bytes; the X25519 public key of it in the same form.
base::Result<std::string> public_key_from_private(std::string_view private_key);
base::Result<std::optional<std::string>> stored_public_key(const KeyStoreContext& ctx);

}  // namespace korvane::plugins::vpn
