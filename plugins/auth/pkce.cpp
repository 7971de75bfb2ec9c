/*
 * Builds the PKCE pieces of one sign-in. new_pkce_request draws a random verifier and state,
 * derives the S256 challenge from the verifier, and puts both into the authorize URL. The social
 * sign-in functions then wrap that finished authorize URL as the `next` parameter of an
 * identity-server page, either a provider flow or the source login page.
 */
#include "plugins/auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include <fmt/format.h>

#include "base/base64.h"
#include "plugins/auth/text.h"

namespace korvane::plugins::auth {

namespace {

// Returns the unpadded base64url text of `bytes` random bytes: 32 bytes give 43 characters and 16
// give 22.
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
  // The digest is always 32 bytes, so every challenge is 43 characters, whatever the verifier's
  // length.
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
  // The verifier and state must be filled in before this call, since the URL embeds the state and
  // the verifier's challenge.
  r.authorize_url = authorize_url(origin, client_id, r.state, r.code_verifier);
  return r;
}

std::string social_provider_slug(std::string_view slug) { return fmt::format("hub-provider-{}", slug); }

std::string social_flow_login_url(std::string_view origin, std::string_view slug, std::string_view authorize_url) {
  std::string_view rest = authorize_url;
  if (auto scheme_end = authorize_url.find("://"); scheme_end != std::string_view::npos)
    if (auto slash = authorize_url.find('/', scheme_end + 3); slash != std::string_view::npos)
      rest = authorize_url.substr(slash);
  return fmt::format("{}/if/flow/{}/?next={}", origin, social_provider_slug(slug), percent_encode_unreserved(rest));
}

std::string social_login_url(std::string_view origin, std::string_view slug, std::string_view authorize_url,
                             bool flow_available) {
  if (flow_available) return social_flow_login_url(origin, slug, authorize_url);
  // Unlike the flow URL, this fallback passes the entire authorize URL, scheme and host included,
  // as `next`.
  return fmt::format("{}/source/oauth/login/{}/?next={}", origin, slug, percent_encode_unreserved(authorize_url));
}

}  // namespace korvane::plugins::auth
