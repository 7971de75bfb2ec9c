/*
 * Reads flow executor challenge JSON into plain structs and writes the front end's step JSON back.
 * Every read goes through member and text_member, which yield nothing for a non-object or a
 * wrong-typed value, so malformed input ends in empty strings, defaults or skipped entries instead
 * of throwing. parse_flow_challenge branches on the component text alone. parse_login_sources gets
 * each source's slug from its challenge URLs through source_slug_from_url. flow_step_json and
 * flow_field_json serialise what enrollment shows.
 */
#include "plugins/auth/challenge.h"

#include <algorithm>

#include "base/url.h"
#include "net/headers.h"
#include "plugins/auth/text.h"

namespace korvane::plugins::auth {

namespace {

// Null for a holder that is not an object or for a missing key; callers check the value's type
// themselves.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value that is present but not a string counts as absent, e.g. {"component":5} gives nullopt.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Empty when flow_info or its title is missing or is not text.
std::string flow_title(const Json& challenge) {
  const Json* info = member(challenge, "flow_info");
  if (!info) return {};
  return text_member(*info, "title").value_or("");
}

}  // namespace

std::string challenge_component(const Json& challenge) { return text_member(challenge, "component").value_or(""); }

bool is_redirect_challenge(const Json& challenge) {
  // Either marker suffices, and type is checked first; a non-object challenge yields false on
  // both.
  if (text_member(challenge, "type") == "redirect") return true;
  return text_member(challenge, "component") == "xak-flow-redirect";
}

std::optional<std::string> challenge_to(const Json& challenge) { return text_member(challenge, "to"); }

std::string format_response_errors(const Json& response_errors) {
  if (!response_errors.is_object()) return "Authentication error";
  std::vector<std::string> keys;
  // Keys are collected and sorted so messages come out in byte order, not the object's own order,
  // e.g. password before uid_field.
  for (auto it = response_errors.begin(); it != response_errors.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> messages;
  for (const auto& key : keys) {
    const Json& list = response_errors.at(key);
    if (!list.is_array()) continue;
    for (const auto& error : list) {
      // Prefers string, then code, then "?" when neither is text; an error entry that is not an
      // object also gives "?".
      std::string text = text_member(error, "string").value_or(text_member(error, "code").value_or("?"));
      if (key == "__all__" || key == "non_field_errors") {
        // Under __all__ or non_field_errors, a text containing the wrong-password phrase in any
        // case returns the fixed wrong-password text at once, dropping every other message; under
        // a field key the same text is shown as "key: text".
        if (net::ascii_lower(text).find("invalid password") != std::string::npos) return "Неверный логин или пароль.";
        messages.push_back(std::move(text));
      } else {
        messages.push_back(key + ": " + text);
      }
    }
  }
  // Also reached when every value was a non-array, e.g. {"x":"text"}.
  if (messages.empty()) return "Authentication error";
  std::string joined;
  // Messages are joined with line feeds and no trailing one.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) joined += '\n';
    joined += messages[i];
  }
  return joined;
}

std::optional<ChallengeField> parse_challenge_field(const Json& field) {
  auto key = text_member(field, "field_key");
  if (!key) return std::nullopt;
  ChallengeField f;
  f.field_key = std::move(*key);
  if (auto type = text_member(field, "type")) f.type = std::move(*type);
  f.label = text_member(field, "label").value_or("");
  // required is taken only when it is boolean, so "yes" leaves it false; type keeps "text" only
  // when absent or not text, and an empty string is kept.
  if (const Json* req = member(field, "required"); req && req->is_boolean()) f.required = req->get<bool>();
  f.placeholder = text_member(field, "placeholder");
  f.initial_value = text_member(field, "initial_value");
  f.sub_text = text_member(field, "sub_text");
  if (const Json* choices = member(field, "choices"); choices && choices->is_array()) {
    std::vector<std::string> texts;
    // Non-string choices are dropped, so ["x",1,"y"] becomes ["x","y"]; a choices value that is
    // not an array leaves the optional empty.
    for (const auto& c : *choices)
      if (c.is_string()) texts.push_back(c.get<std::string>());
    f.choices = std::move(texts);
  }
  return f;
}

FlowChallenge parse_flow_challenge(const Json& challenge) {
  FlowChallenge c;
  const std::string component = challenge_component(challenge);
  if (component == "ak-stage-email") {
    c.kind = FlowChallenge::Kind::Email;
    c.title = flow_title(challenge);
  } else if (component == "xak-flow-redirect") {
    c.kind = FlowChallenge::Kind::Redirect;
    c.to = challenge_to(challenge).value_or("");
  } else if (component == "ak-stage-prompt") {
    c.kind = FlowChallenge::Kind::Prompt;
    c.title = flow_title(challenge);
    // Fields without a text field_key are skipped, and the rest keep their order.
    if (const Json* fields = member(challenge, "fields"); fields && fields->is_array())
      for (const auto& f : *fields)
        if (auto field = parse_challenge_field(f)) c.fields.push_back(std::move(*field));
    if (const Json* errors = member(challenge, "response_errors"); errors && errors->is_object())
      for (auto it = errors->begin(); it != errors->end(); ++it) {
        std::vector<std::string> texts;
        // A key whose value is not an array still gets an entry with no texts, and errors without
        // a text string are dropped; e.g. "x":5 becomes ("x", []).
        if (it->is_array())
          for (const auto& e : *it)
            if (auto s = text_member(e, "string")) texts.push_back(std::move(*s));
        c.response_errors.emplace_back(it.key(), std::move(texts));
      }
  } else {
    // type is never consulted, so a redirect by type alone lands here, with an empty component
    // when that key is absent.
    c.kind = FlowChallenge::Kind::Other;
    c.component = component;
  }
  return c;
}

std::optional<std::string> source_slug_from_url(std::string_view url) {
  std::string path;
  // Absolute URLs use their parsed path. Otherwise only text starting with '/' is accepted, cut at
  // the first '?' or '#', so source/oauth/login/github/ gives none.
  if (auto parsed = base::parse_url(url); parsed.ok()) {
    path = parsed->path;
  } else {
    if (url.empty() || url.front() != '/') return std::nullopt;
    path = std::string(url.substr(0, url.find_first_of("?#")));
  }
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  // Splitting keeps empty segments: /a/login// yields "", "a", "login", "", "", so a doubled slash
  // gives an empty slug rather than none.
  while (true) {
    auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (segments[i] == "login" || segments[i] == "callback") {
      // Only the first marker counts, and a marker as the last segment gives none, e.g.
      // /source/oauth/login.
      if (i + 1 >= segments.size()) return std::nullopt;
      return std::string(segments[i + 1]);
    }
  return std::nullopt;
}

std::optional<LoginSource> parse_login_source(const Json& source) {
  auto name = text_member(source, "name");
  if (!name) return std::nullopt;
  const Json* challenge = member(source, "challenge");
  if (!challenge) return std::nullopt;
  // Tries redirect_uri, challenge and to in that order; a value without a slug falls through to
  // the next key, and the first slug found wins.
  for (const char* key : {"redirect_uri", "challenge", "to"}) {
    auto url = text_member(*challenge, key);
    if (!url) continue;
    if (auto slug = source_slug_from_url(*url))
      return LoginSource{std::move(*slug), std::move(*name), text_member(source, "icon_url")};
  }
  return std::nullopt;
}

std::vector<LoginSource> parse_login_sources(const Json& challenge) {
  std::vector<LoginSource> out;
  const Json* sources = member(challenge, "sources");
  if (!sources || !sources->is_array()) return out;
  for (const auto& s : *sources)
    if (auto source = parse_login_source(s)) out.push_back(std::move(*source));
  return out;
}

Json login_sources_json(const std::vector<LoginSource>& sources) {
  Json out = Json::array();
  for (const auto& s : sources)
    out.push_back(Json{{"slug", s.slug}, {"name", s.name}, {"icon_url", base::json::or_null(s.icon_url)}});
  return out;
}

std::string enrollment_flow_url(std::string_view origin, std::string_view authorize_url) {
  std::string_view rest = authorize_url;
  // The origin is stripped only when authorize_url starts with it, so an authorize URL on another
  // origin is encoded whole.
  if (rest.substr(0, origin.size()) == origin) rest.remove_prefix(origin.size());
  return std::string(origin) + "/api/v3/flows/executor/korvane-enrollment/?next=" + percent_encode_unreserved(rest);
}

Json flow_field_json(const ChallengeField& f) {
  // choices stays JSON null when the field has none, distinct from an empty array.
  Json choices = nullptr;
  if (f.choices) {
    choices = Json::array();
    for (const auto& c : *f.choices) choices.push_back(c);
  }
  return Json{{"fieldKey", f.field_key},
              {"type", f.type},
              {"label", f.label},
              {"required", f.required},
              {"placeholder", base::json::or_null(f.placeholder)},
              {"initialValue", base::json::or_null(f.initial_value)},
              {"subText", base::json::or_null(f.sub_text)},
              {"choices", std::move(choices)}};
}

Json flow_step_json(const FlowStep& step) {
  switch (step.kind) {
    case FlowStep::Kind::Fields: {
      Json fields = Json::array();
      for (const auto& f : step.fields) fields.push_back(flow_field_json(f));
      Json errors = Json::object();
      // Pairs are assigned by key, so a repeated key keeps the last texts.
      for (const auto& [key, texts] : step.errors) errors[key] = texts;
      return Json{{"step", "fields"}, {"title", step.title}, {"fields", std::move(fields)}, {"errors", std::move(errors)}};
    }
    case FlowStep::Kind::EmailPending:
      return Json{{"step", "emailPending"}, {"title", step.title}};
    case FlowStep::Kind::Done:
      // Breaks to the shared return below, which also serves a kind value outside the enumerators.
      break;
  }
  return Json{{"step", "done"}};
}

}  // namespace korvane::plugins::auth
