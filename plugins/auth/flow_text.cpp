/*
 * Handles the text of a sign-in exchange: Set-Cookie values into a jar and back into a Cookie
 * header, Location values resolved against the answering URL, codes and flow slugs taken from
 * URLs, and the app's callback URL split into code and state. A header value with a control or
 * non-ASCII byte is ignored whole.
 */
#include "plugins/auth/flow_text.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "plugins/auth/text.h"

namespace korvane::plugins::auth {

namespace {

// Allows tab and printable ASCII 0x20 to 0x7E; any other byte, CR, LF or UTF-8 included, rejects
// the value.
bool is_visible_header_text(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void merge_set_cookies(CookieJar& jar, const std::vector<std::string>& set_cookie_values) {
  for (const auto& header : set_cookie_values) {
    if (!is_visible_header_text(header)) continue;
    // Only the name=value part before the first ';' is read, so attributes such as Path are
    // ignored; a pair without '=' is skipped.
    std::string_view pair = std::string_view(header).substr(0, header.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(trim(pair.substr(0, eq)));
    std::string_view value = trim(pair.substr(eq + 1));
    // An empty or "" value deletes the cookie, so "sid=; Max-Age=0" removes sid; later values in
    // the list override earlier ones.
    if (value.empty() || value == "\"\"") jar.erase(name);
    else jar[name] = std::string(value);
  }
}

std::string cookie_header(const CookieJar& jar) {
  std::string out;
  for (const auto& [name, value] : jar) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::optional<std::string> csrf_cookie(const CookieJar& jar) {
  // The first name is preferred over csrftoken when both are present.
  if (auto it = jar.find("authentik_csrf"); it != jar.end()) return it->second;
  if (auto it = jar.find("csrftoken"); it != jar.end()) return it->second;
  return std::nullopt;
}

std::string cookie_names(const CookieJar& jar) {
  std::string out;
  for (const auto& [name, value] : jar) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::optional<std::string> location_header(const std::optional<std::string>& value, const base::Url& answered) {
  if (!value || !is_visible_header_text(*value)) return std::nullopt;
  // An empty header stays an empty string, distinct from no header.
  if (value->empty()) return std::string();
  if (base::parse_url(*value).ok()) return *value;
  // An absolute value is returned as it is; a relative one is resolved against the answering URL,
  // and if that fails the raw text is returned.
  auto resolved = base::parse_url(*value, answered);
  if (!resolved.ok()) return *value;
  return resolved->href();
}

// A plain substring test, so it also matches e.g. xcode= or text in a fragment.
bool has_code(std::string_view url) { return url.find("code=") != std::string_view::npos; }

AuthResult<std::string> extract_code(std::string_view url) {
  // A parsable URL yields the first decoded code parameter of its query; the fragment is not
  // searched.
  if (auto parsed = base::parse_url(url); parsed.ok()) {
    if (parsed->query)
      for (auto& [name, value] : form_decode(*parsed->query))
        if (name == "code") return std::move(value);
    return AuthError::login_failed("No code in URL");
  }
  auto q = url.find('?');
  if (q != std::string_view::npos) {
    auto query = url.substr(q + 1);
    // A parameter named exactly `code`, at the start of the query or after a '&'.
    for (std::size_t at = 0; (at = query.find("code=", at)) != std::string_view::npos; ++at) {
      if (at != 0 && query[at - 1] != '&') continue;
      auto rest = query.substr(at + 5);
      return std::string(rest.substr(0, rest.find('&')));
    }
  }
  return AuthError::login_failed("No code in URL");
}

AuthResult<std::string> flow_slug_from_url(std::string_view url, std::string_view origin) {
  static constexpr std::string_view kFlow = "/if/flow/";
  auto at = url.find(kFlow);
  if (at == std::string_view::npos) return AuthError::login_failed(fmt::format("No slug in: {}", url));
  auto rest = url.substr(at + kFlow.size());
  auto slug = rest.substr(0, rest.find_first_of("/?#"));
  if (slug.empty()) return AuthError::login_failed(fmt::format("No slug in: {}", url));
  // The query is taken from the first '?' anywhere in the URL and appended unchanged, so
  // /if/flow/login/?next=x becomes origin/api/v3/flows/executor/login/?next=x.
  auto q = url.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q);
  return fmt::format("{}/api/v3/flows/executor/{}/{}", origin, slug, query);
}

AuthResult<std::pair<std::string, std::string>> parse_callback(std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed.ok()) return AuthError::login_failed(fmt::format("Malformed callback: {}", parsed.error()));
  if (parsed->scheme != "korvanehub")
    return AuthError::login_failed(fmt::format("Unexpected callback scheme: {}", parsed->scheme));
  std::optional<std::string> code, state, error;
  if (parsed->query)
    for (auto& [name, value] : form_decode(*parsed->query)) {
      // A repeated name keeps its last value.
      if (name == "code") code = std::move(value);
      else if (name == "state") state = std::move(value);
      else if (name == "error") error = std::move(value);
    }
  // error is checked before code and state, so it wins even when both are present.
  if (error) {
    if (*error == "access_denied" || *error == "user_cancelled_login") return AuthError::sign_in_cancelled();
    return AuthError::login_failed(fmt::format("Provider error: {}", *error));
  }
  if (!code) return AuthError::login_failed("Callback without code");
  // A missing state reports FlowTimeout rather than a login failure.
  if (!state) return AuthError::flow_timeout();
  return std::pair{std::move(*code), std::move(*state)};
}

}  // namespace korvane::plugins::auth
