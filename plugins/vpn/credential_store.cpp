#include "plugins/vpn/credential_store.h"

#include <libsecret/secret.h>

#include <string>

#include <fmt/format.h>

namespace korvane::plugins::vpn {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"tech.korvane.hub.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  base::Status open() override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) return base::err(take_error(error));
    g_object_unref(service);
    return {};
  }

  base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error) return base::err(take_error(error));
    if (!secret) return std::optional<std::string>{};
    std::string text(secret);
    secret_password_free(secret);  // wipes the copy libsecret handed out
    return std::optional<std::string>{std::move(text)};
  }

  base::Status write(std::string_view service, std::string_view user, std::string_view secret) override {
    const std::string s(service), u(user), text(secret);
    const std::string label = fmt::format("{} ({})", u, s);
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                             &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error) return base::err(take_error(error));
    if (!ok) return base::err("the secret was not stored");
    return {};
  }

  base::Result<bool> erase(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error) return base::err(take_error(error));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_credential_store() {
  return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace korvane::plugins::vpn
