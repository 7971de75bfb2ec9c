/*
 * Tests for the permission authority, built on one fixed manifest table from world(). Capabilities
 * are first expanded by resolve_capabilities into a ResolvedAcl, and PermissionAuthority::make
 * then compiles that into the object whose decide, check, scope_of and allowed_url calls are
 * checked. Scope numbering, global scopes, label globs, remote contexts and the two URL matching
 * rules are each driven through small case tables. The shell module's built-in open rule is tested
 * on its own at the end.
 */
#include "shell/runtime/permissions.h"

#include <gtest/gtest.h>

using namespace korvane;
using shell::Json;

namespace {

// A permission that allows the listed commands and carries no scope entries, so granting it never
// creates a scope.
shell::Permission allow(std::string id, std::vector<std::string> commands) {
  return shell::Permission{std::move(id), std::move(commands), {}, std::nullopt, std::nullopt};
}
// The mirror of allow: the commands go to the deny list, which the decision table shows wins over
// an allow of the same command.
shell::Permission deny(std::string id, std::vector<std::string> commands) {
  return shell::Permission{std::move(id), {}, std::move(commands), std::nullopt, std::nullopt};
}
// The identifier is copied before p is moved, so the map key is not read from a moved-from string.
// A second put with the same identifier leaves the first permission in place, because map::emplace
// does not overwrite.
void put(shell::Manifest& m, shell::Permission p) {
  auto id = p.identifier;
  m.permissions.emplace(std::move(id), std::move(p));
}
// Builds the {"url": pattern} entry form that UrlScope reads.
Json url(std::string u) { return Json{{"url", std::move(u)}}; }

// A small world: the application's manifest, a plugin with allow/deny pairs, a plugin with a
// scoped default set and a commandless scoped permission, and a built-in module.
shell::ManifestTable world() {
  // operator[] creates each manifest on first use. "dialog" and "shell" both define allow-open for
  // the same command name, so the tests can show that grants are kept apart per module.
  shell::ManifestTable t;
  put(t["__app-acl__"], allow("allow-files", {"open_file", "save_file"}));
  auto& vpn = t["vpn"];
  put(vpn, allow("allow-vpn-stop", {"vpn_stop"}));
  put(vpn, deny("deny-vpn-stop", {"vpn_stop"}));
  put(vpn, allow("allow-vpn-status", {"vpn_status"}));
  auto& net = t["net"];
  put(net, allow("allow-get", {"get"}));
  put(net, allow("allow-put", {"put"}));
  // Has no allow or deny commands but carries scope entries, so granting it only feeds the "net"
  // global scope.
  put(net, shell::Permission{"allow-defaults", {}, {}, std::vector<Json>{url("https://*")}, std::nullopt});
  // Set members named by bare identifier are looked up in the set's own manifest.
  net.default_set = shell::PermissionSet{"default", "", {"allow-get", "allow-put"}};
  auto& win = t["core:window"];
  put(win, allow("allow-title", {"title"}));
  win.default_set = shell::PermissionSet{"default", "", {"allow-title"}};
  // "core" has only a default set that points into another manifest. Split at the last ':', the
  // reference "core:window:default" names the set "default" of manifest "core:window", so nested
  // resolution gets exercised.
  t["core"].default_set = shell::PermissionSet{"default", "", {"core:window:default"}};
  put(t["dialog"], allow("allow-open", {"open"}));
  put(t["shell"], allow("allow-open", {"open"}));
  return t;
}

// A local capability (remote false, empty URL pattern) for the window label "main" and no webview
// globs.
shell::Capability main_window(std::vector<shell::CapabilityEntry> entries) {
  return shell::Capability{shell::ExecutionContext{}, {"main"}, {}, std::move(entries)};
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. The manifests are built twice, once for resolving and once for the authority to own.
std::shared_ptr<shell::PermissionAuthority> authority(std::vector<shell::Capability> caps) {
  auto acl = shell::resolve_capabilities(world(), caps);
  EXPECT_TRUE(acl.ok()) << acl.error();
  auto a = shell::PermissionAuthority::make(world(), std::move(*acl));
  EXPECT_TRUE(a.ok()) << a.error();
  return *a;
}

// The default origin lies under kAppPageOrigin, so a call is local unless the test says otherwise.
// The webview label is left unset, since check takes it to match the window.
shell::Invoke call(std::string command, std::string window = "main",
                   std::string origin = "korvane://localhost/index.html") {
  shell::Invoke c;
  c.command = std::move(command);
  c.window = std::move(window);
  c.origin_url = std::move(origin);
  return c;
}

}  // namespace

// A "core:" manifest prefix is dropped in the key, and manifest_of_command maps keys back to the
// owning manifest, including built-ins.
TEST(Permissions, CommandKeysAndManifestLookup) {
  auto t = world();
  EXPECT_EQ(shell::command_key("__app-acl__", "open_file"), "open_file");
  EXPECT_EQ(shell::command_key("vpn", "vpn_stop"), "plugin:vpn|vpn_stop");
  EXPECT_EQ(shell::command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(shell::manifest_of_command(t, "open_file"), &t["__app-acl__"]);
  EXPECT_EQ(shell::manifest_of_command(t, "plugin:window|title"), &t["core:window"]);
  EXPECT_EQ(shell::manifest_of_command(t, "plugin:dialog|open"), &t["dialog"]);
  EXPECT_EQ(shell::manifest_of_command(t, "plugin:nothing|x"), nullptr);
  ASSERT_NE(shell::find_permission(t, "core:window:allow-title"), nullptr);
  EXPECT_EQ(shell::find_permission(t, "core:window:allow-title")->commands_allow, std::vector<std::string>{"title"});
  EXPECT_EQ(shell::find_permission(t, "vpn:allow-nothing"), nullptr);
}

// Granted keys come out in byte order, so "open_file" < "plugin:…" < "save_file" because 'o' < 'p'
// < 's'. Only the net:default entry has scope entries: its members allow-get and allow-put get
// scopes 1 and 2, each holding the entry's allow list. core:default yields no scope.
TEST(Permissions, ResolvesNestedDefaultSetsAndNumbersScopesInOrder) {
  auto acl = shell::resolve_capabilities(
      world(), {main_window({{"core:default", std::nullopt, std::nullopt},
                             {"net:default", std::vector<Json>{url("http://a/**")}, std::nullopt},
                             {"__app-acl__:allow-files", std::nullopt, std::nullopt}})});
  ASSERT_TRUE(acl.ok()) << acl.error();
  std::vector<std::string> keys;
  for (const auto& [k, g] : acl->granted) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"open_file", "plugin:net|get", "plugin:net|put", "plugin:window|title",
                                            "save_file"}));
  // Each member of the scoped set gets a scope of its own, in the set's order.
  EXPECT_EQ(acl->granted["plugin:net|get"][0].scope, 1u);
  EXPECT_EQ(acl->granted["plugin:net|put"][0].scope, 2u);
  EXPECT_FALSE(acl->granted["plugin:window|title"][0].scope);
  ASSERT_EQ(acl->scopes.size(), 2u);
  EXPECT_EQ(acl->scopes[1].allow, std::vector<Json>{url("http://a/**")});
  EXPECT_EQ(acl->scopes[2].allow, acl->scopes[1].allow);
  EXPECT_TRUE(acl->denied.empty());
  // Global stays empty because allow-defaults is not a member of net's default set.
  EXPECT_TRUE(acl->global.empty());
}

// Granting the commandless permission admits no command at all; its own entries go to the module's
// global scope.
TEST(Permissions, CommandlessPermissionOnlyAddsItsScope) {
  auto acl = shell::resolve_capabilities(world(), {main_window({{"net:allow-defaults", std::nullopt, std::nullopt}})});
  ASSERT_TRUE(acl.ok());
  EXPECT_TRUE(acl->granted.empty());
  EXPECT_EQ(acl->global["net"].allow, std::vector<Json>{url("https://*")});
}

// The three references fail for an unknown manifest, an unknown identifier in a known manifest,
// and a default reference to a manifest that has no default set.
TEST(Permissions, UnknownReferencesFail) {
  for (const char* ref : {"nope:allow-x", "vpn:allow-nothing", "vpn:default"}) {
    auto acl = shell::resolve_capabilities(world(), {main_window({{ref, std::nullopt, std::nullopt}})});
    EXPECT_FALSE(acl.ok()) << ref;
  }
}

// Because deny-vpn-stop sits in the same capability, vpn_stop is refused although it is also
// allowed. Window labels are matched case-sensitively and in full. A local origin needs exactly
// the scheme and host of kAppPageOrigin with no port, and an empty or unparsable origin counts as
// remote. Application commands are reachable only by their bare name.
TEST(Permissions, DecisionTable) {
  auto a = authority({main_window({{"vpn:allow-vpn-stop", std::nullopt, std::nullopt},
                                   {"vpn:deny-vpn-stop", std::nullopt, std::nullopt},
                                   {"vpn:allow-vpn-status", std::nullopt, std::nullopt},
                                   {"dialog:allow-open", std::nullopt, std::nullopt},
                                   {"__app-acl__:allow-files", std::nullopt, std::nullopt}})});
  struct Case {
    std::string command, window, origin;
    bool admitted;
  } cases[] = {
      {"plugin:vpn|vpn_status", "main", "korvane://localhost/index.html", true},
      {"plugin:vpn|vpn_status", "main", "korvane://localhost/", true},
      {"plugin:vpn|vpn_stop", "main", "korvane://localhost/index.html", false},  // deny wins
      {"plugin:vpn|vpn_status", "Main", "korvane://localhost/index.html", false},
      {"plugin:vpn|vpn_status", "main2", "korvane://localhost/index.html", false},
      {"plugin:vpn|vpn_status", "main", "https://evil.example/index.html", false},
      {"plugin:vpn|vpn_status", "main", "korvane://localhost:8080/", false},
      {"plugin:vpn|vpn_status", "main", "korvane://otherhost/", false},
      {"plugin:vpn|vpn_status", "main", "", false},
      {"plugin:vpn|vpn_status", "main", "not a url", false},
      {"plugin:dialog|open", "main", "korvane://localhost/", true},
      {"plugin:shell|open", "main", "korvane://localhost/", false},  // same name, other module
      {"open_file", "main", "korvane://localhost/", true},
      {"plugin:__app-acl__|open_file", "main", "korvane://localhost/", false},
      {"Open_file", "main", "korvane://localhost/", false},
  };
  for (const auto& c : cases) {
    auto st = a->check(call(c.command, c.window, c.origin));
    EXPECT_EQ(st.ok(), c.admitted) << c.command << " " << c.window << " " << c.origin;
    if (!st.ok()) {
      // Every refusal carries the same message, with the key exactly as the caller gave it.
      EXPECT_EQ(st.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

// The remote grant admits only pages matching its URL pattern in windows matching "side-*", so
// even the application's own page is refused there. The webview grant matches on the webview label
// alone ("pane-[ab]" as a character class), whatever the window label is.
TEST(Permissions, LabelGlobsAndRemoteGrants) {
  shell::Capability remote{shell::ExecutionContext{true, "https://app.example/**"}, {"side-*"}, {}, {}};
  remote.permissions.push_back({"vpn:allow-vpn-status", std::nullopt, std::nullopt});
  shell::Capability webview{shell::ExecutionContext{}, {}, {"pane-[ab]"}, {}};
  webview.permissions.push_back({"dialog:allow-open", std::nullopt, std::nullopt});
  auto a = authority({remote, webview});
  using C = shell::PermissionAuthority::Caller;
  EXPECT_TRUE(a->decide("plugin:vpn|vpn_status", C{"side-1", "side-1", "https://app.example/x"}).ok());
  EXPECT_FALSE(a->decide("plugin:vpn|vpn_status", C{"side-1", "side-1", "https://other.example/x"}).ok());
  EXPECT_FALSE(a->decide("plugin:vpn|vpn_status", C{"side-1", "side-1", "korvane://localhost/"}).ok());
  EXPECT_FALSE(a->decide("plugin:vpn|vpn_status", C{"main", "main", "https://app.example/x"}).ok());
  EXPECT_TRUE(a->decide("plugin:dialog|open", C{"x", "pane-b", "korvane://localhost/"}).ok());
  EXPECT_FALSE(a->decide("plugin:dialog|open", C{"x", "pane-c", "korvane://localhost/"}).ok());
}

// The unclosed bracket makes the authority fail when it is made, not at the first call.
TEST(Permissions, BadWindowPatternFailsTheAuthority) {
  shell::ResolvedAcl acl;
  acl.granted["x"].push_back(shell::Grant{{}, {"ma[in"}, {}, std::nullopt});
  EXPECT_FALSE(shell::PermissionAuthority::make(world(), acl).ok());
}

// The allow list is the grant's own entries followed by the module's global entries; deny comes
// only from the grant here. A refused caller gets the ACL error, not an empty scope.
TEST(Permissions, ScopeOfCallJoinsGrantScopesAndGlobalScope) {
  auto a = authority({main_window({{"net:allow-get", std::vector<Json>{url("http://a/**")}, std::vector<Json>{url("http://a/x")}},
                                   {"net:allow-defaults", std::nullopt, std::nullopt}})});
  auto s = a->scope_of(call("plugin:net|get"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->allow, (std::vector<Json>{url("http://a/**"), url("https://*")}));
  EXPECT_EQ(s->deny, std::vector<Json>{url("http://a/x")});
  EXPECT_EQ(a->scope_of(call("plugin:net|get", "other")).error(), "Command plugin:net|get not allowed by ACL");
}

TEST(UrlScope, GlobRules) {
  shell::CallScope scope{{url("https://site.example/**"), url("https://h.example/exact"), url("mailto:*"),
                          Json("not an entry"), Json{{"url", 5}}},
                         {url("https://site.example/private*")}};
  shell::UrlScope s(shell::UrlScope::Rule::Glob, scope);
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://site.example/", true},
      {"https://site.example", true},
      {"https://site.example/a/b?c=d#e", true},
      {"https://site.example.evil.com/", false},
      {"https://site.example@evil.com/", false},
      {"HTTPS://SITE.EXAMPLE/", false},
      {"https://site.example/private/x", false},  // deny wins
      {"https://h.example/exact", true},
      {"https://h.example/exact/", false},
      {"https://h.example/exact?x=1", false},
      {"mailto:someone@example.com", true},
      {"tel:123", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.allows(c.url), c.allowed) << c.url;
  EXPECT_EQ(s.check("tel:123").error(), "Not allowed to open url tel:123");
}

TEST(UrlScope, PatternRules) {
  shell::CallScope scope{{url("https://api.example/**"), url("http://*:7125/**"), url("http://10.*/**"),
                          url(R"(http://(192\.168\.\d{1,3}\.\d{1,3}):*/**)"), url("http://bare.example"),
                          url("http://q.example/only?x=1")},
                         {}};
  shell::UrlScope s(shell::UrlScope::Rule::Pattern, scope);
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example/", true},
      {"https://api.example/a/b?c=d#f", true},
      {"https://api.example:443/x", true},  // the default port, written out
      {"https://api.example:8443/x", false},
      {"http://api.example/", false},
      {"http://anything.example:7125/x", true},
      {"http://1.2.3.4:7125/", true},
      {"http://1.2.3.4/", false},
      {"http://10.0.0.1/", true},
      {"http://10.0.0.1:81/", false},
      {"http://192.168.1.20/", true},
      {"http://192.168.1.20:9999/", true},
      {"https://192.168.1.20/", false},
      {"http://192.168.1.20.evil.com/", false},
      {"http://bare.example/any/path?q", true},
      {"http://q.example/only?x=1", true},
      {"http://q.example/only?x=2", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.allows(c.url), c.allowed) << c.url;
  EXPECT_EQ(s.check("http://1.2.3.4/").error(), "url not allowed on the configured scope: http://1.2.3.4/");
}

// The module picks the rule: opener compares the text as a glob, so an added "?y" fails, while
// http's path pattern leaves the query free. A vpn call has no URL scope to pass, and a window
// with no grant gets the ACL refusal before any URL is looked at.
TEST(UrlScope, AuthorityPicksTheRuleByModule) {
  auto t = world();
  put(t["opener"], allow("allow-open-url", {"open_url"}));
  put(t["http"], allow("allow-fetch", {"fetch"}));
  auto acl = shell::resolve_capabilities(
      t, {main_window({{"opener:allow-open-url", std::vector<Json>{url("https://a.example/x")}, std::nullopt},
                       {"http:allow-fetch", std::vector<Json>{url("https://a.example/x")}, std::nullopt},
                       {"vpn:allow-vpn-status", std::nullopt, std::nullopt}})});
  ASSERT_TRUE(acl.ok());
  auto a = *shell::PermissionAuthority::make(t, std::move(*acl));
  // Glob: exact text; pattern: the query of a path pattern without one is free.
  EXPECT_TRUE(a->allowed_url(call("plugin:opener|open_url"), "https://a.example/x").ok());
  EXPECT_EQ(a->allowed_url(call("plugin:opener|open_url"), "https://a.example/x?y").error(),
            "Not allowed to open url https://a.example/x?y");
  EXPECT_TRUE(a->allowed_url(call("plugin:http|fetch"), "https://a.example/x?y").ok());
  EXPECT_FALSE(a->allowed_url(call("plugin:vpn|vpn_status"), "https://a.example/x").ok());
  EXPECT_EQ(a->allowed_url(call("plugin:http|fetch", "other"), "https://a.example/x").error(),
            "Command plugin:http|fetch not allowed by ACL");
}

// Admits mail, telephone and http(s) targets that have a host, and refuses bare paths, file:, ftp:
// and javascript: targets as well as an https URL with nothing after the scheme.
TEST(ShellOpen, BuiltInRule) {
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"https://example.com/page", true}, {"http://ab", true},          {"mailto:user@example.com", true},
      {"tel:12345", true},                {"/etc/passwd", false},       {"file:///etc/passwd", false},
      {"https://", false},                {"ftp://example.com/", false}, {"javascript:alert(1)", false},
      {"http://a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::shell_open_allowed(c.target), c.allowed) << c.target;
}
