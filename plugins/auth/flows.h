#pragma once
// The sign-in flows on the identity server's flow executor: the native sign-in with its parked
// second factor, the login sources, the social sign-in in the browser with its deep-link
// completion, and the registration; and the slots that hold their half-done attempts.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancel_marks.h"
#include "platform/opener.h"
#include "plugins/auth/challenge.h"
#include "plugins/auth/identity.h"

namespace korvane::plugins::auth {

using Instant = std::chrono::steady_clock::time_point;

// A parked flow counts as expired once more than this many whole seconds have passed.
inline constexpr std::chrono::seconds kParkedLife{300};
inline constexpr std::chrono::seconds kSocialLife{300};
inline constexpr std::chrono::seconds kRegistrationSocialLife{2100};

// Whole seconds since `started` above `life` (300.9 s of 300 is still valid; 301 is not).
bool parked_expired(Instant started, Instant now, std::chrono::seconds life = kParkedLife);

// A flow stopped between two requests: a sign-in at the second factor, or a registration
// between two steps.
struct ParkedFlow {
  std::string executor_url;
  std::string authorize_url;
  std::string code_verifier;
  std::string state;
  Instant started;
  CookieJar cookies;
  std::uint64_t attempt = 0;  // which parking this is; a newer one is never overwritten
};
using PendingFlow = ParkedFlow;
using PendingRegistration = ParkedFlow;

// A browser sign-in waiting for its callback.
struct PendingSocialLogin {
  std::string code_verifier;
  std::string state;
  Instant started;
  std::chrono::seconds lifetime{kSocialLife};
};

// A social sign-in started from the login page and the browser end of a registration wait
// side by side: starting one never drops the other.
struct PendingSocial {
  std::optional<PendingSocialLogin> social;
  std::optional<PendingSocialLogin> registration;
  bool empty() const { return !social && !registration; }
};

// The callback's state against what waits: expired records go first (FlowTimeout even when the
// state matches); a match is consumed and its verifier returned; otherwise FlowTimeout and the
// records stay. `registration` (when given) tells whether the registration's record matched.
AuthResult<std::string> take_pending_social(PendingSocial& pending, const std::string& state, Instant now,
                                            bool* registration = nullptr);
// parse_callback, then take_pending_social; a callback that does not parse leaves the slot.
AuthResult<std::pair<std::string, std::string>> complete_social_callback(std::string_view url,
                                                                         PendingSocial& pending, Instant now,
                                                                         bool* registration = nullptr);

// A registration step and, when it ended signed in, the new status.
struct Walked {
  FlowStep step;
  std::optional<AuthStatus> status;
};

class Flows {
 public:
  Flows(const Identity& identity, std::shared_ptr<platform::Opener> opener);

  // Walks the sign-in flow with the user's name and password: authenticated, or mfa_required
  // with the flow parked.
  asio::awaitable<AuthResult<AuthStatus>> login_native(std::string username, std::string password);
  // Answers the parked flow's second factor.
  asio::awaitable<AuthResult<AuthStatus>> mfa_submit(std::string code);
  // The social sources of the sign-in flow's identification stage.
  asio::awaitable<AuthResult<std::vector<LoginSource>>> login_sources();
  // Opens the provider's sign-in in the browser; answers "browser", or SignInCancelled when a
  // cancel came while it ran (then no browser opens and nothing waits for a callback).
  asio::awaitable<AuthResult<std::string>> start_social_login(std::string slug);
  // Forgets the social sign-in under way and ends every start still running: a callback then
  // completes nothing.
  void cancel_social_login();
  // A callback URL: parsed and matched under the slot's lock, then the code exchanged. A cancel of
  // its kind (social sign-in, or registration for the registration's browser end) before the
  // tokens are stored answers SignInCancelled and stores nothing.
  asio::awaitable<AuthResult<AuthStatus>> social_login_complete(std::string url);

  // A start or a step still running when the registration is cancelled answers SignInCancelled,
  // parks nothing and stores no tokens (a cancel during the code exchange included).
  asio::awaitable<AuthResult<Walked>> enrollment_start();
  asio::awaitable<AuthResult<Walked>> enrollment_submit(Json data);
  // Ends the registration under way, its browser end and every start or step still running.
  void enrollment_cancel();

  // For tests.
  bool has_parked_flow();
  bool has_registration();
  PendingSocial pending_social();

 private:
  asio::awaitable<AuthResult<Walked>> registration_walk(const HttpClient& client, PendingRegistration& record,
                                                        Json challenge, const base::CancelMarks::Ticket& ticket);
  Instant now() const { return identity_.clock().now(); }
  bool slug_admitted(const std::string& slug);

  const Identity& identity_;
  std::shared_ptr<platform::Opener> opener_;

  std::mutex mutex_;  // every slot below; never held across a request
  std::optional<PendingFlow> pending_flow_;
  std::uint64_t latest_flow_ = 0;
  PendingSocial pending_social_;
  std::optional<PendingRegistration> pending_;
  std::uint64_t latest_registration_ = 0;  // 0: cancelled
  std::uint64_t attempts_ = 0;
  std::set<std::string> listed_slugs_;
  // Keys kSocialKind and kRegistrationKind: a cancel ends the operations of its kind begun before it.
  base::CancelMarks cancels_;
};

}  // namespace korvane::plugins::auth
