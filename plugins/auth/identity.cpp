/*
 * Speaks HTTP to the identity server for sign-in: token-endpoint grants (code exchange and
 * refresh), user-info fetches, and the flow executor's GET and POST calls with a cookie jar
 * carried by hand. Each operation gets an HttpClient whose options decide the time limit and
 * redirect policy. Token and user-info clients let the engine follow redirects under a check,
 * while flow clients follow none, so resolve_flow_url and chase_code walk each hop through
 * get_with_cookies. Those hops plant Set-Cookie values only from the origin parsed once in the
 * constructor. exchange_code keeps a strict order: token grant, then profile, then the cancel
 * check, and only then the store.
 */
#include "plugins/auth/identity.h"

#include <fmt/format.h>

#include "base/json_request.h"
#include "base/utf8.h"
#include "net/redirect.h"
#include "plugins/auth/pkce.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::auth {

namespace {

using base::json::Json;

// Identity replies are small; anything bigger is no reply of ours.
constexpr std::size_t kReplyLimit = 1024 * 1024;
// Error excerpts carry at most this much of a reply body.
constexpr std::size_t kExcerpt = 200;

// Inclusive bounds: 204 counts as success, 300 does not.
bool is_success(int status) { return status >= 200 && status <= 299; }
// Any 3xx, 304 included, counts as a redirect, even without a Location header; callers then carry
// an empty target through value_or("").
bool is_redirect(int status) { return status >= 300 && status <= 399; }

// Only an Error piece gives nullopt; any other piece is copied byte for byte into a string, with
// no text validation.
asio::awaitable<std::optional<std::string>> read_text(net::Response& r, std::size_t limit) {
  auto piece = co_await r.read_all(limit);
  if (piece.kind == net::Piece::Kind::Error) co_return std::nullopt;
  co_return std::string(piece.data.begin(), piece.data.end());
}

// The first bytes of a refusal's body, cut on a character boundary; unreadable counts as empty.
asio::awaitable<std::string> excerpt(net::Response& r) {
  // A little more than the excerpt, so the cut can see where the last character ends.
  auto text = co_await read_text(r, kExcerpt + 4);
  // value_or("") turns an unreadable body into an empty excerpt, so the error message is still
  // built.
  co_return std::string(cut_to_char_boundary(text.value_or(""), kExcerpt));
}

// Scheme, host and port: what a line may show of a URL that is not the identity server's.
std::string origin_text(const base::Url& url) {
  // The port shows only when the parsed URL carries one, and path and query never show, so a
  // refused target cannot leak a code or token in the message.
  return url.port ? fmt::format("{}://{}:{}", url.scheme, url.host, *url.port) : fmt::format("{}://{}", url.scheme, url.host);
}

// An unparsable URL is reported as offline, and its text in the message is limited by
// url_before_query to 200.
AuthResult<base::Url> parse_request_url(const std::string& url) {
  auto parsed = base::parse_url(url);
  if (!parsed.ok()) return AuthError::offline(fmt::format("builder error for url ({})", url_before_query(url, 200)));
  return std::move(*parsed);
}

}  // namespace

// refresh_token stays nullopt when the reply has none or it is not a string; callers then leave
// the stored refresh token untouched.
struct Identity::TokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// Lets executor_get and executor_post hand back a redirect in the same JSON form as a flow
// challenge; `to` may be empty when the reply had no Location.
Json redirect_challenge(std::string to) {
  Json j = Json::object();
  j["type"] = "redirect";
  j["to"] = std::move(to);
  j["component"] = "xak-flow-redirect";
  return j;
}

// The settings are moved in first because the body parses settings_.origin.
Identity::Identity(IdentitySettings settings, std::shared_ptr<net::Client> engine, std::shared_ptr<TokenStore> store,
                   DiagSink diag, const base::Clock& clock)
    : settings_(std::move(settings)),
      engine_(std::move(engine)),
      store_(std::move(store)),
      diag_(diag_or_stderr(std::move(diag))),
      clock_(clock) {
  // When the origin does not parse, origin_url_ stays empty and on_origin is false for every URL,
  // so no cookies are sent or planted and every token-request redirect is refused.
  if (auto u = base::parse_url(settings_.origin); u.ok()) origin_url_ = std::move(*u);
}

// Compares against the origin parsed at construction, never against the raw settings string.
bool Identity::on_origin(const base::Url& url) const { return origin_url_ && net::same_origin(url, *origin_url_); }

void Identity::plant_cookies(CookieJar& jar, const net::Response& reply) const {
  // Only the identity server may plant cookies.
  std::vector<std::string> planted;
  // Each cookie carries the URL of the hop that set it; values from any other origin are dropped.
  for (const auto& c : reply.cookies())
    if (on_origin(c.url)) planted.push_back(c.value);
  merge_set_cookies(jar, planted);
}

// Follows at most 10 hops within the token timeout; the redirect check is added per request by
// token_request.
HttpClient Identity::auth_http_client() const {
  HttpClient c{engine_, {}};
  c.options.limits.total = settings_.token_timeout;
  c.options.redirects.follow = true;
  c.options.redirects.max_hops = 10;
  c.options.ca_file = settings_.ca_file;
  return c;
}

// Redirects stay off so every hop comes back to get_with_cookies, which can plant its cookies and
// decide where to go next.
AuthResult<HttpClient> Identity::build_flow_client() const {
  if (!engine_) return AuthError::network("builder error");
  HttpClient c{engine_, {}};
  c.options.limits.total = settings_.flow_timeout;
  c.options.redirects.follow = false;
  c.options.ca_file = settings_.ca_file;
  return c;
}

// Precondition: the form is non-empty and starts with grant_type, since front() decides the error
// wording; both callers put it first.
asio::awaitable<AuthResult<Identity::TokenReply>> Identity::token_request(FormPairs form) const {
  // The grant that failed decides the wording of its failures.
  const bool code_grant = form.front().second == "authorization_code";
  auto refused = [&](std::string m) {
    return code_grant ? AuthError::login_failed(std::move(m)) : AuthError::token_refresh_failed(std::move(m));
  };
  auto url = parse_request_url(settings_.origin + "/application/o/token/");
  if (!url.ok()) co_return url.error();
  HttpClient client = auth_http_client();
  net::Request req;
  req.method = "POST";
  req.url = *url;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.body = form_encode(form);
  req.options = client.options;
  // The form carries a credential (the code with its verifier, or the refresh token): a redirect
  // is followed only on the identity server's own origin over https; any other hop is refused
  // before anything is sent to it.
  auto refused_hop = std::make_shared<std::optional<std::string>>();
  req.options.redirects.check = [this, refused_hop](const net::Hop& hop) -> base::Status {
    // Plain http is refused even on the identity server's own host.
    if (hop.to.scheme == "https" && on_origin(hop.to)) return {};
    *refused_hop = origin_text(hop.to);
    return base::err("a token request stays on the identity server");
  };
  auto sent = co_await client.engine->send(std::move(req));
  if (!sent.ok()) {
    // A recorded refused hop means the send failed because of the check, so the message names that
    // hop's origin rather than the raw transport error.
    if (*refused_hop)
      co_return AuthError::offline(fmt::format("{}: refused the redirect to {} (token requests stay on the identity "
                                               "server over https)",
                                               http_description(sent.error), **refused_hop));
    co_return auth_error_from_http(sent.error);
  }
  net::Response& r = *sent.response;
  // For example, a code grant answered with 400 gives "Token exchange failed: " followed by at
  // most 200 bytes of the body.
  if (!is_success(r.head().status)) {
    auto body = co_await excerpt(r);
    co_return refused(code_grant ? "Token exchange failed: " + body : "Refresh: " + body);
  }
  auto text = co_await read_text(r, kReplyLimit);
  if (!text) co_return refused(body_description(r.head().url));
  auto parsed = base::json::parse_bounded(*text);
  if (!parsed.ok()) co_return refused(decode_description(r.head().url));
  Json& json = *parsed;
  // find is only called on an object; any other JSON shape falls through to the missing-token
  // error.
  auto access = json.is_object() ? json.find("access_token") : json.end();
  if (!json.is_object() || access == json.end() || !access->is_string())
    co_return refused(code_grant ? "No access_token" : "No token");
  TokenReply reply{access->get<std::string>(), std::nullopt};
  if (auto refresh = json.find("refresh_token"); refresh != json.end() && refresh->is_string())
    reply.refresh_token = refresh->get<std::string>();
  co_return reply;
}

asio::awaitable<AuthResult<AuthStatus>> Identity::exchange_code(std::string code, std::string code_verifier,
                                                                std::function<bool()> cancelled) const {
  FormPairs form;
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("client_id", settings_.client_id);
  form.emplace_back("code", std::move(code));
  form.emplace_back("redirect_uri", std::string(kRedirectUri));
  form.emplace_back("code_verifier", std::move(code_verifier));
  auto reply = co_await token_request(std::move(form));
  // Errors of token_request pass through unchanged, keeping their login-failed or offline kind.
  if (!reply.ok()) co_return reply.error();
  // The profile first: a sign-in that fails here leaves the store as it was.
  auto info = co_await userinfo_request(auth_http_client(), reply->access_token);
  if (!info.ok()) co_return info.error();
  // A cancel that came while the requests were out wins: the user asked for no sign-in.
  if (cancelled && cancelled()) co_return AuthError::sign_in_cancelled();
  if (auto st = store_->save_access_token(reply->access_token); !st.ok()) co_return AuthError::keychain(st.error());
  if (reply->refresh_token) {
    if (auto st = store_->save_refresh_token(*reply->refresh_token); !st.ok()) {
      // Half a sign-in is no sign-in: the new access token goes again.
      store_->token_store_remove("access_token");
      co_return AuthError::keychain(st.error());
    }
  }
  (void)store_->set_logged_out(false);
  (void)store_->save_user_info(*info);
  co_return AuthStatus::authenticated(std::move(reply->access_token), std::move(*info));
}

asio::awaitable<AuthResult<UserInfo>> Identity::userinfo_request(const HttpClient& client,
                                                                 std::string access_token) const {
  // Unlike token_request, no redirect check is added here, and every failure below is reported as
  // a network error.
  auto url = parse_request_url(settings_.origin + "/application/o/userinfo/");
  if (!url.ok()) co_return url.error();
  net::Request req;
  req.url = *url;
  // The token goes only in the Authorization header, never in the URL.
  req.headers.emplace_back("Authorization", "Bearer " + access_token);
  req.options = client.options;
  auto sent = co_await client.engine->send(std::move(req));
  if (!sent.ok()) co_return auth_error_from_http(sent.error);
  net::Response& r = *sent.response;
  if (!is_success(r.head().status))
    co_return AuthError::network(fmt::format("Userinfo: {}", status_text(r.head().status)));
  auto text = co_await read_text(r, kReplyLimit);
  if (!text) co_return AuthError::network(body_description(r.head().url));
  auto json = base::json::parse_bounded(*text);
  if (!json.ok()) co_return AuthError::network(decode_description(r.head().url));
  co_return user_info_from_reply(*json);
}

asio::awaitable<AuthResult<UserInfo>> Identity::fetch_userinfo(const HttpClient& client, std::string access_token) const {
  auto info = co_await userinfo_request(client, std::move(access_token));
  // Only a successful profile is cached; a failure leaves the cached one as it was.
  if (info.ok()) (void)store_->save_user_info(*info);
  co_return info;
}

// Stores as exchange_code does but with no profile request and no cancel check.
asio::awaitable<AuthResult<TokenPair>> Identity::refresh_grant(std::string refresh_token) const {
  FormPairs form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("client_id", settings_.client_id);
  form.emplace_back("refresh_token", std::move(refresh_token));
  auto reply = co_await token_request(std::move(form));
  if (!reply.ok()) co_return reply.error();
  if (auto st = store_->save_access_token(reply->access_token); !st.ok()) co_return AuthError::keychain(st.error());
  // Without a refresh token in the reply, the one already stored stays.
  if (reply->refresh_token)
    if (auto st = store_->save_refresh_token(*reply->refresh_token); !st.ok()) co_return AuthError::keychain(st.error());
  (void)store_->set_logged_out(false);
  co_return TokenPair{std::move(reply->access_token), std::move(reply->refresh_token)};
}

// A bad URL and a failed send both give nullopt; any status that arrives, 5xx included, is
// returned as is.
asio::awaitable<std::optional<int>> Identity::probe_status(const HttpClient& client, std::string url) const {
  auto parsed = parse_request_url(url);
  if (!parsed.ok()) co_return std::nullopt;
  net::Request req;
  req.url = *parsed;
  req.options = client.options;
  auto sent = co_await client.engine->send(std::move(req));
  if (!sent.ok()) co_return std::nullopt;
  co_return sent.response->head().status;
}

asio::awaitable<AuthResult<FlowReply>> Identity::get_with_cookies(const HttpClient& client, CookieJar& jar,
                                                                  std::string url) const {
  auto parsed = parse_request_url(url);
  if (!parsed.ok()) co_return parsed.error();
  net::Request req;
  req.url = *parsed;
  req.headers.emplace_back("Accept", "application/json");
  const bool ours = on_origin(req.url);
  // The jar goes only to the identity server's origin, and only when it holds something.
  if (ours && !jar.empty()) req.headers.emplace_back("Cookie", cookie_header(jar));
  req.options = client.options;
  auto sent = co_await client.engine->send(std::move(req));
  if (!sent.ok()) co_return auth_error_from_http(sent.error);
  net::Response& r = *sent.response;
  // Cookies are planted before the status is examined, so those set on redirects and error replies
  // are kept too.
  plant_cookies(jar, r);
  const int status = r.head().status;
  // The body of a redirect is not read; the reply's own URL is passed along with the Location
  // header.
  if (is_redirect(status)) co_return FlowReply{status, location_header(r.head().header("location"), r.head().url), {}};
  if (is_success(status)) {
    FlowReply reply{status, std::nullopt, std::nullopt};
    if (auto text = co_await read_text(r, kReplyLimit)) {
      // An unreadable or non-JSON success body leaves body empty instead of failing; executor_get
      // reports that as an empty response.
      if (auto json = base::json::parse_bounded(*text); json.ok()) reply.body = std::move(*json);
    }
    co_return reply;
  }
  auto body = co_await excerpt(r);
  co_return AuthError::login_failed(fmt::format("GET {} failed ({}): {}", url, status, body));
}

asio::awaitable<AuthResult<Json>> Identity::executor_get(const HttpClient& client, CookieJar& jar,
                                                         std::string url) const {
  auto reply = co_await get_with_cookies(client, jar, std::move(url));
  if (!reply.ok()) co_return reply.error();
  // A redirect becomes a synthesized challenge instead of being followed.
  if (is_redirect(reply->status)) co_return redirect_challenge(reply->location.value_or(""));
  if (!reply->body) co_return AuthError::login_failed("Empty response from flow executor");
  co_return std::move(*reply->body);
}

asio::awaitable<AuthResult<Json>> Identity::executor_post(const HttpClient& client, CookieJar& jar, std::string url,
                                                          Json answer) const {
  auto parsed = parse_request_url(url);
  if (!parsed.ok()) co_return parsed.error();
  net::Request req;
  req.method = "POST";
  req.url = *parsed;
  req.headers.emplace_back("Accept", "application/json");
  req.headers.emplace_back("Content-Type", "application/json");
  // Cookies and the CSRF header, taken from the jar, go only to the identity server's origin.
  if (on_origin(req.url)) {
    if (!jar.empty()) req.headers.emplace_back("Cookie", cookie_header(jar));
    if (auto csrf = csrf_cookie(jar)) req.headers.emplace_back("X-authentik-CSRF", *csrf);
  }
  req.body = base::json::dump(answer);
  req.options = client.options;
  auto sent = co_await client.engine->send(std::move(req));
  if (!sent.ok()) co_return auth_error_from_http(sent.error);
  net::Response& r = *sent.response;
  plant_cookies(jar, r);
  const int status = r.head().status;
  if (is_redirect(status)) {
    std::string to = location_header(r.head().header("location"), r.head().url).value_or("");
    // The diagnostics show the target cut before its query at 80 characters, and only cookie
    // names, never their values.
    diag_(fmt::format("[auth] POST {} -> {}", status, url_before_query(to, 80)));
    diag_(fmt::format("[auth] cookies after POST: {}", cookie_names(jar)));
    co_return redirect_challenge(std::move(to));
  }
  if (is_success(status)) {
    auto text = co_await read_text(r, kReplyLimit);
    // A body that cannot be read and one that is not JSON both end in the same "Empty response
    // from flow" error.
    auto json = text ? base::json::parse_bounded(*text) : base::Result<Json>(base::err("no body"));
    if (!json.ok()) co_return AuthError::login_failed("Empty response from flow");
    co_return std::move(*json);
  }
  auto body = co_await excerpt(r);
  co_return AuthError::login_failed(fmt::format("POST {} failed ({}): {}", url, status, body));
}

// The state check applies only when the location parses with the korvanehub scheme; a code on any
// other URL goes straight to extract_code.
AuthResult<std::string> code_for_attempt(std::string_view location, std::string_view state) {
  if (auto parsed = base::parse_url(location); parsed.ok() && parsed->scheme == "korvanehub") {
    std::optional<std::string> carried;
    if (parsed->query)
      for (auto& [name, value] : form_decode(*parsed->query))
        if (name == "state") carried = std::move(value);
    // A callback without a state gives nullopt, which never equals `state`, so it is refused too;
    // with several state parameters the last one decides.
    if (carried != state) return AuthError::login_failed("Callback state does not match");
  }
  return extract_code(location);
}

asio::awaitable<AuthResult<FlowStart>> Identity::resolve_flow_url(const HttpClient& client, CookieJar& jar,
                                                                  std::string authorize_url, std::string state) const {
  std::string current = std::move(authorize_url);
  // At most five requests. For example, authorize answers 302 to a /if/flow/ URL: that target
  // becomes the executor URL without being requested.
  for (int made = 0; made < 5; ++made) {
    auto reply = co_await get_with_cookies(client, jar, current);
    if (!reply.ok()) co_return reply.error();
    if (!is_redirect(reply->status)) {
      // A non-redirect answer counts as the flow page only when the URL requested contains
      // /if/flow/; any other status is an error.
      if (current.find("/if/flow/") != std::string::npos) {
        auto exec = flow_slug_from_url(current, settings_.origin);
        if (!exec.ok()) co_return exec.error();
        co_return FlowStart{FlowStart::Kind::ExecutorUrl, std::move(*exec)};
      }
      co_return AuthError::login_failed(fmt::format("Unexpected response: {}", reply->status));
    }
    std::string location = reply->location.value_or("");
    // Checked before the flow-path test, so a location carrying a code wins even if it contains
    // /if/flow/.
    if (has_code(location)) {
      auto code = code_for_attempt(location, state);
      if (!code.ok()) co_return code.error();
      co_return FlowStart{FlowStart::Kind::Code, std::move(*code)};
    }
    if (location.find("/if/flow/") != std::string::npos) {
      auto exec = flow_slug_from_url(location, settings_.origin);
      if (!exec.ok()) co_return exec.error();
      co_return FlowStart{FlowStart::Kind::ExecutorUrl, std::move(*exec)};
    }
    current = std::move(location);
  }
  co_return AuthError::login_failed("Could not resolve flow URL");
}

// Walks up to ten redirects, recording each step's status and cut target on diag_, until a
// Location carries a code.
asio::awaitable<AuthResult<std::string>> Identity::chase_code(const HttpClient& client, CookieJar& jar,
                                                              std::string start_url, std::string state) const {
  static constexpr std::string_view kScheme = "korvanehub://";
  std::string current = std::move(start_url);
  for (int step = 0; step < 10; ++step) {
    // The start URL may itself be the app's callback with a code, which is then taken without any
    // request.
    if (current.rfind(kScheme, 0) == 0 && has_code(current)) co_return code_for_attempt(current, state);
    auto reply = co_await get_with_cookies(client, jar, current);
    if (!reply.ok()) co_return reply.error();
    diag_(fmt::format("[auth] code-chase step {}: status={}", step, reply->status));
    if (!is_redirect(reply->status))
      co_return AuthError::login_failed(
          fmt::format("Expected redirect with code, got {} at step {}", reply->status, step));
    std::string location = reply->location.value_or("");
    diag_(fmt::format("[auth] code-chase -> {}", url_before_query(location, 100)));
    if (has_code(location)) co_return code_for_attempt(location, state);
    // A callback without a code is never requested, because the engine cannot fetch the app's own
    // scheme.
    if (location.rfind(kScheme, 0) == 0) co_return AuthError::login_failed("Callback without code");
    current = std::move(location);
  }
  co_return AuthError::login_failed("Too many redirects");
}

}  // namespace korvane::plugins::auth
