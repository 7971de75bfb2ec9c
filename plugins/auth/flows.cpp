/*
 * Runs the sign-in flows against the identity server's flow executor and keeps their half-done
 * attempts in slots that one mutex guards. Each entry point makes a fresh PKCE request, walks
 * challenges through Identity's executor calls with a per-attempt cookie jar, and ends by
 * exchanging an authorization code with that request's verifier. A native sign-in stopped at the
 * second factor, or a registration stopped between steps, is parked with its cookies and an
 * attempt number. The submit calls take it out, resume it, and put it back only if no newer
 * attempt took the slot. Browser sign-ins store a verifier and state in PendingSocial until a
 * callback's state matches. Cancels use CancelMarks tickets taken when an operation begins and
 * checked under the same lock that stores records.
 */
#include "plugins/auth/flows.h"

#include <cctype>

#include <fmt/format.h>

#include "base/log.h"
#include "plugins/auth/pkce.h"
#include "plugins/auth/text.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::auth {

namespace {

// Upper bound on challenges handled in one login_native walk, counting re-fetches and answered
// stages alike; once it is reached the loop ends and chase_code is tried with whatever cookies the
// jar holds.
constexpr int kMaxPasses = 10;
// A registration walk examines at most five challenges; a sixth becomes LoginFailed "Registration
// did not finish", so a server that keeps redirecting back into the executor cannot keep a walk
// going.
constexpr int kMaxRegistrationChallenges = 5;
constexpr const char* kCommandsTarget = "korvane_auth::commands";
// Cancel-mark keys: kSocialKind covers browser sign-ins started from the login page,
// kRegistrationKind the registration and its browser end.
constexpr std::string_view kSocialKind = "social";
constexpr std::string_view kRegistrationKind = "registration";

// False for any non-object challenge instead of looking inside it.
bool has_member(const Json& challenge, const char* key) { return challenge.is_object() && challenge.contains(key); }

// Empty when the challenge is not an object or the token is missing or not a string; the consent
// stage posts the result back unchanged.
std::string token_text(const Json& challenge) {
  if (!challenge.is_object()) return {};
  auto it = challenge.find("token");
  return it != challenge.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The identity server's slug form.
bool slug_form(const std::string& slug) {
  // Accepts 1 to 128 bytes, each an ASCII letter, digit, '-' or '_': "my-source_2" passes, while
  // "a b" and a 129-byte slug fail. Reading bytes as unsigned char keeps std::isalnum defined
  // above 127.
  if (slug.empty() || slug.size() > 128) return false;
  for (unsigned char c : slug)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

bool parked_expired(Instant started, Instant now, std::chrono::seconds life) {
  // A clock that has not moved past the start, or has gone back, never expires a record.
  if (now <= started) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - started) > life;
}

AuthResult<std::string> take_pending_social(PendingSocial& pending, const std::string& state, Instant now,
                                            bool* registration) {
  if (pending.empty()) return AuthError::flow_timeout();
  auto outlived = [&](const std::optional<PendingSocialLogin>& r) {
    // Compared at full clock precision, not in whole seconds: with a 300 s lifetime, 300.5 s
    // already expires a social record, where parked_expired would still keep a parked flow.
    return r && now > r->started && now - r->started > r->lifetime;
  };
  // Outlived records are dropped before matching, so a callback whose state matches one of them
  // still gets FlowTimeout.
  if (outlived(pending.social)) pending.social.reset();
  if (outlived(pending.registration)) pending.registration.reset();
  // The social slot is checked first; if both slots held the same state, the social one is
  // consumed.
  for (auto* slot : {&pending.social, &pending.registration})
    if (*slot && (*slot)->state == state) {
      // The verifier is moved out before the slot is reset, so a record serves one callback; a
      // replay with the same state finds nothing and times out.
      std::string verifier = std::move((*slot)->code_verifier);
      slot->reset();
      if (registration) *registration = slot == &pending.registration;
      return verifier;
    }
  return AuthError::flow_timeout();
}

AuthResult<std::pair<std::string, std::string>> complete_social_callback(std::string_view url,
                                                                         PendingSocial& pending, Instant now,
                                                                         bool* registration) {
  auto parsed = parse_callback(url);
  if (!parsed.ok()) return parsed.error();
  // Only a callback that parses reaches the slots; a provider error, a missing state or a
  // malformed URL leaves every record in place.
  auto verifier = take_pending_social(pending, parsed->second, now, registration);
  if (!verifier.ok()) return verifier.error();
  return std::pair{std::move(parsed->first), std::move(*verifier)};
}

Flows::Flows(const Identity& identity, std::shared_ptr<platform::Opener> opener)
    : identity_(identity), opener_(std::move(opener)) {}

// Uses a fresh PKCE request and an empty jar per attempt. The jar gathers cookies across the
// resolve, the executor calls and chase_code, and it moves into the parked record when the second
// factor is asked for.
asio::awaitable<AuthResult<AuthStatus>> Flows::login_native(std::string username, std::string password) {
  const auto& diag = identity_.diag();
  auto client = identity_.build_flow_client();
  if (!client.ok()) co_return client.error();
  CookieJar jar;
  const auto& settings = identity_.settings();
  PkceRequest pkce = new_pkce_request(settings.origin, settings.client_id);

  // Yields either the authorization code itself (Kind::Code) or an executor URL to walk; with a
  // code, the stage loop is skipped and the code goes straight to the exchange.
  auto start = co_await identity_.resolve_flow_url(*client, jar, pkce.authorize_url, pkce.state);
  if (!start.ok()) co_return start.error();
  std::optional<std::string> code;
  if (start->kind == FlowStart::Kind::Code) code = std::move(start->value);

  if (!code) {
    // Every answer below is posted to this first executor URL, even after a redirect challenge
    // made the loop re-fetch from another one.
    const std::string exec = std::move(start->value);
    diag(fmt::format("[auth] executor: {}", url_before_query(exec, 80)));
    diag(fmt::format("[auth] cookies after resolve: {}", cookie_names(jar)));
    auto first = co_await identity_.executor_get(*client, jar, exec);
    if (!first.ok()) co_return first.error();
    diag(fmt::format("[auth] first stage: {}", challenge_component(*first)));
    Json current = std::move(*first);
    // Each pass handles one challenge. The loop stops at a code, at kMaxPasses or at a break, and
    // any exit without a code falls through to chase_code.
    for (int pass = 0; pass < kMaxPasses && !code; ++pass) {
      if (is_redirect_challenge(current)) {
        auto to = challenge_to(current);
        // A redirect target holding "code=" ends the walk; code_for_attempt receives the attempt's
        // state along with the target.
        if (to && has_code(*to)) {
          auto taken = code_for_attempt(*to, pkce.state);
          if (!taken.ok()) co_return taken.error();
          code = std::move(*taken);
          break;
        }
        // A redirect back into the executor is followed with a GET and counts as a pass; any other
        // target leaves the code to chase_code.
        if (to && to->find("/api/v3/flows/executor/") != std::string::npos) {
          diag("[auth] redirect to executor, re-fetching challenge");
          auto next = co_await identity_.executor_get(*client, jar, *to);
          if (!next.ok()) co_return next.error();
          current = std::move(*next);
          continue;
        }
        break;
      }
      // Errors reported by a stage end the sign-in with their formatted text instead of answering
      // again.
      if (has_member(current, "response_errors"))
        co_return AuthError::login_failed(format_response_errors(current["response_errors"]));
      const std::string component = challenge_component(current);
      diag(fmt::format("[auth] stage: {}", component));
      Json answer;
      bool user_login = false;
      // Each known stage gets a fixed answer; an unknown component fails the sign-in.
      if (component == "ak-stage-identification") {
        answer = Json{{"uid_field", username}, {"password", password}};
      } else if (component == "ak-stage-password") {
        answer = Json{{"password", password}};
      } else if (component == "ak-stage-consent") {
        answer = Json{{"token", token_text(current)}};
      } else if (component == "ak-stage-user-login") {
        answer = Json{{"remember_me", true}};
        user_login = true;
      } else if (component == "ak-stage-authenticator-validate") {
        // Parks at the second factor. The cookies move into the record, replacing any flow parked
        // before, and the attempt number from the shared counter lets mfa_submit tell whether the
        // slot was filled again meanwhile.
        std::lock_guard lock(mutex_);
        latest_flow_ = ++attempts_;
        pending_flow_ = PendingFlow{exec,      pkce.authorize_url, pkce.code_verifier, pkce.state,
                                    now(),     std::move(jar),     latest_flow_};
        co_return AuthStatus::mfa_required();
      } else {
        co_return AuthError::login_failed(fmt::format("Unknown stage: {}", component));
      }
      auto reply = co_await identity_.executor_post(*client, jar, exec, std::move(answer));
      if (!reply.ok()) co_return reply.error();
      current = std::move(*reply);
      // The reply to user-login is the last challenge read: either it carries the code, or the
      // loop breaks and chase_code follows the authorize URL with the session cookies.
      if (user_login) {
        if (auto to = challenge_to(current); to && has_code(*to)) {
          auto taken = code_for_attempt(*to, pkce.state);
          if (!taken.ok()) co_return taken.error();
          code = std::move(*taken);
        } else {
          diag(fmt::format("[auth] cookies after user-login: {}", cookie_names(jar)));
        }
        break;
      }
    }
  }
  if (!code) {
    // Asks Identity for a code by following the authorize URL with the jar's cookies and the
    // attempt's state.
    auto chased = co_await identity_.chase_code(*client, jar, pkce.authorize_url, pkce.state);
    if (!chased.ok()) co_return chased.error();
    code = std::move(*chased);
  }
  // The exchange needs the verifier of the same PKCE request that built the authorize URL.
  co_return co_await identity_.exchange_code(std::move(*code), pkce.code_verifier);
}

asio::awaitable<AuthResult<AuthStatus>> Flows::mfa_submit(std::string code) {
  std::optional<PendingFlow> record;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock so two concurrent submits cannot both use one record; the second
    // sees an empty slot and gets FlowTimeout.
    record = std::exchange(pending_flow_, std::nullopt);
  }
  // An expired record is dropped for good; the default 300 s life counts from when login_native
  // parked it.
  if (!record || parked_expired(record->started, now())) co_return AuthError::flow_timeout();
  auto client = identity_.build_flow_client();
  if (!client.ok()) co_return client.error();
  Json answer = Json::object();
  answer["code"] = std::move(code);
  // The second-factor code goes to the parked executor URL with the parked cookies, and cookies
  // set by this reply stay in the record.
  auto reply = co_await identity_.executor_post(*client, record->cookies, record->executor_url, std::move(answer));
  if (!reply.ok()) co_return reply.error();
  if (has_member(*reply, "response_errors")) {
    std::string message = format_response_errors((*reply)["response_errors"]);
    // A wrong code re-parks the record so the user can retry; its start time is left as it was, so
    // retries still count against the first 300 s.
    std::lock_guard lock(mutex_);
    // A sign-in parked while this code was checked is the newer one; it stays.
    if (!pending_flow_ && latest_flow_ == record->attempt) pending_flow_ = std::move(*record);
    co_return AuthError::mfa_failed(std::move(message));
  }
  std::string taken;
  // A code in the reply's redirect is used directly; otherwise one is chased from the authorize
  // URL with the parked cookies.
  if (auto to = challenge_to(*reply); to && has_code(*to)) {
    auto c = code_for_attempt(*to, record->state);
    if (!c.ok()) co_return c.error();
    taken = std::move(*c);
  } else {
    auto c = co_await identity_.chase_code(*client, record->cookies, record->authorize_url, record->state);
    if (!c.ok()) co_return c.error();
    taken = std::move(*c);
  }
  co_return co_await identity_.exchange_code(std::move(taken), record->code_verifier);
}

// Walks only to the first executor challenge to read its sources; nothing is answered or parked.
asio::awaitable<AuthResult<std::vector<LoginSource>>> Flows::login_sources() {
  auto client = identity_.build_flow_client();
  if (!client.ok()) co_return client.error();
  const auto& settings = identity_.settings();
  PkceRequest pkce = new_pkce_request(settings.origin, settings.client_id);
  CookieJar jar;
  auto start = co_await identity_.resolve_flow_url(*client, jar, pkce.authorize_url, pkce.state);
  if (!start.ok()) co_return start.error();
  // A flow that yields a code at once shows no identification stage, so there is nothing to list.
  if (start->kind == FlowStart::Kind::Code) co_return std::vector<LoginSource>{};
  auto first = co_await identity_.executor_get(*client, jar, start->value);
  if (!first.ok()) co_return first.error();
  auto sources = parse_login_sources(*first);
  std::lock_guard lock(mutex_);
  // Listed slugs are admitted later by slug_admitted even when they fail the slug form; the set
  // only grows.
  for (const auto& s : sources) listed_slugs_.insert(s.slug);
  co_return sources;
}

// A slug passes on its form alone, or by having been listed by login_sources; the empty slug fails
// both tests.
bool Flows::slug_admitted(const std::string& slug) {
  if (slug_form(slug)) return true;
  std::lock_guard lock(mutex_);
  return !slug.empty() && listed_slugs_.count(slug) > 0;
}

asio::awaitable<AuthResult<std::string>> Flows::start_social_login(std::string slug) {
  // Taken before any await, so a cancel issued at any later point of this start is seen by the
  // checks below.
  const auto ticket = cancels_.begin();
  if (!slug_admitted(slug)) co_return AuthError::login_failed("Unknown login source");
  const auto& settings = identity_.settings();
  PkceRequest pkce = new_pkce_request(settings.origin, settings.client_id);
  // A listed slug may hold any character of a path segment; it goes into URLs encoded.
  const std::string encoded = percent_encode_unreserved(slug);
  // The provider's executor flow is probed first. A failed client build, no status, or a status
  // that is neither success nor redirect leaves flow_available false for social_login_url.
  bool flow_available = false;
  if (auto client = identity_.build_flow_client(); client.ok()) {
    auto status = co_await identity_.probe_status(
        *client, fmt::format("{}/api/v3/flows/executor/{}/", settings.origin, social_provider_slug(encoded)));
    flow_available = status && is_success_or_redirect(*status);
  }
  const std::string url = social_login_url(settings.origin, encoded, pkce.authorize_url, flow_available);
  {
    // Under the lock the cancel takes too: either this record is stored before the cancel drops
    // it, or the cancel came first and nothing is stored.
    std::lock_guard lock(mutex_);
    if (ticket.cancelled(kSocialKind)) co_return AuthError::sign_in_cancelled();
    pending_social_.social = PendingSocialLogin{pkce.code_verifier, pkce.state, now(), kSocialLife};
  }
  // The record is already stored when the opener is missing or fails, and it waits until it
  // expires or is cancelled.
  if (!opener_) co_return AuthError::login_failed("Could not open the browser: no opener");
  if (auto st = opener_->open_uri(url); !st.ok())
    co_return AuthError::login_failed(fmt::format("Could not open the browser: {}", st.error()));
  // A cancel while the browser was being opened dropped the record: the page it shows completes
  // nothing.
  if (ticket.cancelled(kSocialKind)) co_return AuthError::sign_in_cancelled();
  // Tells the caller only that the browser now holds the sign-in; the code arrives later through
  // social_login_complete.
  co_return std::string("browser");
}

// Marks the kind cancelled and drops the record under one lock. A start that has not yet stored
// sees the mark, and one that has already stored loses its record.
void Flows::cancel_social_login() {
  base::log::info(kCommandsTarget, "[auth] provider login: cancel requested");
  std::lock_guard lock(mutex_);
  cancels_.cancel(kSocialKind);
  pending_social_.social.reset();
}

asio::awaitable<AuthResult<AuthStatus>> Flows::social_login_complete(std::string url) {
  // Taken before matching, so a cancel that lands during the exchange is still seen by the
  // predicate given to exchange_code.
  const auto ticket = cancels_.begin();
  AuthResult<std::pair<std::string, std::string>> taken;
  bool registration = false;
  {
    std::lock_guard lock(mutex_);
    // Parsing and matching run under the lock, so a concurrent cancel cannot drop the record
    // between its match and its removal.
    taken = complete_social_callback(url, pending_social_, now(), &registration);
  }
  if (!taken.ok()) co_return taken.error();
  // The cancel kind follows the slot that matched: the registration's browser end answers to
  // enrollment_cancel, not to cancel_social_login.
  const std::string_view kind = registration ? kRegistrationKind : kSocialKind;
  co_return co_await identity_.exchange_code(std::move(taken->first), std::move(taken->second),
                                             [&ticket, kind] { return ticket.cancelled(kind); });
}

// Advances a registration until it needs the user again or ends. A prompt or an email wait returns
// a step for the caller to park, and a redirect leads to a code or back into the executor. The
// record's cookies are updated in place through the reference.
asio::awaitable<AuthResult<Walked>> Flows::registration_walk(const HttpClient& client, PendingRegistration& record,
                                                             Json challenge, const base::CancelMarks::Ticket& ticket) {
  Json current = std::move(challenge);
  // Every challenge examined counts, re-fetched ones included, so the first challenge plus four
  // re-fetches is the most a walk reads.
  for (int examined = 0;;) {
    if (examined >= kMaxRegistrationChallenges) co_return AuthError::login_failed("Registration did not finish");
    ++examined;
    FlowChallenge c = parse_flow_challenge(current);
    switch (c.kind) {
      case FlowChallenge::Kind::Prompt:
        co_return Walked{FlowStep{FlowStep::Kind::Fields, std::move(c.title), std::move(c.fields),
                                  std::move(c.response_errors)},
                         std::nullopt};
      case FlowChallenge::Kind::Email:
        co_return Walked{FlowStep{FlowStep::Kind::EmailPending, std::move(c.title), {}, {}}, std::nullopt};
      case FlowChallenge::Kind::Other:
        co_return AuthError::login_failed(fmt::format("Unsupported registration stage: {}", c.component));
      case FlowChallenge::Kind::Redirect:
        break;
    }
    std::string code;
    // There are three redirect cases: a code in the target is taken; the authorize endpoint is
    // chased with the record's cookies; any other target re-reads the record's executor URL, not
    // the target.
    if (has_code(c.to)) {
      auto taken = code_for_attempt(c.to, record.state);
      if (!taken.ok()) co_return taken.error();
      code = std::move(*taken);
    } else if (c.to.find("/application/o/authorize/") != std::string::npos) {
      auto taken = co_await identity_.chase_code(client, record.cookies, record.authorize_url, record.state);
      if (!taken.ok()) co_return taken.error();
      code = std::move(*taken);
    } else {
      auto next = co_await identity_.executor_get(client, record.cookies, record.executor_url);
      if (!next.ok()) co_return next.error();
      current = std::move(*next);
      continue;
    }
    // A cancelled registration signs nobody in, up to the moment its tokens are stored.
    if (ticket.cancelled(kRegistrationKind)) co_return AuthError::sign_in_cancelled();
    auto status = co_await identity_.exchange_code(std::move(code), record.code_verifier,
                                                   [&ticket] { return ticket.cancelled(kRegistrationKind); });
    if (!status.ok()) co_return status.error();
    co_return Walked{FlowStep{}, std::move(*status)};
  }
}

asio::awaitable<AuthResult<Walked>> Flows::enrollment_start() {
  const auto ticket = cancels_.begin();
  auto client = identity_.build_flow_client();
  if (!client.ok()) co_return client.error();
  const auto& settings = identity_.settings();
  PkceRequest pkce = new_pkce_request(settings.origin, settings.client_id);
  // Only the executor URL comes from the enrollment flow; the rest is the PKCE request. The empty
  // jar gathers cookies during the walk, and started and attempt are set again at parking.
  PendingRegistration record{enrollment_flow_url(settings.origin, pkce.authorize_url),
                             pkce.authorize_url,
                             pkce.code_verifier,
                             pkce.state,
                             now(),
                             {},
                             0};
  auto first = co_await identity_.executor_get(*client, record.cookies, record.executor_url);
  if (!first.ok()) co_return first.error();
  auto walked = co_await registration_walk(*client, record, std::move(*first), ticket);
  if (!walked.ok()) co_return walked.error();
  std::lock_guard lock(mutex_);
  if (ticket.cancelled(kRegistrationKind)) {
    // Cancelled once the tokens were stored: that sign-in stands, but nothing is parked.
    if (walked->status) co_return walked;
    co_return AuthError::sign_in_cancelled();
  }
  // The browser end gets 2100 s to bring its callback, far longer than the 300 s a parked step
  // lasts.
  pending_social_.registration = PendingSocialLogin{pkce.code_verifier, pkce.state, now(), kRegistrationSocialLife};
  // Restarted at park time so the 300 s window counts from when the step is shown, not from the
  // first request.
  record.started = now();
  // Attempt numbers start at 1 because the counter, shared with parked sign-ins, is
  // pre-incremented; 0 is left for a cancelled registration.
  record.attempt = latest_registration_ = ++attempts_;
  pending_ = std::move(record);
  co_return walked;
}

asio::awaitable<AuthResult<Walked>> Flows::enrollment_submit(Json data) {
  const auto ticket = cancels_.begin();
  std::optional<PendingRegistration> record;
  {
    std::lock_guard lock(mutex_);
    // Taken out so a concurrent submit finds nothing and gets FlowTimeout.
    record = std::exchange(pending_, std::nullopt);
  }
  if (!record || parked_expired(record->started, now())) co_return AuthError::flow_timeout();
  auto client = identity_.build_flow_client();
  if (!client.ok()) co_return client.error();
  auto challenge = co_await identity_.executor_post(*client, record->cookies, record->executor_url, std::move(data));
  // A failed post and a failed walk are treated alike below.
  AuthResult<Walked> result;
  if (!challenge.ok())
    result = challenge.error();
  else
    result = co_await registration_walk(*client, *record, std::move(*challenge), ticket);
  // Any outcome but a Done step puts the record back with a fresh start time, when no newer one
  // took the slot, so the user can answer again; a Done step leaves the slot empty.
  if (!(result.ok() && result->step.kind == FlowStep::Kind::Done)) {
    record->started = now();
    std::lock_guard lock(mutex_);
    // Checked under the lock: a cancel during this step answers SignInCancelled and the record is
    // not put back.
    if (ticket.cancelled(kRegistrationKind)) co_return AuthError::sign_in_cancelled();
    // A start or a cancel while this step ran is the user's later word; it stays.
    if (!pending_ && latest_registration_ == record->attempt) pending_ = std::move(*record);
  }
  co_return result;
}

// Setting latest_registration_ to 0 stops any step still running from re-parking, since every
// parked record's attempt is at least 1.
void Flows::enrollment_cancel() {
  std::lock_guard lock(mutex_);
  cancels_.cancel(kRegistrationKind);
  pending_.reset();
  pending_social_.registration.reset();
  latest_registration_ = 0;
}

// Test hooks, each read under the lock; pending_social returns a copy.
bool Flows::has_parked_flow() {
  std::lock_guard lock(mutex_);
  return pending_flow_.has_value();
}

bool Flows::has_registration() {
  std::lock_guard lock(mutex_);
  return pending_.has_value();
}

PendingSocial Flows::pending_social() {
  std::lock_guard lock(mutex_);
  return pending_social_;
}

}  // namespace korvane::plugins::auth
