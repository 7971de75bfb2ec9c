#pragma once
// The OS credential store as the key store uses it: one secret text per service and user. Here
// that is the Secret Service through libsecret; tests put a fake in its place.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::plugins::vpn {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Reaches the store; the error is the store's own description.
  virtual base::Status open() = 0;
  // The secret; nothing when there is no such entry.
  virtual base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) = 0;
  virtual base::Status write(std::string_view service, std::string_view user, std::string_view secret) = 0;
  // True when an entry was removed, false when there was none.
  virtual base::Result<bool> erase(std::string_view service, std::string_view user) = 0;
};

// The login keyring of the Secret Service.
std::shared_ptr<CredentialStore> make_secret_service_credential_store();

}  // namespace korvane::plugins::vpn
