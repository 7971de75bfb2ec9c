#pragma once
// How the sign-in plugin reads the flow executor's challenges: the stage waiting for input, its
// redirect, the refusal message a user sees, the prompt fields of a registration and the social
// login sources of the identification stage; and the steps the front end is shown.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace korvane::plugins::auth {

using base::json::Json;

// `component` as text, or empty.
std::string challenge_component(const Json& challenge);
// `type` is "redirect", or else `component` is "xak-flow-redirect".
bool is_redirect_challenge(const Json& challenge);
// `to` when it is text.
std::optional<std::string> challenge_to(const Json& challenge);
// The one message shown for a refused answer (keys in byte order, the wrong-password text in
// place of everything else, "Authentication error" when nothing usable is there).
std::string format_response_errors(const Json& response_errors);

struct ChallengeField {
  std::string field_key;
  std::string type = "text";
  std::string label;
  bool required = false;
  std::optional<std::string> placeholder;
  std::optional<std::string> initial_value;
  std::optional<std::string> sub_text;
  std::optional<std::vector<std::string>> choices;
};

// None without a text `field_key`.
std::optional<ChallengeField> parse_challenge_field(const Json& field);

struct FlowChallenge {
  enum class Kind { Prompt, Email, Redirect, Other };
  Kind kind = Kind::Other;
  std::string title;      // Prompt, Email
  std::string to;         // Redirect
  std::string component;  // Other
  std::vector<ChallengeField> fields;  // Prompt
  // Field key → the `string` texts of its errors, in the server's key order.
  std::vector<std::pair<std::string, std::vector<std::string>>> response_errors;  // Prompt
};

// Looks at `component` only.
FlowChallenge parse_flow_challenge(const Json& challenge);

struct LoginSource {
  std::string slug;
  std::string name;
  std::optional<std::string> icon_url;
};

// The slug after the first "login" or "callback" path segment; none when there is none.
std::optional<std::string> source_slug_from_url(std::string_view url);
std::optional<LoginSource> parse_login_source(const Json& source);
std::vector<LoginSource> parse_login_sources(const Json& challenge);
// [{"slug","name","icon_url"(or null)}, …]
Json login_sources_json(const std::vector<LoginSource>& sources);

// The registration flow's executor URL, returning to `authorize_url` when it ends.
std::string enrollment_flow_url(std::string_view origin, std::string_view authorize_url);

// What enrollment shows the front end.
struct FlowStep {
  enum class Kind { Fields, EmailPending, Done };
  Kind kind = Kind::Done;
  std::string title;
  std::vector<ChallengeField> fields;
  std::vector<std::pair<std::string, std::vector<std::string>>> errors;
};

// {"step":"fields","title","fields":[…],"errors":{…}}, {"step":"emailPending","title"} or
// {"step":"done"}.
Json flow_step_json(const FlowStep& step);
// One field with the keys fieldKey, type, label, required, placeholder, initialValue, subText,
// choices (the optional ones null when absent).
Json flow_field_json(const ChallengeField& field);

}  // namespace korvane::plugins::auth
