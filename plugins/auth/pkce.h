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

}  // namespace korvane::plugins::auth
