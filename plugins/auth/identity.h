#pragma once
// The plugin's whole HTTP layer towards the identity server, on the one HTTP engine: the token
// endpoint (code exchange, refresh grant), user info, and the flow executor's requests with a
// cookie jar carried by hand, plus the two redirect walkers that never let the engine follow a
// redirect by itself.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/url.h"
#include "net/client.h"
#include "plugins/auth/auth_error.h"
#include "plugins/auth/diag.h"
#include "plugins/auth/flow_text.h"
#include "plugins/auth/records.h"
#include "plugins/auth/text.h"
#include "plugins/auth/token_store.h"

namespace korvane::plugins::auth {

namespace asio = boost::asio;

struct IdentitySettings {
  // Scheme and host (and port) of the identity server, no trailing slash.
  std::string origin;
  // The application's public OAuth client id.
  std::string client_id;
  // Trust anchors instead of the system's (tests).
  std::optional<std::filesystem::path> ca_file;
  // Whole-request limits: token and user-info requests, flow requests.
  std::chrono::milliseconds token_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds flow_timeout{std::chrono::seconds(30)};
};

// The client of one operation: the engine, and how that operation's requests go.
struct HttpClient {
  std::shared_ptr<net::Client> engine;
  net::Options options;
};

// What a cookie-carrying GET answered.
struct FlowReply {
  int status = 0;
  std::optional<std::string> location;
  std::optional<base::json::Json> body;
};

// Either the executor URL of the flow to run or, when the server already knows the user, the
// authorization code.
struct FlowStart {
  enum class Kind { ExecutorUrl, Code };
  Kind kind = Kind::ExecutorUrl;
  std::string value;
};

struct TokenPair {
  std::string access_token;
  std::optional<std::string> refresh_token;
};

// Everything the sign-in operations share: settings, engine, store, lines and clock.
class Identity {
 public:
  Identity(IdentitySettings settings, std::shared_ptr<net::Client> engine, std::shared_ptr<TokenStore> store,
           DiagSink diag, const base::Clock& clock);

  const IdentitySettings& settings() const { return settings_; }
  TokenStore& store() const { return *store_; }
  const DiagSink& diag() const { return diag_; }
  const base::Clock& clock() const { return clock_; }
  // The request is on the identity server's origin (only those carry the jar and CSRF header).
  bool on_origin(const base::Url& url) const;

  // Token and user-info requests: the token limit, redirects followed (a token request only on
  // the identity server's origin over https; user info leaves its bearer token behind elsewhere).
  HttpClient auth_http_client() const;
  // Flow requests: the flow limit, redirects never followed.
  AuthResult<HttpClient> build_flow_client() const;

  // The authorization-code grant, then the profile with the new token. Tokens are stored only
  // once both succeeded, so a failure never leaves a signed-in store behind. `cancelled` is asked
  // last, right before the store: when it answers true nothing is stored (SignInCancelled).
  asio::awaitable<AuthResult<AuthStatus>> exchange_code(std::string code, std::string code_verifier,
                                                        std::function<bool()> cancelled = {}) const;
  // GET user info with the bearer token; caches the profile.
  asio::awaitable<AuthResult<UserInfo>> fetch_userinfo(const HttpClient& client, std::string access_token) const;
  // The refresh-token grant; stores what it receives and clears the logged-out flag.
  asio::awaitable<AuthResult<TokenPair>> refresh_grant(std::string refresh_token) const;

  // A plain GET without cookies or extra headers: the status, or none when no reply came.
  asio::awaitable<std::optional<int>> probe_status(const HttpClient& client, std::string url) const;

  asio::awaitable<AuthResult<FlowReply>> get_with_cookies(const HttpClient& client, CookieJar& jar,
                                                          std::string url) const;
  asio::awaitable<AuthResult<base::json::Json>> executor_get(const HttpClient& client, CookieJar& jar,
                                                             std::string url) const;
  asio::awaitable<AuthResult<base::json::Json>> executor_post(const HttpClient& client, CookieJar& jar,
                                                              std::string url, base::json::Json answer) const;
  // `state` is the attempt's own: a code that reaches the app's callback with another state is
  // refused ("Callback state does not match").
  asio::awaitable<AuthResult<FlowStart>> resolve_flow_url(const HttpClient& client, CookieJar& jar,
                                                          std::string authorize_url, std::string state) const;
  asio::awaitable<AuthResult<std::string>> chase_code(const HttpClient& client, CookieJar& jar,
                                                      std::string start_url, std::string state) const;

 private:
  struct TokenReply;
  // Every hop's Set-Cookie of the identity server's origin into the jar.
  void plant_cookies(CookieJar& jar, const net::Response& reply) const;
  asio::awaitable<AuthResult<TokenReply>> token_request(FormPairs form) const;
  asio::awaitable<AuthResult<UserInfo>> userinfo_request(const HttpClient& client, std::string access_token) const;

  IdentitySettings settings_;
  std::optional<base::Url> origin_url_;
  std::shared_ptr<net::Client> engine_;
  std::shared_ptr<TokenStore> store_;
  DiagSink diag_;
  const base::Clock& clock_;
};

// The code of a redirect target; at the app's callback only with the attempt's `state`.
AuthResult<std::string> code_for_attempt(std::string_view location, std::string_view state);

// The synthesized challenge of a redirect answer.
base::json::Json redirect_challenge(std::string to);

}  // namespace korvane::plugins::auth
