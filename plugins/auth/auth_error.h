#pragma once
// The sign-in plugin's one error, its display text (the failure string of every sign-in
// command), the mapping of HTTP engine failures and the results that carry it.
#include <string>
#include <utility>
#include <variant>

#include "net/client.h"
#include "net/status.h"

namespace korvane::plugins::auth {

struct AuthError {
  // In declaration order; the numbers are fixed.
  enum class Kind {
    LoginFailed,
    MfaFailed,
    TokenRefreshFailed,
    NotAuthenticated,
    Network,
    Offline,
    Keychain,
    FlowTimeout,
    SignInCancelled,
  };
  Kind kind = Kind::LoginFailed;
  std::string message;

  static AuthError login_failed(std::string m) { return {Kind::LoginFailed, std::move(m)}; }
  static AuthError mfa_failed(std::string m) { return {Kind::MfaFailed, std::move(m)}; }
  static AuthError token_refresh_failed(std::string m) { return {Kind::TokenRefreshFailed, std::move(m)}; }
  static AuthError not_authenticated() { return {Kind::NotAuthenticated, {}}; }
  static AuthError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static AuthError offline(std::string m) { return {Kind::Offline, std::move(m)}; }
  static AuthError keychain(std::string m) { return {Kind::Keychain, std::move(m)}; }
  static AuthError flow_timeout() { return {Kind::FlowTimeout, {}}; }
  static AuthError sign_in_cancelled() { return {Kind::SignInCancelled, {}}; }

  // "Login failed: {}", "Not authenticated", …
  std::string display() const;
  bool operator==(const AuthError&) const = default;
};

// A value or an AuthError.
template <typename T>
class [[nodiscard]] AuthResult {
 public:
  // A failure with no text (what the run time hands over when a task threw).
  AuthResult() : v_(std::in_place_index<1>, AuthError{}) {}
  AuthResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  AuthResult(AuthError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const AuthError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, AuthError> v_;
};

// What the HTTP engine's failure is called: the kind text, then " for url ({url})" with the
// URL of the hop (without its query, which the lines must not show).
std::string http_description(const net::Error& error);
// A reply body that does not decode as JSON (or does not arrive whole).
std::string decode_description(const base::Url& url);
std::string body_description(const base::Url& url);

// A failure of sending: Offline, except a body that does not decode (Network).
AuthError auth_error_from_http(const net::Error& error);

using net::status_text;

}  // namespace korvane::plugins::auth
