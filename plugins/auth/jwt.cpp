/*
 * Reads the `exp` claim from a token's payload segment and compares it with the clock plus a
 * leeway. Any malformed, missing or negative input gives false rather than an error, so callers
 * treat "unreadable" the same as "expired".
 */
#include "plugins/auth/jwt.h"

#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_request.h"

namespace korvane::plugins::auth {

bool jwt_expires_after(std::string_view token, std::uint64_t leeway_seconds, std::chrono::system_clock::time_point now) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  auto payload = token.substr(dot + 1);
  // With no second dot, find gives npos and substr keeps the whole rest, so a token with only two
  // segments is read the same way.
  payload = payload.substr(0, payload.find('.'));
  if (payload.find('=') != std::string_view::npos) return false;
  auto decoded = base::base64url_decode(payload);
  if (!decoded.ok()) return false;
  auto parsed = base::json::parse_bounded(*decoded);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const auto& json = *parsed;
  auto exp = json.find("exp");
  if (exp == json.end() || !exp->is_number_integer()) return false;
  // Negative integers are refused here, because reading one as unsigned below would turn it into a
  // huge expiry.
  if (exp->is_number_unsigned() == false && exp->get<std::int64_t>() < 0) return false;
  const std::uint64_t expires = exp->get<std::uint64_t>();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) return false;
  const auto current = static_cast<std::uint64_t>(since_epoch);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: with a leeway of the uint64 maximum, limit is the maximum, no
  // `exp` can exceed it, and the answer is false.
  const std::uint64_t limit = current > max - leeway_seconds ? max : current + leeway_seconds;
  return limit < expires;
}

}  // namespace korvane::plugins::auth
