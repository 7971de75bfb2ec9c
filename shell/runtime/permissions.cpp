/*
 * Resolves capabilities against permission manifests into an access list of granted and denied
 * command keys with their scopes, then decides each call against it. resolve_capabilities expands
 * permission sets recursively and files scope entries either under a numbered scope tied to the
 * grants or under a module-wide global scope. PermissionAuthority::make compiles each grant's
 * window and webview label globs and remote URL pattern once, in lists parallel to the grants of
 * each key. decide() filters grants by the deny list, the caller's origin and its labels. scope_of
 * and url_scope merge the selected grants' scopes, read as globs for opener and as URL patterns
 * for http.
 */
#include "shell/runtime/permissions.h"

#include <regex>

#include <fmt/format.h>

#include "base/url.h"

namespace korvane::shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kCorePrefix = "core:";

// Splits at the last colon: "core:window:default" gives ("core:window", "default"); with no colon
// the manifest part is empty.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference) {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {{}, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// The module name a manifest's commands are invoked under.
std::string_view module_of_manifest(std::string_view manifest_key) {
  // "core:window" gives "window"; any other key stands as it is.
  if (manifest_key.substr(0, kCorePrefix.size()) == kCorePrefix) return manifest_key.substr(kCorePrefix.size());
  return manifest_key;
}

// The module part of a command key: "plugin:<module>|…", or the application's manifest key.
std::string_view module_of_key(std::string_view key) {
  // Keys without the "plugin:" prefix are application commands. "plugin:window|close" gives
  // "window"; "plugin:window" with no bar gives an empty module, which manifest_of_command treats
  // as unknown.
  if (key.substr(0, kPluginPrefix.size()) != kPluginPrefix) return kAppManifest;
  auto rest = key.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return {};
  return rest.substr(0, bar);
}

// ---- label globs: '*' any run, '?' one character, "[…]" / "[!…]" a class ----

struct LabelGlob {
  struct Token {
    enum class Kind { Literal, Any, One, Class } kind;
    char ch = 0;
    std::string set;
    bool negated = false;
    static Token of(Kind kind, char ch = 0) { return Token{kind, ch, {}, false}; }
  };
  std::vector<Token> tokens;

  // '*' becomes Any, '?' One, "[…]" a Class negated by a leading '!' or '^', a backslash makes the
  // next character literal, and everything else is literal. Only an unclosed bracket is an error;
  // a backslash at the very end stays a literal backslash.
  static base::Result<LabelGlob> compile(std::string_view pattern) {
    LabelGlob glob;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == '*') {
        glob.tokens.push_back(Token::of(Token::Kind::Any));
      } else if (c == '?') {
        glob.tokens.push_back(Token::of(Token::Kind::One));
      } else if (c == '[') {
        Token t = Token::of(Token::Kind::Class);
        std::size_t j = i + 1;
        if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
          t.negated = true;
          ++j;
        }
        std::size_t start = j;
        // A ']' right after the opening bracket belongs to the set.
        if (j < pattern.size() && pattern[j] == ']') ++j;
        while (j < pattern.size() && pattern[j] != ']') ++j;
        if (j >= pattern.size()) return base::err(fmt::format("invalid glob `{}`: unclosed '['", pattern));
        // "[!a-c]" gives a negated class with set "a-c"; i then rests on the ']' and the loop
        // steps past it.
        t.set = std::string(pattern.substr(start, j - start));
        glob.tokens.push_back(std::move(t));
        i = j;
      } else if (c == '\\' && i + 1 < pattern.size()) {
        glob.tokens.push_back(Token::of(Token::Kind::Literal, pattern[++i]));
      } else {
        glob.tokens.push_back(Token::of(Token::Kind::Literal, c));
      }
    }
    return glob;
  }

  // A character between two others forms an inclusive range, compared by char value. A '-' at
  // either end is literal: in "a-" there is no third character, so 'a' and '-' each match only
  // themselves.
  static bool in_set(const std::string& set, char c) {
    for (std::size_t k = 0; k < set.size(); ++k) {
      if (k + 2 < set.size() && set[k + 1] == '-') {
        if (c >= set[k] && c <= set[k + 2]) return true;
        k += 2;
      } else if (set[k] == c) {
        return true;
      }
    }
    return false;
  }

  bool matches(std::string_view text) const {
    // Iterative wildcard matching with one back-track point for the last '*'.
    std::size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
    while (t < text.size()) {
      if (p < tokens.size()) {
        const auto& tok = tokens[p];
        bool one = false;
        switch (tok.kind) {
          case Token::Kind::Literal: one = tok.ch == text[t]; break;
          case Token::Kind::One: one = true; break;
          case Token::Kind::Class: one = in_set(tok.set, text[t]) != tok.negated; break;
          case Token::Kind::Any:
            star_p = p++;
            star_t = t;
            continue;
        }
        if (one) {
          ++p;
          ++t;
          continue;
        }
      }
      // On a mismatch after a '*', that star takes one more character and matching restarts after
      // it. "a*c" against "abbc" retries at t=2, then at t=3, where 'c' matches. With no earlier
      // star a mismatch fails.
      if (star_p == std::string_view::npos) return false;
      p = star_p + 1;
      t = ++star_t;
    }
    while (p < tokens.size() && tokens[p].kind == Token::Kind::Any) ++p;
    return p == tokens.size();
  }
};

// ---- URL globs of the opener ----

// '*' is any run of characters (slashes included); every other character stands for itself.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Same single back-track scheme as LabelGlob::matches, on raw characters with no escapes or
  // classes.
  std::size_t t = 0, p = 0, star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_glob_match(std::string_view pattern, std::string_view url) {
  constexpr std::string_view any_path = "/**";
  if (pattern.size() >= any_path.size() && pattern.substr(pattern.size() - any_path.size()) == any_path) {
    // A final "/**" is any remaining path, none included.
    auto head = std::string(pattern.substr(0, pattern.size() - any_path.size()));
    return wildcard_match(head, url) || wildcard_match(head + "/*", url);
  }
  return wildcard_match(pattern, url);
}

// ---- URL patterns of the http module ----

// Scans a pattern outside regular-expression groups and escapes.
struct PatternScanner {
  std::string_view text;
  // Position of the first top-level character of `stops` at or after `from`, or npos.
  std::size_t find_top(std::size_t from, std::string_view stops) const {
    int depth = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth > 0) --depth;
      } else if (depth == 0 && stops.find(c) != std::string_view::npos) {
        return i;
      }
    }
    return std::string_view::npos;
  }
};

std::string regex_escape(char c) {
  // ECMAScript metacharacters get a backslash, so literal pattern text matches itself.
  static constexpr std::string_view special = R"(\^$.|?*+()[]{})";
  if (special.find(c) != std::string_view::npos) return std::string{'\\', c};
  return std::string{c};
}

// '*' becomes ".*", a backslash escapes the next character, a "(…)" group is copied verbatim as a
// regular-expression group, and all else is escaped. "*.x(a|b)" becomes the regex .*\.x(a|b).
base::Result<std::string> component_regex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '*') {
      out += ".*";
    } else if (c == '\\' && i + 1 < text.size()) {
      out += regex_escape(text[++i]);
    } else if (c == '(') {
      int depth = 1;
      std::size_t j = i + 1;
      for (; j < text.size() && depth > 0; ++j) {
        if (text[j] == '\\') ++j;
        else if (text[j] == '(') ++depth;
        else if (text[j] == ')') --depth;
      }
      if (depth != 0) return base::err(fmt::format("unbalanced '(' in `{}`", text));
      out += "(";
      out += text.substr(i + 1, j - i - 2);
      out += ")";
      // After the scan j is one past the closing ')', so the copy drops both parentheses and i
      // lands on ')' for the loop's increment.
      i = j - 1;
    } else {
      out += regex_escape(c);
    }
  }
  return out;
}

struct UrlPattern {
  struct Component {
    bool any = false;
    std::regex re;
    bool matches(const std::string& value) const { return any || std::regex_match(value, re); }
  };
  Component protocol, hostname, port, pathname, search, hash;

  // Only path, query and fragment treat empty text as "any". An empty scheme, host or port
  // compiles to a regex that accepts only empty text. A regex that std::regex rejects becomes an
  // error instead of an exception.
  static base::Result<Component> make(std::string_view text, bool empty_is_any) {
    Component c;
    if (empty_is_any && text.empty()) {
      c.any = true;
      return c;
    }
    auto re = component_regex(text);
    if (!re.ok()) return std::move(re).take_error();
    try {
      c.re = std::regex(*re, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      return base::err(fmt::format("invalid regular expression in `{}`: {}", text, e.what()));
    }
    return c;
  }

  static base::Result<UrlPattern> compile(std::string_view pattern) {
    PatternScanner scan{pattern};
    auto colon = scan.find_top(0, ":");
    if (colon == std::string_view::npos || pattern.substr(colon, 3) != "://")
      return base::err(fmt::format("URL pattern `{}` has no scheme and authority", pattern));
    auto scheme = pattern.substr(0, colon);
    std::size_t auth_start = colon + 3;
    auto auth_end = scan.find_top(auth_start, "/?#");
    if (auth_end == std::string_view::npos) auth_end = pattern.size();
    auto authority = pattern.substr(auth_start, auth_end - auth_start);
    std::string_view host = authority, port;
    PatternScanner auth_scan{authority};
    std::size_t host_end = 0;
    // For a bracketed IPv6 host the port colon is searched only after ']', so the address's own
    // colons do not split it.
    if (!authority.empty() && authority[0] == '[') {
      host_end = authority.find(']');
      host_end = host_end == std::string_view::npos ? authority.size() : host_end + 1;
    }
    auto port_colon = auth_scan.find_top(host_end, ":");
    if (port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    std::string_view path, query, fragment;
    auto rest = pattern.substr(auth_end);
    PatternScanner rest_scan{rest};
    auto q = rest_scan.find_top(0, "?#");
    path = rest.substr(0, q);
    if (q != std::string_view::npos) {
      auto tail = rest.substr(q);
      // Searched from 1 to skip the leading '?' or '#'. "?a#b" gives h=2, query "a", fragment "b".
      auto h = PatternScanner{tail}.find_top(1, "#");
      if (tail[0] == '?') {
        query = tail.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1);
        if (h != std::string_view::npos) fragment = tail.substr(h + 1);
      } else {
        fragment = tail.substr(1);
      }
    }
    // An explicit default port is the same as none.
    if (auto def = base::default_port(scheme); def && port == std::to_string(*def)) port = {};
    if (path == "/") path = {};

    UrlPattern up;
    auto p = make(scheme, false);
    auto h = make(host, false);
    auto o = make(port, false);  // empty: only the default port
    auto pa = make(path, true);
    auto s = make(query, true);
    auto f = make(fragment, true);
    for (auto* r : {&p, &h, &o, &pa, &s, &f})
      if (!r->ok()) return base::err(fmt::format("invalid URL pattern `{}`: {}", pattern, r->error()));
    up.protocol = std::move(*p);
    up.hostname = std::move(*h);
    up.port = std::move(*o);
    up.pathname = std::move(*pa);
    up.search = std::move(*s);
    up.hash = std::move(*f);
    return up;
  }

  // A URL with no port, query or fragment is matched as empty text, so a component pattern of "*"
  // still accepts it.
  bool matches(const base::Url& url) const {
    return protocol.matches(url.scheme) && hostname.matches(url.host) &&
           port.matches(url.port ? std::to_string(*url.port) : std::string()) && pathname.matches(url.path) &&
           search.matches(url.query.value_or("")) && hash.matches(url.fragment.value_or(""));
  }
};

}  // namespace

// ---- manifests ----

std::string command_key(std::string_view manifest_key, std::string_view command) {
  // "core:window" with "close" gives "plugin:window|close"; application commands keep their bare
  // name.
  if (manifest_key == kAppManifest) return std::string(command);
  return fmt::format("{}{}|{}", kPluginPrefix, module_of_manifest(manifest_key), command);
}

// A "core:" manifest of the module is tried before a manifest keyed by the module itself, so the
// core one wins. Application keys go straight to the application manifest.
const Manifest* manifest_of_command(const ManifestTable& table, std::string_view key) {
  auto module = module_of_key(key);
  if (module.empty()) return nullptr;
  if (module != kAppManifest) {
    if (auto it = table.find(fmt::format("{}{}", kCorePrefix, module)); it != table.end()) return &it->second;
  }
  auto it = table.find(std::string(module));
  return it == table.end() ? nullptr : &it->second;
}

// Looks up plain permissions only; a set's name gives null.
const Permission* find_permission(const ManifestTable& table, std::string_view reference) {
  auto [manifest_key, id] = split_reference(reference);
  auto m = table.find(std::string(manifest_key));
  if (m == table.end()) return nullptr;
  auto p = m->second.permissions.find(std::string(id));
  return p == m->second.permissions.end() ? nullptr : &p->second;
}

namespace {

struct Expanded {
  std::string manifest_key;
  const Permission* permission;
};

// A plain permission of that id wins over a set; otherwise a named set, or the manifest's default
// set for "default". References with a colon point into another manifest. A set that includes
// itself fails at depth nine instead of recursing for ever. A permission reached through two sets
// is listed twice.
base::Status expand(const ManifestTable& table, std::string_view manifest_key, std::string_view id,
                    std::vector<Expanded>& out, int depth) {
  auto m = table.find(std::string(manifest_key));
  if (m == table.end()) return base::err(fmt::format("unknown permission manifest `{}`", manifest_key));
  const Manifest& manifest = m->second;
  if (auto p = manifest.permissions.find(std::string(id)); p != manifest.permissions.end()) {
    // Stores the table's own key and a pointer into the table, so the table must outlive `out`.
    out.push_back({m->first, &p->second});
    return {};
  }
  const PermissionSet* set = nullptr;
  if (auto s = manifest.sets.find(std::string(id)); s != manifest.sets.end()) set = &s->second;
  else if (id == "default" && manifest.default_set) set = &*manifest.default_set;
  if (!set) return base::err(fmt::format("unknown permission `{}:{}`", manifest_key, id));
  if (depth > 8) return base::err(fmt::format("permission set `{}:{}` nests too deep", manifest_key, id));
  for (const auto& ref : set->permissions) {
    base::Status st;
    if (ref.find(':') != std::string::npos) {
      auto [mk, rid] = split_reference(ref);
      st = expand(table, mk, rid, out, depth + 1);
    } else {
      st = expand(table, manifest_key, ref, out, depth + 1);
    }
    if (!st.ok()) return st;
  }
  return {};
}

void append(std::vector<Json>& to, const std::optional<std::vector<Json>>& from) {
  if (from) to.insert(to.end(), from->begin(), from->end());
}

}  // namespace

base::Result<ResolvedAcl> resolve_capabilities(const ManifestTable& table,
                                               const std::vector<Capability>& capabilities) {
  ResolvedAcl acl;
  // Numbers start at 1 and each scoped permission with commands takes a fresh one, even when the
  // same permission appears again.
  std::uint64_t next_scope = 1;
  for (const auto& cap : capabilities) {
    for (const auto& entry : cap.permissions) {
      auto [manifest_key, id] = split_reference(entry.permission);
      std::vector<Expanded> expanded;
      if (auto st = expand(table, manifest_key, id, expanded, 0); !st.ok()) return std::move(st).take_error();
      for (const auto& e : expanded) {
        const Permission& p = *e.permission;
        // Scoped when either the capability entry or the permission carries allow or deny entries.
        // With commands, the entries go to a numbered scope that only these grants point to.
        // Without commands, they go to the module's global scope, which scope_of adds for every
        // command of that module.
        bool scoped = entry.allow || entry.deny || p.scope_allow || p.scope_deny;
        bool has_commands = !p.commands_allow.empty() || !p.commands_deny.empty();
        std::optional<std::uint64_t> scope_no;
        if (scoped) {
          Scope* target;
          if (has_commands) {
            scope_no = next_scope++;
            target = &acl.scopes[*scope_no];
          } else {
            target = &acl.global[std::string(module_of_manifest(e.manifest_key))];
          }
          append(target->allow, p.scope_allow);
          append(target->allow, entry.allow);
          append(target->deny, p.scope_deny);
          append(target->deny, entry.deny);
        }
        // A grant holds no scope number when the permission is unscoped or has no commands.
        Grant grant{cap.context, cap.windows, cap.webviews, scope_no};
        for (const auto& c : p.commands_allow) acl.granted[command_key(e.manifest_key, c)].push_back(grant);
        // decide() only checks whether a key has any denial; the grant stored with it is not
        // consulted.
        for (const auto& c : p.commands_deny) acl.denied[command_key(e.manifest_key, c)].push_back(grant);
      }
    }
  }
  return acl;
}

// ---- URL scopes ----

struct UrlScope::Matcher {
  std::string glob;
  std::optional<UrlPattern> pattern;
};

// Entries without a string "url" are skipped. In Pattern mode an entry that fails to compile is
// dropped too, so it neither allows nor denies.
UrlScope::UrlScope(Rule rule, const CallScope& scope) : rule_(rule) {
  auto compile = [&](const std::vector<Json>& entries, std::vector<std::shared_ptr<const Matcher>>& out) {
    for (const auto& e : entries) {
      // Entries of another shape are not URL entries and match nothing.
      if (!e.is_object() || !e.contains("url") || !e["url"].is_string()) continue;
      auto text = e["url"].get<std::string>();
      auto m = std::make_shared<Matcher>();
      if (rule == Rule::Glob) {
        m->glob = std::move(text);
      } else {
        auto p = UrlPattern::compile(text);
        if (!p.ok()) continue;
        m->pattern = std::move(*p);
      }
      out.push_back(std::move(m));
    }
  };
  compile(scope.allow, allow_);
  compile(scope.deny, deny_);
}

// Deny entries are checked before allow entries, and with no allow entries every URL is refused.
// In Pattern mode a URL that does not parse is refused before any entry is tried.
bool UrlScope::allows(std::string_view url) const {
  std::optional<base::Url> parsed;
  if (rule_ == Rule::Pattern) {
    auto p = base::parse_url(url);
    if (!p.ok()) return false;
    parsed = std::move(*p);
  }
  auto hit = [&](const Matcher& m) {
    return rule_ == Rule::Glob ? url_glob_match(m.glob, url) : m.pattern->matches(*parsed);
  };
  for (const auto& m : deny_)
    if (hit(*m)) return false;
  for (const auto& m : allow_)
    if (hit(*m)) return true;
  return false;
}

base::Status UrlScope::check(std::string_view url) const {
  if (allows(url)) return {};
  // The error text depends on the rule: one wording for opener globs, another for http patterns.
  if (rule_ == Rule::Glob) return base::err(fmt::format("Not allowed to open url {}", url));
  return base::err(fmt::format("url not allowed on the configured scope: {}", url));
}

bool shell_open_allowed(std::string_view target) {
  // Needs one of the three prefixes followed by at least two more characters, the first a word
  // character: "tel:12" passes, "tel:1" does not.
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)", std::regex::ECMAScript);
  return std::regex_search(target.begin(), target.end(), rule);
}

// ---- the authority ----

struct PermissionAuthority::Compiled {
  struct CompiledGrant {
    std::vector<LabelGlob> windows;
    std::vector<LabelGlob> webviews;
    std::optional<UrlPattern> remote;
  };
  // Parallel to the grants of each key.
  std::map<std::string, std::vector<CompiledGrant>, std::less<>> granted;
};

PermissionAuthority::PermissionAuthority(ManifestTable manifests, ResolvedAcl acl, std::string page_origin,
                                         std::shared_ptr<const Compiled> compiled)
    : manifests_(std::move(manifests)),
      acl_(std::move(acl)),
      page_origin_(std::move(page_origin)),
      compiled_(std::move(compiled)) {}

base::Result<std::shared_ptr<PermissionAuthority>> PermissionAuthority::make(ManifestTable manifests, ResolvedAcl acl,
                                                                           std::string page_origin) {
  // Any glob or remote pattern that fails to compile makes the whole authority fail to build;
  // grants that are not remote get no pattern.
  auto compiled = std::make_shared<Compiled>();
  for (const auto& [key, grants] : acl.granted) {
    auto& out = compiled->granted[key];
    for (const auto& g : grants) {
      Compiled::CompiledGrant cg;
      for (const auto& w : g.windows) {
        auto glob = LabelGlob::compile(w);
        if (!glob.ok()) return std::move(glob).take_error();
        cg.windows.push_back(std::move(*glob));
      }
      for (const auto& w : g.webviews) {
        auto glob = LabelGlob::compile(w);
        if (!glob.ok()) return std::move(glob).take_error();
        cg.webviews.push_back(std::move(*glob));
      }
      if (g.context.remote) {
        auto p = UrlPattern::compile(g.context.url_pattern);
        if (!p.ok()) return std::move(p).take_error();
        cg.remote = std::move(*p);
      }
      out.push_back(std::move(cg));
    }
  }
  return std::make_shared<PermissionAuthority>(std::move(manifests), std::move(acl), std::move(page_origin),
                                               std::move(compiled));
}

bool PermissionAuthority::is_local(std::string_view origin_url) const {
  if (origin_url.empty()) return false;
  auto url = base::parse_url(origin_url);
  if (!url.ok() || !url->has_host()) return false;
  std::string origin = url->scheme + "://" + url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin == page_origin_;
}

// Any denial of the key refuses the call whatever the caller. Otherwise a grant applies when its
// context fits and a label fits: remote grants only for non-local pages whose parsed URL matches
// the grant's pattern, local grants only for the local origin. Every refusal has the same text.
base::Result<std::vector<Grant>> PermissionAuthority::decide(std::string_view key, const Caller& caller) const {
  auto refused = [&] { return base::err(fmt::format("Command {} not allowed by ACL", key)); };
  std::string key_text(key);
  if (acl_.denied.count(key_text)) return refused();
  auto it = acl_.granted.find(key_text);
  if (it == acl_.granted.end()) return refused();
  // make() built compiled_ from the same granted map, so this key is always found and its list is
  // parallel to it->second.
  const auto& compiled = compiled_->granted.find(key)->second;
  bool local = is_local(caller.origin_url);
  std::optional<base::Url> page;
  if (!local) {
    if (auto u = base::parse_url(caller.origin_url); u.ok()) page = std::move(*u);
  }
  std::vector<Grant> selected;
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    const auto& g = it->second[i];
    const auto& cg = compiled[i];
    bool context_ok = g.context.remote ? (!local && page && cg.remote->matches(*page)) : local;
    if (!context_ok) continue;
    bool label_ok = false;
    // The caller's webview is tried against the webview globs and its window against the window
    // globs; a grant with neither list matches no caller.
    for (const auto& w : cg.webviews) label_ok = label_ok || w.matches(caller.webview);
    for (const auto& w : cg.windows) label_ok = label_ok || w.matches(caller.window);
    if (label_ok) selected.push_back(g);
  }
  if (selected.empty()) return refused();
  return selected;
}

base::Status PermissionAuthority::check(const Invoke& call) const {
  // The webview label is taken to be the window label, as each window has a single web view.
  auto d = decide(call.command, Caller{call.window, call.window, call.origin_url});
  if (!d.ok()) return std::move(d).take_error();
  return {};
}

// Concatenates the numbered scopes of the selected grants, then the global scope of the command's
// module; grants without a scope add nothing.
base::Result<CallScope> PermissionAuthority::scope_of(const Invoke& call) const {
  auto d = decide(call.command, Caller{call.window, call.window, call.origin_url});
  if (!d.ok()) return std::move(d).take_error();
  CallScope out;
  for (const auto& g : *d) {
    if (!g.scope) continue;
    if (auto s = acl_.scopes.find(*g.scope); s != acl_.scopes.end()) {
      out.allow.insert(out.allow.end(), s->second.allow.begin(), s->second.allow.end());
      out.deny.insert(out.deny.end(), s->second.deny.begin(), s->second.deny.end());
    }
  }
  if (auto gs = acl_.global.find(std::string(module_of_key(call.command))); gs != acl_.global.end()) {
    out.allow.insert(out.allow.end(), gs->second.allow.begin(), gs->second.allow.end());
    out.deny.insert(out.deny.end(), gs->second.deny.begin(), gs->second.deny.end());
  }
  return out;
}

base::Result<UrlScope> PermissionAuthority::url_scope(const Invoke& call) const {
  // Only commands of the opener and http modules have URL scopes; every other module gets an error
  // without the ACL being consulted.
  auto module = module_of_key(call.command);
  UrlScope::Rule rule;
  if (module == "opener") rule = UrlScope::Rule::Glob;
  else if (module == "http") rule = UrlScope::Rule::Pattern;
  else return base::err(fmt::format("Command {} has no URL scope", call.command));
  auto scope = scope_of(call);
  if (!scope.ok()) return std::move(scope).take_error();
  return UrlScope(rule, *scope);
}

base::Status PermissionAuthority::allowed_url(const Invoke& call, std::string_view url) const {
  // A call the ACL refuses fails here with the ACL error before the URL is looked at.
  auto scope = url_scope(call);
  if (!scope.ok()) return std::move(scope).take_error();
  return scope->check(url);
}

}  // namespace korvane::shell
