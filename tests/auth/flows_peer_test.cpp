// The sign-in flows against scripted answers of the identity stand-in: the native walk's limits
// and refusals, the parked second factor and its 300 s, the registration walk, the social start
// and its callback, and what a cancel or a newer attempt does to a step still under way.
#include <functional>
#include <future>
#include <thread>

#include "plugins/auth/flows.h"
#include "plugins/auth/pkce.h"
#include "plugins/auth/text.h"
#include "tests/auth/peer_fixture.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::auth {
namespace {

using namespace stand_in;
using base::json::Json;
using namespace std::chrono_literals;

// Every native-walk answer is queued at this executor path of flow `f`, because the authorize
// redirect that flow_start scripts leads there.
constexpr const char* kFlowPath = "/api/v3/flows/executor/f/";
// Registration's executor path: enrollment_start sends its first GET here and each
// enrollment_submit posts here, all with the query the start sent.
constexpr const char* kEnrollPath = "/api/v3/flows/executor/korvane-enrollment/";
// The password is distinctive so the log scan in the refusal cases can find any line that carries
// it.
constexpr const char* kPassword = "Pass-Word-4711";

// Builds a scripted 302 whose headers are name/value pairs. For example, hop("/x", "sid=A") yields
// a Location of /x and a Set-Cookie of "sid=A; Path=/; HttpOnly".
Json hop(const std::string& to, const std::string& cookie = "") {
  Json headers = Json::array({Json::array({"Location", to})});
  if (!cookie.empty()) headers.push_back(Json::array({"Set-Cookie", cookie + "; Path=/; HttpOnly"}));
  return Json{{"status", 302}, {"headers", std::move(headers)}};
}
// The scripted body is text, so the JSON is dumped into a string here; the code under test parses
// it back.
Json answer(const Json& body) { return Json{{"status", 200}, {"body", body.dump()}}; }
// A challenge that names only its component, enough for the walk to pick which stage comes next.
Json stage(const std::string& component) { return answer(Json{{"component", component}}); }

// Records every URI it is asked to open. The mutex is needed because opens run inside the
// coroutine on the runtime while the test thread reads `opened`.
class FakeOpener final : public platform::Opener {
 public:
  base::Status open_uri(const std::string& uri) override {
    std::lock_guard lock(mutex);
    // The URI is recorded before the failure check, so a failed open still shows up in `opened`.
    opened.push_back(uri);
    if (fail) return base::err(*fail);
    return {};
  }
  // The other opener calls always succeed, and every scheme claims a default handler.
  base::Status open_path(const std::filesystem::path&) override { return {}; }
  bool has_default_handler(const std::string&) override { return true; }
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> fail;
};

// Adds the Flows under test, built on the base fixture's identity, and the fake opener. `opener`
// is declared before `flows` so it already exists when `flows` takes it.
struct FlowPeer : Peer {
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  Flows flows{*identity, opener};

  // Each request to `path` takes the next reply of the list, so the order of `replies` must match
  // the order of the requests.
  void queue(const std::string& path, std::vector<Json> replies) { script(path, Json(std::move(replies))); }
  // The authorize request leads to the flow `f`, planting `cookie` when given.
  void flow_start(const std::string& cookie = "") {
    // The `next` value planted here reappears in the executor URL, as the 500 case's expected
    // message "executor/f/?next=%2Fa" shows.
    script("/application/o/authorize/", Json::array({hop("/if/flow/f/?next=%2Fa", cookie)}));
  }
  // Paths are recorded without their query, so the exact comparison groups a GET and a POST to one
  // executor together.
  std::vector<Json> requests_to(const std::string& path) {
    std::vector<Json> out;
    for (auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Reduces a result to "ok" or its error text, so each expectation compares plain strings.
  std::string display(const AuthResult<AuthStatus>& r) { return r.ok() ? "ok" : r.error().display(); }
};

// The query parameter `name` of the authorize URL carried in `next` of an opened page.
std::string authorize_param(const std::string& page, const std::string& name) {
  // Dereferenced unchecked: `page` must parse and carry a query.
  auto url = *base::parse_url(page);
  std::string next;
  // The authorize URL sits form-encoded inside `next`; if `next` appears more than once, the last
  // one wins.
  for (auto& [k, v] : form_decode(*url.query))
    if (k == "next") next = v;
  // With no '?', `at` is npos and npos + 1 wraps to 0, so the whole of `next` is decoded as a
  // query.
  auto at = next.find('?');
  for (auto& [k, v] : form_decode(next.substr(at + 1)))
    if (k == name) return v;
  // An empty string means the parameter is absent.
  return {};
}

TEST(FlowsPeer, NativeWalkRefusalsAndLimits) {
  // The redirect target is the executor path itself plus a query, so the walk treats it as a pass
  // back into the executor.
  const std::string self_redirect_to = "/api/v3/flows/executor/f/?again=1";
  struct Case {
    const char* what;
    std::vector<Json> executor;  // GET and POST answers in order
    std::string want;
  };
  // Refusal texts under non_field_errors map to a fixed localized message; under a field key they
  // read "field: text", as the first two cases show.
  auto refusal = [](const char* key, const char* text) {
    return Json{{"component", "ak-stage-identification"},
                {"response_errors", {{key, Json::array({{{"string", text}, {"code", "invalid"}}})}}}};
  };
  // In each case the first executor answer serves the GET for the first challenge, and the second
  // serves the POST of the reply.
  const std::vector<Case> cases{
      {"wrong password", {stage("ak-stage-identification"), answer(refusal("non_field_errors", "Invalid password"))},
       "Login failed: Неверный логин или пароль."},
      {"refused under a field", {stage("ak-stage-identification"), answer(refusal("password", "Invalid password"))},
       "Login failed: password: Invalid password"},
      {"unknown stage", {stage("ak-stage-identification"), stage("ak-stage-captcha")},
       "Login failed: Unknown stage: ak-stage-captcha"},
      {"no component", {answer(Json{{"x", 1}})}, "Login failed: Unknown stage: "},
      {"a failing answer", {stage("ak-stage-password"), Json{{"status", 500}, {"body", "boom"}}},
       "Login failed: POST ORIGIN/api/v3/flows/executor/f/?next=%2Fa failed (500): boom"},
      {"empty first challenge", {Json{{"status", 200}, {"body", "<html>"}}}, "Login failed: Empty response from flow executor"},
  };
  // A fresh peer per case keeps scripts, requests, log lines and parked state from leaking between
  // cases.
  for (const auto& c : cases) {
    FlowPeer p;
    p.flow_start();
    p.queue(kFlowPath, c.executor);
    auto r = p.run(p.flows.login_native("anna", kPassword));
    std::string want = c.want;
    // Six is the length of "ORIGIN". It is swapped for the stub's origin, which is only known at
    // run time.
    if (auto at = want.find("ORIGIN"); at != std::string::npos) want.replace(at, 6, p.stub.origin());
    EXPECT_EQ(p.display(r), want) << c.what;
    // No refusal or failure may leave a second factor parked.
    EXPECT_FALSE(p.flows.has_parked_flow()) << c.what;
    // The password went only into the answer's body.
    std::lock_guard lock(p.lines_mutex);
    for (const auto& l : p.lines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
  }

  // The answers posted: identification with both values, then the session's start.
  FlowPeer p;
  // The cookie planted by the authorize hop must come back as the csrf header on every POST.
  p.flow_start("authentik_csrf=tok");
  // Four executor answers: the GET's identification, then POST replies asking for consent with
  // token "ct", for user login, and finally done.
  p.queue(kFlowPath, {stage("ak-stage-identification"), answer(Json{{"component", "ak-stage-consent"}, {"token", "ct"}}),
                       stage("ak-stage-user-login"), answer(Json{{"component", "ak-stage-done"}})});
  // After done, the code is chased at the authorize endpoint. This next authorize answer is a 200
  // instead of a redirect, so the walk ends with the step-0 message.
  p.script("/application/o/authorize/", Json::array({Json{{"status", 200}, {"body", "{}"}}}));
  EXPECT_EQ(p.display(p.run(p.flows.login_native("anna", kPassword))),
            "Login failed: Expected redirect with code, got 200 at step 0");
  auto posts = p.requests_to(kFlowPath);
  // One GET plus three POSTs make four requests; posts[0] is the GET, which has no body to check.
  ASSERT_EQ(posts.size(), 4u);
  // Identification sends both values in one body. Consent echoes the challenge's token, and user
  // login asks to be remembered.
  EXPECT_EQ(Json::parse(posts[1]["body"].get<std::string>()), (Json{{"uid_field", "anna"}, {"password", kPassword}}));
  EXPECT_EQ(posts[1]["headers"]["x-authentik-csrf"], "tok");
  EXPECT_EQ(Json::parse(posts[2]["body"].get<std::string>()), (Json{{"token", "ct"}}));
  EXPECT_EQ(Json::parse(posts[3]["body"].get<std::string>()), (Json{{"remember_me", true}}));
  EXPECT_TRUE(p.saw("[auth] cookies after resolve: authentik_csrf"));
  EXPECT_TRUE(p.saw("[auth] first stage: ak-stage-identification"));
  EXPECT_TRUE(p.saw("[auth] stage: ak-stage-consent"));
  EXPECT_TRUE(p.saw("[auth] cookies after user-login: authentik_csrf"));

  // An executor that keeps redirecting to itself: ten passes, then the code is chased.
  FlowPeer q;
  q.flow_start();
  // Twelve self-redirects are more than the walk follows. The eleven requests checked below are
  // the first GET plus ten re-fetches, after which the code is chased.
  std::vector<Json> loop(12, answer(Json{{"type", "redirect"}, {"to", q.stub.origin() + self_redirect_to}}));
  q.queue(kFlowPath, loop);
  q.script("/application/o/authorize/", Json::array({Json{{"status", 200}, {"body", "{}"}}}));
  EXPECT_EQ(q.display(q.run(q.flows.login_native("anna", kPassword))),
            "Login failed: Expected redirect with code, got 200 at step 0");
  EXPECT_EQ(q.requests_to(kFlowPath).size(), 11u);
  EXPECT_TRUE(q.saw("[auth] redirect to executor, re-fetching challenge"));

  // A redirect that also carries errors is a redirect; its code goes to the token endpoint.
  FlowPeer r;
  r.flow_start();
  // response_errors next to a redirect do not make it a refusal; the `to` URL's code "zz" is
  // taken.
  r.queue(kFlowPath, {answer(Json{{"type", "redirect"},
                                   {"to", "https://elsewhere.test/cb?code=zz"},
                                   {"response_errors", {{"x", Json::array()}}}})});
  auto exchanged = r.run(r.flows.login_native("anna", kPassword));
  // rfind at position 0 is a starts-with check; only the prefix of the token failure is fixed.
  EXPECT_EQ(r.display(exchanged).rfind("Login failed: Token exchange failed: ", 0), 0u) << r.display(exchanged);
  auto grants = r.requests_to("/application/o/token/");
  ASSERT_EQ(grants.size(), 1u);
  // Exactly one grant was sent, and its form body carries the code from the redirect.
  EXPECT_NE(grants[0]["body"].get<std::string>().find("code=zz"), std::string::npos);
}

TEST(FlowsPeer, TheSecondFactorWaitsThreeHundredSeconds) {
  FlowPeer p;
  // Nothing is parked yet, so a code is turned away as a timeout without any request.
  EXPECT_EQ(p.display(p.run(p.flows.mfa_submit("1"))), "Flow timeout");
  p.flow_start("sid=A");
  // An authenticator-validate first challenge parks the flow, and login_native returns ok with
  // mfa_required.
  p.queue(kFlowPath, {stage("ak-stage-authenticator-validate")});
  auto parked = p.run(p.flows.login_native("anna", kPassword));
  ASSERT_TRUE(parked.ok()) << p.display(parked);
  EXPECT_EQ(auth_status_json(*parked), (Json{{"status", "mfa_required"}}));
  EXPECT_TRUE(p.flows.has_parked_flow());

  // A refusal under the "code" key displays as "code: Invalid code", and the flow stays parked.
  const Json wrong = Json{{"component", "ak-stage-authenticator-validate"},
                          {"response_errors", {{"code", Json::array({{{"string", "Invalid code"}}})}}}};
  // Two refusals are queued, one for the empty code and one for the code sent at 300.9 s.
  p.queue(kFlowPath, {answer(wrong), answer(wrong)});
  EXPECT_EQ(p.display(p.run(p.flows.mfa_submit(""))), "MFA failed: code: Invalid code");
  auto posted = p.requests_to(kFlowPath).back();
  // An empty code is still posted as-is, and the cookie from the authorize hop goes with it, so
  // the parked flow keeps its cookies.
  EXPECT_EQ(posted["body"], R"({"code":""})");
  EXPECT_EQ(posted["headers"]["cookie"], "sid=A");
  // Refusals do not extend the time: at 300.9 s the flow is still there, at 301 s it is gone.
  p.clock.advance(300s + 900ms);
  EXPECT_EQ(p.display(p.run(p.flows.mfa_submit("2"))), "MFA failed: code: Invalid code");
  p.clock.advance(100ms);
  EXPECT_EQ(p.display(p.run(p.flows.mfa_submit("3"))), "Flow timeout");
  EXPECT_FALSE(p.flows.has_parked_flow());
  // Once dropped, the flow stays gone; a second try times out as well.
  EXPECT_EQ(p.display(p.run(p.flows.mfa_submit("3"))), "Flow timeout");

  // A server that cannot be reached for the code: Offline, and the flow is gone.
  FlowPeer q;
  q.flow_start();
  q.queue(kFlowPath, {stage("ak-stage-authenticator-validate")});
  ASSERT_TRUE(q.run(q.flows.login_native("anna", kPassword)).ok());
  // With the stub stopped, the code cannot be delivered. The failure is reported as Offline and
  // the parked flow is dropped.
  q.stub.stop();
  EXPECT_EQ(q.display(q.run(q.flows.mfa_submit("1"))).rfind("Offline: ", 0), 0u);
  EXPECT_FALSE(q.flows.has_parked_flow());
}

TEST(FlowsPeer, ARefusedCodeNeverPutsAnOlderFlowOverANewerOne) {
  FlowPeer p;
  p.flow_start("sid=A");
  p.queue(kFlowPath, {stage("ak-stage-authenticator-validate")});
  ASSERT_TRUE(p.run(p.flows.login_native("anna", kPassword)).ok());
  // A's code is refused slowly; meanwhile B parks.
  p.queue(kFlowPath, {Json{{"status", 200},
                            {"delay_ms", 1500},
                            {"body", Json{{"response_errors", {{"code", Json::array({{{"string", "no"}}})}}}}.dump()}},
                       stage("ak-stage-authenticator-validate")});
  // The submit runs on another thread. The 300 ms sleep lets A's POST reach the stub before B's
  // login starts.
  auto refused = std::async(std::launch::async, [&] { return p.run(p.flows.mfa_submit("1")); });
  std::this_thread::sleep_for(300ms);
  p.flow_start("sid=B");
  ASSERT_TRUE(p.run(p.flows.login_native("anna", kPassword)).ok());
  // A's refusal arrives after B parked and must not put A's flow back into the slot.
  EXPECT_EQ(p.display(refused.get()), "MFA failed: code: no");
  // The parked flow is B's: its cookie goes with the next code.
  p.queue(kFlowPath, {answer(Json{{"response_errors", Json::object()}})});
  EXPECT_EQ(p.display(p.run(p.flows.mfa_submit("2"))), "MFA failed: Authentication error");
  EXPECT_EQ(p.requests_to(kFlowPath).back()["headers"]["cookie"], "sid=B");
}

TEST(FlowsPeer, RegistrationSteps) {
  // A one-field prompt. flow_step_json fills the missing keys with defaults: an empty label,
  // required false, and null for the rest.
  const Json prompt = Json{{"component", "ak-stage-prompt"},
                           {"flow_info", {{"title", "Join"}}},
                           {"fields", Json::array({{{"field_key", "email"}, {"type", "email"}}})}};
  FlowPeer p;
  // With no registration under way, a submit times out without a request.
  EXPECT_EQ(p.run(p.flows.enrollment_submit(Json::object())).error().display(), "Flow timeout");
  p.queue(kEnrollPath, {answer(prompt)});
  auto first = p.run(p.flows.enrollment_start());
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(base::json::dump(flow_step_json(first->step)),
            R"({"step":"fields","title":"Join","fields":[{"fieldKey":"email","type":"email","label":"","required":false,)"
            R"("placeholder":null,"initialValue":null,"subText":null,"choices":null}],"errors":{}})");
  EXPECT_TRUE(p.flows.has_registration());
  // The start also fills the registration's social slot, so a callback can finish it; that slot
  // gets its own lifetime.
  ASSERT_TRUE(p.flows.pending_social().registration);
  EXPECT_EQ(p.flows.pending_social().registration->lifetime, kRegistrationSocialLife);
  auto start_get = p.requests_to(kEnrollPath).front();
  // The start's GET carries the authorize URL, with response_type=code, percent-encoded in `next`.
  EXPECT_EQ(start_get["query"].get<std::string>().rfind("next=%2Fapplication%2Fo%2Fauthorize%2F%3Fresponse_type%3Dcode", 0), 0u);

  // A failing answer keeps the registration for another try; the data goes as it came.
  p.queue(kEnrollPath, {Json{{"status", 500}, {"body", "boom"}}});
  auto failed = p.run(p.flows.enrollment_submit(Json{{"email", "a@b"}, {"n", 1}}));
  EXPECT_EQ(failed.error().display(),
            fmt::format("Login failed: POST {}{}?{} failed (500): boom", p.stub.origin(), kEnrollPath,
                        start_get["query"].get<std::string>()));
  // The submitted data is posted verbatim, numbers included.
  EXPECT_EQ(p.requests_to(kEnrollPath).back()["body"], R"({"email":"a@b","n":1})");
  Json taken = prompt;
  // A refused field comes back as an ok step whose errors map each field to its texts; the codes
  // are dropped.
  taken["response_errors"] = {{"email", Json::array({{{"string", "Email already used"}, {"code", "unique"}}})}};
  p.queue(kEnrollPath, {answer(taken)});
  auto again = p.run(p.flows.enrollment_submit(Json::object()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(flow_step_json(again->step)["errors"], (Json{{"email", {"Email already used"}}}));
  // After 299 s the registration still answers; 301 s later it has expired, and every further
  // submit keeps timing out.
  p.clock.advance(299s);
  p.queue(kEnrollPath, {answer(Json{{"component", "ak-stage-email"}, {"flow_info", {{"title", "Mail sent"}}}})});
  auto mail = p.run(p.flows.enrollment_submit(Json::object()));
  ASSERT_TRUE(mail.ok());
  // The email stage maps to an emailPending step that carries only the flow's title.
  EXPECT_EQ(flow_step_json(mail->step), (Json{{"step", "emailPending"}, {"title", "Mail sent"}}));
  p.clock.advance(301s);
  EXPECT_EQ(p.run(p.flows.enrollment_submit(Json::object())).error().display(), "Flow timeout");
  EXPECT_EQ(p.run(p.flows.enrollment_submit(Json::object())).error().display(), "Flow timeout");

  struct Case {
    const char* what;
    std::vector<Json> after_post;
    std::string want;
    std::size_t requests;  // to the executor, the start's GET and the POST included
  };
  const std::string page = "/if/flow/korvane-enrollment/";
  // The POST's redirect and the five it follows make seven requests with the start's GET. The
  // sixth redirect is not followed, so the registration did not finish. Hops to the flow's page
  // are fetched at its executor path.
  const std::vector<Case> cases{
      {"five redirects", {hop(page), hop(page), hop(page), hop(page), hop(page), hop(page)},
       "Login failed: Registration did not finish", 7},
      {"password stage", {stage("ak-stage-password")}, "Login failed: Unsupported registration stage: ak-stage-password", 2},
      {"no component", {answer(Json::object())}, "Login failed: Unsupported registration stage: ", 2},
      {"code only in another name", {hop("/x/?barcode=1")}, "Login failed: No code in URL", 2},
      {"another attempt's callback", {hop("korvanehub://callback?code=c&state=forged")},
       "Login failed: Callback state does not match", 2},
  };
  for (const auto& c : cases) {
    FlowPeer q;
    q.queue(kEnrollPath, {answer(prompt)});
    ASSERT_TRUE(q.run(q.flows.enrollment_start()).ok());
    q.queue(kEnrollPath, c.after_post);
    EXPECT_EQ(q.run(q.flows.enrollment_submit(Json::object())).error().display(), c.want) << c.what;
    EXPECT_EQ(q.requests_to(kEnrollPath).size(), c.requests) << c.what;
    // Every one of these failures keeps the registration for another try.
    EXPECT_TRUE(q.flows.has_registration()) << c.what;
  }

  // The end of the flow at the authorize path: the code is chased from the stored authorize URL.
  FlowPeer r;
  // The flow ends with a redirect to the authorize path. The chased request below uses the
  // authorize URL stored at the start, not the redirect's x=1.
  r.queue(kEnrollPath, {answer(prompt), hop(r.stub.origin() + "/application/o/authorize/?x=1")});
  ASSERT_TRUE(r.run(r.flows.enrollment_start()).ok());
  r.script("/application/o/authorize/", Json::array({Json{{"status", 200}, {"body", "{}"}}}));
  EXPECT_EQ(r.run(r.flows.enrollment_submit(Json::object())).error().display(),
            "Login failed: Expected redirect with code, got 200 at step 0");
  auto chased = r.requests_to("/application/o/authorize/");
  ASSERT_EQ(chased.size(), 1u);
  EXPECT_EQ(chased[0]["query"].get<std::string>().rfind("response_type=code&client_id=", 0), 0u);
}

TEST(FlowsPeer, ACancelOrANewStartWinsOverAStepUnderWay) {
  const Json prompt = Json{{"component", "ak-stage-prompt"}, {"flow_info", {{"title", "Join"}}}};
  for (bool restart : {false, true}) {
    FlowPeer p;
    // The submit's reply waits 1.5 s, so the cancel or the new start comes while it is still out.
    p.queue(kEnrollPath, {answer(prompt), Json{{"status", 200}, {"delay_ms", 1500}, {"body", prompt.dump()}}});
    ASSERT_TRUE(p.run(p.flows.enrollment_start()).ok());
    auto step = std::async(std::launch::async, [&] { return p.run(p.flows.enrollment_submit(Json::object())); });
    std::this_thread::sleep_for(300ms);
    if (restart) {
      p.queue(kEnrollPath, {answer(Json{{"component", "ak-stage-email"}})});
      // The new start takes the registration slot; the older step still gets its own answer.
      ASSERT_TRUE(p.run(p.flows.enrollment_start()).ok());
    } else {
      p.flows.enrollment_cancel();
    }
    // A cancel ends the step under way; a new start only takes the slot.
    auto answered = step.get();
    // Only a cancel turns the step under way into "Sign-in cancelled"; after a restart it ends ok.
    EXPECT_EQ(answered.ok() ? "ok" : answered.error().display(), restart ? "ok" : "Sign-in cancelled");
    EXPECT_EQ(p.flows.has_registration(), restart);
    if (!restart) {
      EXPECT_FALSE(p.flows.pending_social().registration);
      // After a cancel both the registration and its social slot are gone.
      EXPECT_EQ(p.run(p.flows.enrollment_submit(Json::object())).error().display(), "Flow timeout");
    }
  }
}

// Waits (a bounded while) until the stand-in has received a request for `path`.
bool arrived(FlowPeer& p, const std::string& path) {
  // The wait is bounded at about 20 s, 1000 polls 20 ms apart.
  for (int i = 0; i < 1000; ++i) {
    if (!p.requests_to(path).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(FlowsPeer, ACancelEndsAStartWhoseFirstRequestIsStillOut) {
  const Json prompt = Json{{"component", "ak-stage-prompt"}, {"flow_info", {{"title", "Join"}}}};
  // The first challenge would be a form, or a redirect that carries a code to exchange.
  for (const Json& first : {Json{{"status", 200}, {"delay_ms", 1500}, {"body", prompt.dump()}},
                            Json{{"status", 302}, {"delay_ms", 1500},
                                 {"headers", Json::array({Json::array({"Location", "/done/?code=c1"})})}}}) {
    FlowPeer p;
    p.queue(kEnrollPath, {first});
    auto start = std::async(std::launch::async, [&] { return p.run(p.flows.enrollment_start()); });
    // The cancel is sent only once the GET has reached the stub, so it comes while the request is
    // out.
    ASSERT_TRUE(arrived(p, kEnrollPath));
    p.flows.enrollment_cancel();
    auto answered = start.get();
    EXPECT_EQ(answered.ok() ? "ok" : answered.error().display(), "Sign-in cancelled") << first.dump();
    EXPECT_FALSE(p.flows.has_registration());
    EXPECT_FALSE(p.flows.pending_social().registration);
    // A cancelled start never exchanges the redirect's code c1, so no token is stored.
    EXPECT_TRUE(p.requests_to("/application/o/token/").empty()) << "no code exchanged";
    EXPECT_EQ(p.store->get_access_token(), std::nullopt);
    EXPECT_EQ(p.run(p.flows.enrollment_submit(Json::object())).error().display(), "Flow timeout");
  }
  {  // A start after the cancel is not its target.
    FlowPeer p;
    // A cancel with nothing under way leaves no mark, so the following start registers normally.
    p.flows.enrollment_cancel();
    p.queue(kEnrollPath, {answer(prompt)});
    EXPECT_TRUE(p.run(p.flows.enrollment_start()).ok());
    EXPECT_TRUE(p.flows.has_registration());
  }

  FlowPeer p;
  const std::string probe = "/api/v3/flows/executor/hub-provider-github/";
  // The probe of the provider's own flow answers late, so the cancel comes while the probe is out.
  p.script(probe, Json::array({Json{{"status", 404}, {"delay_ms", 1500}, {"body", "no"}}}));
  auto social = std::async(std::launch::async, [&] { return p.run(p.flows.start_social_login("github")); });
  ASSERT_TRUE(arrived(p, probe));
  p.flows.cancel_social_login();
  auto answered = social.get();
  EXPECT_EQ(answered.ok() ? *answered : answered.error().display(), "Sign-in cancelled");
  // The cancel comes before the probe's answer, so the browser is never opened.
  EXPECT_TRUE(p.opener->opened.empty()) << "no browser opened";
  EXPECT_FALSE(p.flows.pending_social().social);
  // Whatever state a callback brings, nothing waits for it.
  EXPECT_EQ(p.display(p.run(p.flows.social_login_complete("korvanehub://callback?code=c&state=s"))), "Flow timeout");
  p.script(probe, Json::array({Json{{"status", 404}, {"body", "no"}}}));
  // A fresh start after the cancel goes through, and its result names the browser.
  EXPECT_EQ(*p.run(p.flows.start_social_login("github")), "browser") << "a later start opens the browser";
}

// A cancel while the code is exchanged (the token request or the profile request still out)
// wins: nothing is stored and the answer is the cancel's. Only a cancel of another kind lets the
// sign-in through.
TEST(FlowsPeer, ACancelDuringTheCodeExchangeStoresNothing) {
  const Json prompt = Json{{"component", "ak-stage-prompt"}, {"flow_info", {{"title", "Join"}}}};
  const Json with_code = Json{{"status", 302}, {"headers", Json::array({Json::array({"Location", "/done/?code=c1"})})}};
  const Json tokens = Json{{"access_token", "at-exchanged"}, {"refresh_token", "rt-exchanged"}, {"token_type", "Bearer"}};
  const Json profile = Json{{"email", "anna@example.org"}, {"name", "Anna"}};
  // The four ways that lead to a code exchange: a start's first redirect, a submit's redirect, and
  // a callback for either a social sign-in or a registration.
  enum class Via { Start, Submit, SocialCallback, RegistrationCallback };
  enum class Cancel { Registration, Social };
  struct Case {
    const char* what;
    Via via;
    const char* slow;  // the request that is still out when the cancel comes
    Cancel cancel;
    bool signed_in;
  };
  // Only the last case signs in: a social cancel does not touch a registration's callback.
  const std::vector<Case> cases{
      {"start, token request", Via::Start, "/application/o/token/", Cancel::Registration, false},
      {"start, profile request", Via::Start, "/application/o/userinfo/", Cancel::Registration, false},
      {"submit, token request", Via::Submit, "/application/o/token/", Cancel::Registration, false},
      {"submit, profile request", Via::Submit, "/application/o/userinfo/", Cancel::Registration, false},
      {"social callback", Via::SocialCallback, "/application/o/userinfo/", Cancel::Social, false},
      {"registration's callback", Via::RegistrationCallback, "/application/o/token/", Cancel::Registration, false},
      {"registration's callback, social cancel", Via::RegistrationCallback, "/application/o/userinfo/", Cancel::Social,
       true},
  };
  for (const auto& c : cases) {
    FlowPeer p;
    // Only one of the two exchange requests is delayed, 2 s, so the cancel lands while exactly
    // that request is out.
    const bool slow_token = std::string_view(c.slow) == "/application/o/token/";
    p.script("/application/o/token/",
             Json::array({Json{{"status", 200}, {"delay_ms", slow_token ? 2000 : 0}, {"body", tokens.dump()}}}));
    p.script("/application/o/userinfo/",
             Json::array({Json{{"status", 200}, {"delay_ms", slow_token ? 0 : 2000}, {"body", profile.dump()}}}));
    std::function<AuthResult<AuthStatus>()> run;
    switch (c.via) {
      case Via::Start:
        p.queue(kEnrollPath, {with_code});
        run = [&] {
          auto r = p.run(p.flows.enrollment_start());
          if (!r.ok()) return AuthResult<AuthStatus>(r.error());
          // A successful step without a status counts as unauthenticated, so it cannot pass for a
          // sign-in.
          return AuthResult<AuthStatus>(r->status.value_or(AuthStatus::unauthenticated()));
        };
        break;
      case Via::Submit:
        p.queue(kEnrollPath, {answer(prompt), with_code});
        ASSERT_TRUE(p.run(p.flows.enrollment_start()).ok()) << c.what;
        run = [&] {
          auto r = p.run(p.flows.enrollment_submit(Json::object()));
          if (!r.ok()) return AuthResult<AuthStatus>(r.error());
          return AuthResult<AuthStatus>(r->status.value_or(AuthStatus::unauthenticated()));
        };
        break;
      case Via::SocialCallback: {
        p.script("/api/v3/flows/executor/hub-provider-github/", Json::array({Json{{"status", 404}, {"body", "no"}}}));
        ASSERT_TRUE(p.run(p.flows.start_social_login("github")).ok()) << c.what;
        // The callback's state is read from the opened authorize URL, so it matches the waiting
        // sign-in.
        const std::string state = authorize_param(p.opener->opened.back(), "state");
        run = [&, state] { return p.run(p.flows.social_login_complete("korvanehub://callback?code=c2&state=" + state)); };
        break;
      }
      case Via::RegistrationCallback: {
        p.queue(kEnrollPath, {answer(Json{{"component", "ak-stage-email"}})});
        ASSERT_TRUE(p.run(p.flows.enrollment_start()).ok()) << c.what;
        // For a registration, the authorize URL travels in the start GET's query. Prefixing the
        // origin makes it a page that authorize_param can read.
        const std::string page = p.stub.origin() + "/?" + p.requests_to(kEnrollPath).front()["query"].get<std::string>();
        const std::string state = authorize_param(page, "state");
        run = [&, state] { return p.run(p.flows.social_login_complete("korvanehub://callback?code=c3&state=" + state)); };
        break;
      }
    }
    // The exchange runs on another thread while the test waits for the slow request and then
    // cancels.
    auto answer_of = std::async(std::launch::async, run);
    ASSERT_TRUE(arrived(p, c.slow)) << c.what;
    if (c.cancel == Cancel::Registration)
      p.flows.enrollment_cancel();
    else
      p.flows.cancel_social_login();
    auto answered = answer_of.get();
    if (c.signed_in) {
      ASSERT_TRUE(answered.ok()) << c.what << ": " << answered.error().display();
      EXPECT_EQ(answered->kind, AuthStatus::Kind::Authenticated) << c.what;
      EXPECT_EQ(p.store->get_access_token(), "at-exchanged") << c.what;
      continue;
    }
    EXPECT_EQ(p.display(answered), "Sign-in cancelled") << c.what;
    // The profile request was sent exactly once even when the token request was the slow one: the
    // exchange finishes, and the cancel only decides what is kept.
    EXPECT_EQ(p.requests_to("/application/o/userinfo/").size(), 1u) << c.what << ": the exchange ran to its end";
    EXPECT_EQ(p.store->get_access_token(), std::nullopt) << c.what;
    EXPECT_EQ(p.store->get_refresh_token(), std::nullopt) << c.what;
    EXPECT_FALSE(p.store->load_user_info()) << c.what;
    EXPECT_FALSE(p.flows.has_registration()) << c.what;
  }
}

TEST(FlowsPeer, SocialStartAndItsCallback) {
  FlowPeer p;
  // No flow of the provider's own: the source page with the whole authorize URL.
  p.script("/api/v3/flows/executor/hub-provider-github/", Json::array({Json{{"status", 404}, {"body", "no"}}}));
  auto started = p.run(p.flows.start_social_login("github"));
  ASSERT_TRUE(started.ok()) << started.error().display();
  EXPECT_EQ(*started, "browser");
  ASSERT_EQ(p.opener->opened.size(), 1u);
  const std::string source_page = p.opener->opened[0];
  EXPECT_EQ(source_page.rfind(p.stub.origin() + "/source/oauth/login/github/?next=" +
                                  percent_encode_unreserved(p.stub.origin() + "/application/o/authorize/?response_type=code"),
                              0),
            0u)
      << source_page;
  auto probe = p.requests_to("/api/v3/flows/executor/hub-provider-github/");
  ASSERT_EQ(probe.size(), 1u);
  // The probe is sent without cookies.
  EXPECT_FALSE(probe[0]["headers"].contains("cookie"));

  // Its callback signs in once; the same link again finds nothing waiting.
  const std::string state = authorize_param(source_page, "state");
  // The stub mints a code bound to the authorize URL's code_challenge, so the verifier held by the
  // waiting sign-in matches at the token endpoint.
  const std::string code =
      p.control("mint_code", Json{{"code_challenge", authorize_param(source_page, "code_challenge")}})["code"];
  const std::string callback = fmt::format("korvanehub://callback?code={}&state={}", code, state);
  auto signed_in = p.run(p.flows.social_login_complete(callback));
  ASSERT_TRUE(signed_in.ok()) << signed_in.error().display();
  EXPECT_EQ(signed_in->kind, AuthStatus::Kind::Authenticated);
  EXPECT_EQ(p.store->get_access_token(), signed_in->token);
  // The first callback used up the waiting sign-in, so the same link times out.
  EXPECT_EQ(p.display(p.run(p.flows.social_login_complete(callback))), "Flow timeout");

  // A flow of its own: its page with the encoded path of the authorize URL.
  p.script("/api/v3/flows/executor/hub-provider-github/", Json::array({Json{{"status", 200}, {"body", "{}"}}}));
  ASSERT_TRUE(p.run(p.flows.start_social_login("github")).ok());
  EXPECT_EQ(p.opener->opened.back().rfind(
                p.stub.origin() + "/if/flow/hub-provider-github/?next=%2Fapplication%2Fo%2Fauthorize%2F%3Fresponse_type%3Dcode", 0),
            0u)
      << p.opener->opened.back();

  // A registration started meanwhile leaves the social sign-in waiting; a cancel ends it.
  p.queue(kEnrollPath, {answer(Json{{"component", "ak-stage-email"}})});
  ASSERT_TRUE(p.run(p.flows.enrollment_start()).ok());
  EXPECT_TRUE(p.flows.pending_social().social);
  EXPECT_TRUE(p.flows.pending_social().registration);
  // The state comes from the second social start's URL, the one the cancel below ends.
  const std::string second_state = authorize_param(p.opener->opened.back(), "state");
  p.flows.cancel_social_login();
  EXPECT_FALSE(p.flows.pending_social().social);
  EXPECT_EQ(p.display(p.run(p.flows.social_login_complete("korvanehub://callback?code=c&state=" + second_state))),
            "Flow timeout");

  // The browser cannot be opened: the failure, and the pending sign-in stays for its callback.
  p.opener->fail = "no handler for https";
  EXPECT_EQ(p.run(p.flows.start_social_login("gitlab")).error().display(),
            "Login failed: Could not open the browser: no handler for https");
  EXPECT_TRUE(p.flows.pending_social().social);

  // A slug that is neither listed nor of the server's slug form opens nothing.
  const auto opened = p.opener->opened.size();
  // Each slug is refused before anything opens, as the unchanged count of opened URIs shows.
  for (const char* slug : {"../admin", "", "a/b", "x?y=1"})
    EXPECT_EQ(p.run(p.flows.start_social_login(slug)).error().display(), "Login failed: Unknown login source") << slug;
  EXPECT_EQ(p.opener->opened.size(), opened);
}

}  // namespace
}  // namespace korvane::plugins::auth
