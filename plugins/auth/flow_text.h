#pragma once
// The cookie jar of one sign-in attempt and the URL rules of the flow walkers: where a redirect
// points, the authorization code in a URL, the executor URL of a flow page, the app's callback.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/url.h"
#include "plugins/auth/auth_error.h"

namespace korvane::plugins::auth {

// Cookie name → value; no domain, path or expiry.
using CookieJar = std::map<std::string, std::string>;

// Each Set-Cookie value in order: one holding a byte other than a tab or visible ASCII is
// skipped; "name=value" before the first ';', trimmed; an empty or `""` value removes the cookie.
void merge_set_cookies(CookieJar& jar, const std::vector<std::string>& set_cookie_values);
// "a=1; b=2" in the jar's order; empty for an empty jar.
std::string cookie_header(const CookieJar& jar);
// authentik_csrf, else csrftoken.
std::optional<std::string> csrf_cookie(const CookieJar& jar);
// The cookie names only, joined by ", ".
std::string cookie_names(const CookieJar& jar);

// The Location value: none when missing or holding a byte other than a tab or visible ASCII; a
// relative reference is resolved against the URL that answered; anything else as it is.
std::optional<std::string> location_header(const std::optional<std::string>& value, const base::Url& answered);

// A plain substring test for "code=".
bool has_code(std::string_view url);
// The first `code` query parameter (decoded when the text parses as a URL, else the raw text
// between "code=" and the next '&' after the first '?'); none: LoginFailed "No code in URL".
AuthResult<std::string> extract_code(std::string_view url);
// origin + "/api/v3/flows/executor/" + slug + "/" + the query (from its first '?'), the slug
// being what follows the first "/if/flow/" up to '/', '?', '#' or the end. None or empty:
// LoginFailed "No slug in: {url}".
AuthResult<std::string> flow_slug_from_url(std::string_view url, std::string_view origin);

// The app's callback: (code, state), or the error it stands for.
AuthResult<std::pair<std::string, std::string>> parse_callback(std::string_view url);

}  // namespace korvane::plugins::auth
