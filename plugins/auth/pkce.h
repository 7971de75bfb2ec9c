#pragma once
// One sign-in attempt's PKCE request: the authorize URL with its S256 challenge, the code
// verifier that the code exchange proves it with, and the state.
#include <string>
#include <string_view>

namespace korvane::plugins::auth {

inline constexpr std::string_view kRedirectUri = "korvanehub://callback";

struct PkceRequest {
  std::string authorize_url;
  std::string code_verifier;  // 32 random bytes, base64url without padding
  std::string state;          // 16 random bytes, the same way
};

// base64url (no padding) of the SHA-256 of the verifier.
std::string code_challenge(std::string_view code_verifier);
// The authorize URL for that verifier and state.
std::string authorize_url(std::string_view origin, std::string_view client_id, std::string_view state,
                          std::string_view code_verifier);
PkceRequest new_pkce_request(std::string_view origin, std::string_view client_id);

// Social sign-in pages. `slug` is the external provider's source as the identity server names it.
std::string social_provider_slug(std::string_view slug);
// The flow of the provider's own: origin + "/if/flow/hub-provider-<slug>/?next=" + the encoded path
// and query of the authorize URL (all of it when it has no path).
std::string social_flow_login_url(std::string_view origin, std::string_view slug, std::string_view authorize_url);
// That flow when the server has it, else the source page with the whole authorize URL as `next`.
std::string social_login_url(std::string_view origin, std::string_view slug, std::string_view authorize_url,
                             bool flow_available);
// 200 to 399.
constexpr bool is_success_or_redirect(int status) { return status >= 200 && status <= 399; }

}  // namespace korvane::plugins::auth
