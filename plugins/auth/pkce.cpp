#include "plugins/auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include <fmt/format.h>

#include "base/base64.h"
#include "plugins/auth/text.h"

namespace korvane::plugins::auth {

namespace {

std::string random_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // Without randomness there is no safe verifier: this ends the operation, not the process.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes for the sign-in request");
  return base::base64url_encode(raw);
}

}  // namespace

std::string code_challenge(std::string_view code_verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest);
  return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string authorize_url(std::string_view origin, std::string_view client_id, std::string_view state,
                          std::string_view code_verifier) {
  return fmt::format(
      "{}/application/o/authorize/?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}"
      "&code_challenge={}&code_challenge_method=S256",
      origin, client_id, percent_encode_unreserved(kRedirectUri),
      percent_encode_unreserved("openid email profile offline_access"), state, code_challenge(code_verifier));
}

PkceRequest new_pkce_request(std::string_view origin, std::string_view client_id) {
  PkceRequest r;
  r.code_verifier = random_text(32);
  r.state = random_text(16);
  r.authorize_url = authorize_url(origin, client_id, r.state, r.code_verifier);
  return r;
}

}  // namespace korvane::plugins::auth
