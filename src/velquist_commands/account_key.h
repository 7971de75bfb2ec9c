#pragma once
// The account an annotation command works for: the issuer and subject of the signed-in user's
// access token, as the compact JSON text ["iss","sub"]. The token is the one this program
// stored after sign-in, so its signature and expiry are not examined (the hub checks tokens).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::hub::labels {

// The two reads of the sign-in token store the commands need. The sign-in side manages one (by
// type) in the application; without one nobody is signed in.
struct SignInTokens {
  std::function<bool()> is_logged_out;
  std::function<std::optional<std::string>()> get_access_token;
};

inline constexpr std::string_view kSignInToAnnotate = "Sign in to annotate recordings";
inline constexpr std::string_view kInvalidSession = "Invalid session";
inline constexpr std::string_view kMissingIdentity = "Missing account identity";
inline constexpr std::string_view kMissingIssuer = "Missing account issuer";

// The key of a token's payload claims: "Invalid session", "Missing account identity" or
// "Missing account issuer" when it has none.
base::Result<std::string> account_key_of_token(std::string_view token);

// Logged out or no token: "Sign in to annotate recordings"; else the token's key.
base::Result<std::string> labels_account_key(const SignInTokens* tokens);

}  // namespace korvane::hub::labels
