#pragma once
// Per-user data protection: AES-256-GCM under a 32-byte key of the user's, kept in the Secret
// Service, or without one in a 0600 key file under the local data folder. Protected data starts
// with a marker byte (0xFF) that UTF-8 text never starts with, so a plain file of an earlier
// version is told apart.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::platform {

using ProtectionKey = std::array<std::uint8_t, 32>;

// Where a key lives. Each store has its own tag, written into the data it protects.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual std::uint8_t tag() const = 0;
  virtual std::string name() const = 0;
  // The stored key; nothing when none is stored yet; an error when the store cannot be reached.
  virtual base::Result<std::optional<ProtectionKey>> load() = 0;
  // Stores a new key unless one exists already, and answers the key that is stored.
  virtual base::Result<ProtectionKey> create(const ProtectionKey& fresh) = 0;
  // True when the store is there but left a call unanswered: no other store takes its place.
  virtual bool unanswered() const { return false; }
};

// The login keyring through libsecret (tag 1); every call bounded by the secret call limit.
std::shared_ptr<KeyStore> make_secret_service_key_store();
// A 0600 file of 32 bytes in a 0700 folder (tag 2).
std::shared_ptr<KeyStore> make_file_key_store(std::filesystem::path file);

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  virtual base::Result<std::string> protect(std::string_view plain) = 0;
  virtual base::Result<std::string> unprotect(std::string_view data) = 0;
  // The store that protect() uses (for diagnostics); empty before the first use.
  virtual std::string active_store() const = 0;
};

// True when `data` carries the protection marker.
bool is_protected(std::string_view data);

// Protects with the first store that works (its key made on first use; a store that does not
// answer stops the search with its error), reads with the store
// named in the data. Keys are kept in memory once read.
std::shared_ptr<DataProtection> make_data_protection(std::vector<std::shared_ptr<KeyStore>> stores);

// The Secret Service first, then the key file.
std::shared_ptr<DataProtection> make_user_data_protection(const std::filesystem::path& key_file);

}  // namespace korvane::platform
