/*
 * Implements CredentialStore over the desktop Secret Service through libsecret. Each operation
 * copies its arguments into a shared Outcome and runs one blocking libsecret call inside
 * platform::run_secret_call with the cancellable it supplies. It then turns the run's status and
 * the Outcome into a Status or Result. The Outcome is shared with the call so the call can keep
 * using it. Any secret it holds is wiped when the last owner releases it.
 */
#include "plugins/vpn/credential_store.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <string>

#include <fmt/format.h>

#include "platform/secret_call.h"

namespace korvane::plugins::vpn {

namespace {

const SecretSchema* schema() {
  // The static schema is built once. Items are matched by two string attributes, service and user,
  // and the attribute list ends with a null name.
  static const SecretSchema s = {"tech.korvane.hub.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The GError is consumed and freed, and its message is returned, or "unknown error" when there is
// none.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// What one call found, kept by the call itself (see run_secret_call).
struct Outcome {
  std::string service, user, secret;
  bool found = false;
  bool done = false;
  std::string error;
  ~Outcome() {
    // The secret's bytes are overwritten before the string releases them.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  }
};

// service and user are copied into owned strings, because the views may not outlive the call that
// reads them.
std::shared_ptr<Outcome> outcome(std::string_view service, std::string_view user) {
  auto out = std::make_shared<Outcome>();
  out->service = std::string(service);
  out->user = std::string(user);
  return out;
}

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  base::Status open() override {
    auto out = outcome({}, {});
    auto st = platform::run_secret_call([out](GCancellable* cancellable) {
      GError* error = nullptr;
      // Connecting to the service is the whole check. On success the reference is dropped at once.
      SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
      if (!service) out->error = take_error(error);
      else g_object_unref(service);
    });
    // A failed run takes precedence over anything the call recorded.
    if (!st.ok()) return st;
    if (!out->error.empty()) return base::err(out->error);
    return {};
  }

  base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    auto out = outcome(service, user);
    auto st = platform::run_secret_call([out](GCancellable* cancellable) {
      GError* error = nullptr;
      gchar* secret = secret_password_lookup_sync(schema(), cancellable, &error, "service", out->service.c_str(), "user",
                                                  out->user.c_str(), nullptr);
      // An error wins. A null secret without an error means nothing matched, and read answers an
      // empty optional for it.
      if (error) {
        out->error = take_error(error);
      } else if (secret) {
        out->secret = secret;
        out->found = true;
        secret_password_free(secret);  // wipes the copy libsecret handed out
      }
    });
    if (!st.ok()) return std::move(st).take_error();
    if (!out->error.empty()) return base::err(out->error);
    if (!out->found) return std::optional<std::string>{};
    return std::optional<std::string>{out->secret};
  }

  base::Status write(std::string_view service, std::string_view user, std::string_view secret) override {
    auto out = outcome(service, user);
    // The secret is copied into the Outcome, so it is wiped along with it.
    out->secret = std::string(secret);
    auto st = platform::run_secret_call([out](GCancellable* cancellable) {
      // The item label reads as user (service).
      const std::string label = fmt::format("{} ({})", out->user, out->service);
      GError* error = nullptr;
      out->done = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), out->secret.c_str(),
                                             cancellable, &error, "service", out->service.c_str(), "user",
                                             out->user.c_str(), nullptr) != FALSE;
      if (error) out->error = take_error(error);
    });
    if (!st.ok()) return st;
    if (!out->error.empty()) return base::err(out->error);
    // A false return without any GError is still reported as a failure.
    if (!out->done) return base::err("the secret was not stored");
    return {};
  }

  base::Result<bool> erase(std::string_view service, std::string_view user) override {
    auto out = outcome(service, user);
    auto st = platform::run_secret_call([out](GCancellable* cancellable) {
      GError* error = nullptr;
      out->done = secret_password_clear_sync(schema(), cancellable, &error, "service", out->service.c_str(), "user",
                                             out->user.c_str(), nullptr) != FALSE;
      if (error) out->error = take_error(error);
    });
    if (!st.ok()) return std::move(st).take_error();
    if (!out->error.empty()) return base::err(out->error);
    // True when libsecret removed at least one matching item, and false when nothing matched.
    return out->done;
  }
};

}  // namespace

// Each call returns a new store, and it does not connect until open or another operation is
// called.
std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace korvane::plugins::vpn
