/*
 * Turns AuthError values and HTTP engine failures into the text users see. Each kind gets a fixed
 * prefix, and an engine failure names its kind and the hop's URL with its credentials, query and
 * fragment removed. auth_error_from_http only picks Offline or Network; both take their message
 * from http_description.
 */
#include "plugins/auth/auth_error.h"

#include <fmt/format.h>

namespace korvane::plugins::auth {

namespace {

// Works on a copy and clears user name, password, query and fragment before serialising, so no
// credential or query parameter reaches the text.
std::string url_text(const base::Url& url) {
  base::Url shown = url;
  shown.username.clear();
  shown.password.clear();
  shown.query.reset();
  shown.fragment.reset();
  return shown.href();
}

}  // namespace

std::string AuthError::display() const {
  switch (kind) {
    case Kind::LoginFailed: return fmt::format("Login failed: {}", message);
    case Kind::MfaFailed: return fmt::format("MFA failed: {}", message);
    case Kind::TokenRefreshFailed: return fmt::format("Token refresh failed: {}", message);
    case Kind::NotAuthenticated: return "Not authenticated";
    case Kind::Network: return fmt::format("Network error: {}", message);
    case Kind::Offline: return fmt::format("Offline: {}", message);
    case Kind::Keychain: return fmt::format("Keychain error: {}", message);
    case Kind::FlowTimeout: return "Flow timeout";
    case Kind::SignInCancelled: return "Sign-in cancelled";
  }
  // Reached only when kind holds a value outside the enumerators; it falls back to the LoginFailed
  // prefix without the message.
  return "Login failed: ";
}

std::string http_description(const net::Error& error) {
  std::string_view kind;
  switch (error.kind) {
    case net::ErrorKind::Invalid: kind = "builder error"; break;
    case net::ErrorKind::Redirect: kind = "error following redirect"; break;
    case net::ErrorKind::Body:
    // TooLarge shares the body wording, and Timeout and Cancelled share the sending wording, so
    // the text does not tell these kinds apart.
    case net::ErrorKind::TooLarge: kind = "request or response body error"; break;
    case net::ErrorKind::Decode: kind = "error decoding response body"; break;
    case net::ErrorKind::Transport:
    case net::ErrorKind::Timeout:
    case net::ErrorKind::Cancelled: kind = "error sending request"; break;
  }
  // A URL with neither a host nor a scheme counts as absent, and only the kind text is returned.
  if (!error.url.has_host() && error.url.scheme.empty()) return std::string(kind);
  return fmt::format("{} for url ({})", kind, url_text(error.url));
}

std::string decode_description(const base::Url& url) {
  return fmt::format("error decoding response body for url ({})", url_text(url));
}

std::string body_description(const base::Url& url) {
  return fmt::format("request or response body error for url ({})", url_text(url));
}

AuthError auth_error_from_http(const net::Error& error) {
  // Only a body that does not decode becomes Network; every other kind, Body and TooLarge
  // included, becomes Offline.
  if (error.kind == net::ErrorKind::Decode) return AuthError::network(http_description(error));
  return AuthError::offline(http_description(error));
}

}  // namespace korvane::plugins::auth
