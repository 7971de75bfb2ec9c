#pragma once
// The permission authority: manifests name what can be granted, capabilities grant it to
// windows, and every call from the page is checked against the resulting granted set before any
// of its arguments is read. Scopes carry the URL allow-lists that the opener and http commands
// consult while they run.
//
// Only the application's own pages count as local: a call is local when Invoke::origin_url has
// the origin kAppPageOrigin (the custom scheme the shell serves the embedded front end from).
// A call without an origin URL, or from any other page, is remote, and no grant of ours admits
// a remote page.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/runtime/app.h"
#include "shell/runtime/invoke.h"

namespace korvane::shell {

inline constexpr std::string_view kAppPageOrigin = "korvane://localhost";

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // identifiers of the same manifest, or "manifest:id"
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;
  std::optional<Json> global_scope_schema;
};

// Ordered by manifest key: "__app-acl__" for the application's own commands, a plugin's name,
// or "core:<module>" for the shell's built-in modules.
using ManifestTable = std::map<std::string, Manifest>;

inline constexpr std::string_view kAppManifest = "__app-acl__";

// The key a command is invoked by: the bare name for the application's commands,
// "plugin:<module>|<command>" otherwise (a built-in "core:<module>" manifest gives <module>).
std::string command_key(std::string_view manifest_key, std::string_view command);
// The manifest that owns a command key, or nullptr.
const Manifest* manifest_of_command(const ManifestTable& table, std::string_view key);
// A permission by reference ("manifest:identifier", split at the last ':'), or nullptr.
const Permission* find_permission(const ManifestTable& table, std::string_view reference);

struct ExecutionContext {
  bool remote = false;
  std::string url_pattern;  // remote only: the page URLs admitted, in URL Pattern syntax
};

struct Grant {
  ExecutionContext context;
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
  std::optional<std::uint64_t> scope;
};

// Command key to its grants, ordered by key in byte order.
using GrantTable = std::map<std::string, std::vector<Grant>>;

struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};
using ScopeStore = std::map<std::uint64_t, Scope>;
using GlobalScope = std::map<std::string, Scope>;  // by module name

// Permissions given to windows: references to permissions or sets, each optionally with scope
// entries of its own.
struct CapabilityEntry {
  std::string permission;
  std::optional<std::vector<Json>> allow;
  std::optional<std::vector<Json>> deny;
};
struct Capability {
  ExecutionContext context;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<CapabilityEntry> permissions;
};

struct ResolvedAcl {
  GrantTable granted;
  GrantTable denied;
  ScopeStore scopes;
  GlobalScope global;
};

// Expands the capabilities against the manifests. Scope numbers start at 1 and follow the order
// of the entries, and within a set the set's order: every granted permission that carries scope
// entries (its own or its entry's) gets a scope of its own. A granted permission that allows no
// command adds its scope entries to its module's global scope.
base::Result<ResolvedAcl> resolve_capabilities(const ManifestTable& table,
                                               const std::vector<Capability>& capabilities);

// The scope entries an admitted call may consult.
struct CallScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// A URL allow-list read from scope entries of the form {"url": pattern}. Glob (the opener): '*'
// is any run of characters, a final "/**" any remaining path, every other character itself.
// Pattern (http): the URL Pattern rules with an omitted port meaning the default port, an omitted
// query or fragment and an empty or "/" path meaning anything, "*" any host or port, and a
// parenthesised part a regular expression over the whole component. A deny match wins.
// Compiled once; keep it for the redirect hops of one request.
class UrlScope {
 public:
  enum class Rule { Glob, Pattern };
  UrlScope() = default;
  UrlScope(Rule rule, const CallScope& scope);
  bool allows(std::string_view url) const;
  // Success, or "Not allowed to open url {}" (Glob) / "url not allowed on the configured
  // scope: {}" (Pattern).
  base::Status check(std::string_view url) const;

  struct Matcher;

 private:
  Rule rule_ = Rule::Pattern;
  std::vector<std::shared_ptr<const Matcher>> allow_;
  std::vector<std::shared_ptr<const Matcher>> deny_;
};

// The shell module's own rule for `open`: a mail link, a telephone link, or an http(s) URL.
bool shell_open_allowed(std::string_view target);

class PermissionAuthority final : public AccessPolicy {
 public:
  // Fails when a window or webview pattern, or a remote URL pattern, does not compile.
  static base::Result<std::shared_ptr<PermissionAuthority>> make(
      ManifestTable manifests, ResolvedAcl acl, std::string page_origin = std::string(kAppPageOrigin));

  struct Caller {
    std::string_view window;
    std::string_view webview;
    std::string_view origin_url;
  };
  // The grants that admit the call, or the refusal "Command {} not allowed by ACL".
  base::Result<std::vector<Grant>> decide(std::string_view key, const Caller& caller) const;

  // One web view per window, labelled like it.
  base::Status check(const Invoke& call) const override;

  // The scope entries of the call's selected grants plus its module's global scope.
  base::Result<CallScope> scope_of(const Invoke& call) const;
  // The URL allow-list of an admitted `plugin:opener|…` (Glob) or `plugin:http|…` (Pattern) call.
  base::Result<UrlScope> url_scope(const Invoke& call) const;
  // url_scope(call) and its check in one step.
  base::Status allowed_url(const Invoke& call, std::string_view url) const;

  bool is_local(std::string_view origin_url) const;

  const ManifestTable& manifests() const { return manifests_; }
  const ResolvedAcl& acl() const { return acl_; }

  struct Compiled;
  PermissionAuthority(ManifestTable manifests, ResolvedAcl acl, std::string page_origin,
                      std::shared_ptr<const Compiled> compiled);

 private:
  ManifestTable manifests_;
  ResolvedAcl acl_;
  std::string page_origin_;
  // Window patterns compiled when the authority is made, never per call. Read-only afterwards,
  // so calls from any thread decide without a lock.
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace korvane::shell
