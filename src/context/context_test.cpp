/*
 * Checks the built application context against expected contents: the resolved permission set
 * against a golden dump, the policy string, the compiled-in configuration, version parsing, the
 * manifests, access decisions and URL scopes. It also compares the embedded frontend byte for byte
 * with the files on disk. Golden and fixture files are found through source_dir, and script hashes
 * are recomputed with an external command for comparison with the embedded ones. Helpers build an
 * Invoke from a command, window and origin, so each decision table is a list of calls with their
 * expected outcomes.
 */
#include "context/context.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_support.h"
#include "context/acl.h"
#include "context/embedded_frontend.h"

using namespace korvane;
using shell::Json;
namespace fs = std::filesystem;

namespace {

// KORVANE_SOURCE_DIR overrides the lookup; otherwise three parent steps from this file's path lead
// from src/context/context_test.cpp to the tree's root.
fs::path source_dir() {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Reads the whole file in binary mode. An unopened file yields an empty string, so a missing
// golden shows up as a mismatch instead of a crash.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds from the embedded frontend with the given deployment and default origins, recording a
// test failure with the error text when the build fails.
hub::AppContext context(const hub::Deployment& d = {}) {
  auto ctx = hub::build_context(hub::embedded_frontend(), d);
  EXPECT_TRUE(ctx.ok()) << ctx.error();
  return std::move(*ctx);
}

// The granted set and the scope store, one line each, in the golden file's form.
std::string dump_acl(const shell::ResolvedAcl& acl) {
  // Each grant becomes one tab-separated line: key, "local" or "remote" with its URL pattern,
  // comma-joined windows and webviews, and the scope number or "-". Scope entries follow, allow
  // before deny, then one line per global scope with its allow count.
  std::string out;
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  };
  for (const auto& [key, grants] : acl.granted) {
    for (const auto& g : grants) {
      out += fmt::format("{}\t{}\twindows={}\twebviews={}\tscope={}\n", key,
                         g.context.remote ? "remote " + g.context.url_pattern : "local", join(g.windows),
                         join(g.webviews), g.scope ? std::to_string(*g.scope) : "-");
    }
  }
  for (const auto& [n, scope] : acl.scopes) {
    for (const auto& e : scope.allow) out += fmt::format("scope {} allow {}\n", n, base::json::dump(e));
    for (const auto& e : scope.deny) out += fmt::format("scope {} deny {}\n", n, base::json::dump(e));
  }
  for (const auto& [module, scope] : acl.global) out += fmt::format("global {} {}\n", module, scope.allow.size());
  return out;
}

// Defaults to window main and a page of the application's own origin, so a call with only a
// command is one the granted set should admit.
shell::Invoke call(std::string command, std::string window = "main",
                   std::string origin = "korvane://localhost/index.html") {
  shell::Invoke c;
  c.command = std::move(command);
  c.window = std::move(window);
  c.origin_url = std::move(origin);
  return c;
}

// base64 of the SHA-256 of the bytes, by the openssl command-line tool.
std::string openssl_hash(const std::string& bytes) {
  // The bytes go through a temporary file because the tool reads a path. The trailing newline from
  // base64 is stripped before wrapping.
  base::testing::TempTree tmp;
  auto file = tmp.write("in", bytes);
  std::string cmd = "openssl dgst -sha256 -binary '" + file.string() + "' | base64";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // The result is in the policy's source form. 32 digest bytes encode to 44 base64 characters, so
  // with the 8-character prefix and the closing quote it is 53 long, as the embedding test
  // expects.
  return "'sha256-" + out + "'";
}

std::string inline_script_of(const std::string& html) {
  auto open = html.find("<script>");
  auto close = html.find("</script>", open);
  // 8 is the length of "<script>", so the substring is exactly the text between the first opening
  // tag and the closing tag after it.
  return html.substr(open + 8, close - open - 8);
}

}  // namespace

TEST(Context, GrantedSetMatchesGolden) {
  auto ctx = context();
  const auto& acl = ctx.authority->acl();
  // 209 command keys. The 6 scopes are the opener list plus one copy of the http list for each of
  // five http commands.
  EXPECT_EQ(acl.granted.size(), 209u);
  EXPECT_TRUE(acl.denied.empty());
  EXPECT_TRUE(acl.global.empty());
  EXPECT_EQ(acl.scopes.size(), 6u);
  EXPECT_EQ(dump_acl(acl), read(source_dir() / "src/context/testdata/granted_set.golden"));
}

TEST(Context, PolicyMatchesGolden) {
  auto ctx = context();
  EXPECT_EQ(ctx.config.security.csp, read(source_dir() / "src/context/testdata/csp.golden"));
  // Sources given by role follow the deployment.
  hub::Deployment test;
  test.identity_server_origin = "https://127.0.0.1:9443";
  test.hub_origin = "https://127.0.0.1:8443";
  // With other origins in the deployment, the identity server and hub sources must follow the
  // command channel, and the port wildcards must follow them.
  auto csp = hub::content_security_policy(test, {});
  EXPECT_NE(csp.find("korvane-ipc://localhost https://127.0.0.1:9443 https://127.0.0.1:8443 http://*:7125"),
            std::string::npos);
}

TEST(Context, Configuration) {
  auto ctx = context();
  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "KorvaneHub");
  EXPECT_EQ(c.version, "1.0.245");
  EXPECT_EQ(c.identifier, "tech.korvane.hub");
  ASSERT_EQ(c.app.windows.size(), 1u);
  const auto& w = c.app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Korvane Hub");
  EXPECT_EQ(w.width, 1360);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.minWidth, 800);
  EXPECT_EQ(w.minHeight, 600);
  EXPECT_FALSE(w.dragDropEnabled);
  EXPECT_TRUE(w.decorations);
  EXPECT_EQ(w.titleBarStyle, hub::TitleBarStyle::Overlay);
  EXPECT_TRUE(w.hiddenTitle);
  EXPECT_EQ(w.backgroundColor, (hub::Rgba{11, 11, 15, 255}));
  EXPECT_TRUE(w.create && w.resizable && w.visible && w.focus);
  EXPECT_FALSE(w.center || w.fullscreen || w.useHttpsScheme || w.alwaysOnTop);
  EXPECT_FALSE(w.x || w.y || w.maxWidth || w.userAgent || w.proxyUrl);
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.app.global_script_injected);
  EXPECT_EQ(c.build.dev_url.href(), "http://localhost:5180/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons.size(), 5u);

  EXPECT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(base::json::dump(c.plugins.at("deep-link")), R"({"desktop":{"schemes":["korvanehub"]}})");
  const auto& updater = c.plugins.at("updater");
  EXPECT_EQ(updater["endpoints"], Json::array({"https://updates.korvane.tech/KorvaneHub/stable/latest.json"}));
  EXPECT_EQ(updater["windows"], (Json{{"installMode", "passive"}}));
  // The base64 of a minisign public-key file: comment line with the key id, then the key line.
  auto pubkey = updater["pubkey"].get<std::string>();
  // Only the length and the start are pinned, so a key of the same form from another deployment
  // still passes.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(pubkey.rfind("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkg", 0), 0u);

  EXPECT_EQ(ctx.package.name, "KorvaneHub");
  EXPECT_EQ(ctx.package.version, (hub::SemVer{1, 0, 245, "", ""}));
  EXPECT_EQ(ctx.package.package_name, "korvane-hub");
  EXPECT_EQ(ctx.package.authors, "");
  ASSERT_NE(ctx.default_window_icon.rgba, nullptr);
  EXPECT_EQ(ctx.default_window_icon.rgba->size(), 4096u);
}

TEST(Context, SemVer) {
  EXPECT_EQ(*hub::parse_semver("1.2.3-rc.1+b5"), (hub::SemVer{1, 2, 3, "rc.1", "b5"}));
  // Each input fails at a different step: "" and "1" lack both dots, "1.2" lacks the second,
  // "1.2.x" fails from_chars, "01.2.3" has a leading zero, "1.2.3-" and "1.2.3+" have empty parts,
  // and "1..3" has an empty minor.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3"})
    EXPECT_FALSE(hub::parse_semver(bad).ok()) << bad;
}

TEST(Context, Manifests) {
  auto t = hub::build_manifests();
  EXPECT_EQ(t.at("auth").permissions.size(), 34u);
  EXPECT_EQ(t.at("device").permissions.size(), 10u);
  EXPECT_EQ(t.at("vpn").permissions.size(), 28u);
  EXPECT_EQ(t.at("dialog").permissions.size(), 10u);
  EXPECT_EQ(t.at("opener").permissions.size(), 7u);
  EXPECT_EQ(t.at("notification").permissions.size(), 32u);
  for (const char* key : {"__app-acl__", "auth", "device", "vpn"}) EXPECT_FALSE(t.at(key).default_set) << key;
  for (const auto& [key, m] : t) {
    EXPECT_TRUE(m.sets.empty()) << key;
    EXPECT_FALSE(m.global_scope_schema) << key;
    if (m.default_set) {
      EXPECT_EQ(m.default_set->identifier, "default");
    }
  }
  // The application's 45 commands, each in exactly one allowing permission.
  const auto& app = t.at("__app-acl__");
  EXPECT_EQ(app.permissions.size(), 17u);
  std::multiset<std::string> commands;
  for (const auto& [id, p] : app.permissions) {
    EXPECT_TRUE(p.commands_deny.empty());
    EXPECT_FALSE(p.scope_allow);
    commands.insert(p.commands_allow.begin(), p.commands_allow.end());
  }
  // The multiset counts every listing while the set removes repeats; equal sizes of 45 mean no
  // command appears in two permissions.
  EXPECT_EQ(commands.size(), 45u);
  EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()).size(), 45u);

  int allowing_message = 0;
  for (const auto& [id, p] : t.at("dialog").permissions)
    if (p.commands_allow == std::vector<std::string>{"message"}) ++allowing_message;
  // Three dialog permissions allow nothing but "message", which the decision table still refuses,
  // since none of them is granted to main.
  EXPECT_EQ(allowing_message, 3);
  const auto* defaults = shell::find_permission(t, "opener:allow-default-urls");
  ASSERT_NE(defaults, nullptr);
  EXPECT_TRUE(defaults->commands_allow.empty());
  EXPECT_EQ(base::json::dump(Json(*defaults->scope_allow)),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_EQ(shell::find_permission(t, "vpn:allow-vpn-check-keys-sync")->commands_allow,
            std::vector<std::string>{"vpn_check_keys_sync"});
  EXPECT_EQ(shell::find_permission(t, "vpn:deny-vpn-check-keys-sync")->commands_deny,
            std::vector<std::string>{"vpn_check_keys_sync"});
}

TEST(Context, GrantingOnlyTheOpenerDefaultsLetsNothingThrough) {
  auto t = hub::build_manifests();
  // A permission that carries a scope but no commands contributes no key, so the granted set stays
  // empty.
  shell::Capability cap{{}, {"main"}, {}, {{"opener:allow-default-urls", std::nullopt, std::nullopt}}};
  auto acl = shell::resolve_capabilities(t, {cap});
  ASSERT_TRUE(acl.ok());
  EXPECT_TRUE(acl->granted.empty());
}

TEST(Context, AllowAndDenyTogetherRefuse) {
  auto t = hub::build_manifests();
  shell::Capability cap{{}, {"main"}, {}, {{"vpn:allow-vpn-stop", std::nullopt, std::nullopt},
                                           {"vpn:deny-vpn-stop", std::nullopt, std::nullopt}}};
  auto acl = shell::resolve_capabilities(t, {cap});
  auto a = shell::PermissionAuthority::make(t, std::move(*acl));
  // With allow and deny both given for one command, the deny wins, and the refusal carries the
  // same message as a command that was never granted.
  EXPECT_EQ(a.value()->check(call("plugin:vpn|vpn_stop")).error(), "Command plugin:vpn|vpn_stop not allowed by ACL");
}

TEST(Context, AccessDecisionTable) {
  auto ctx = context();
  const auto& a = *ctx.authority;
  struct Case {
    const char* command;
    const char* window;
    const char* origin;
    bool admitted;
  } cases[] = {
      {"printer_fetch", "main", "korvane://localhost/index.html", true},
      {"bambu_add_control", "main", "korvane://localhost/printers/1", true},
      {"plugin:vpn|vpn_stop", "main", "korvane://localhost/", true},
      {"plugin:auth|status", "main", "korvane://localhost/", true},
      {"plugin:device|settings_get", "main", "korvane://localhost/", true},
      {"plugin:window|start_dragging", "main", "korvane://localhost/", true},
      {"plugin:window|internal_toggle_maximize", "main", "korvane://localhost/", true},
      {"plugin:app|version", "main", "korvane://localhost/", true},
      {"plugin:dialog|open", "main", "korvane://localhost/", true},
      {"plugin:shell|open", "main", "korvane://localhost/", true},
      // Keys outside the granted set.
      {"plugin:dialog|save", "main", "korvane://localhost/", false},
      {"plugin:dialog|message", "main", "korvane://localhost/", false},
      {"plugin:opener|open_path", "main", "korvane://localhost/", false},
      {"plugin:opener|reveal_item_in_dir", "main", "korvane://localhost/", false},
      {"plugin:process|exit", "main", "korvane://localhost/", false},
      {"plugin:shell|execute", "main", "korvane://localhost/", false},
      {"plugin:deep-link|register", "main", "korvane://localhost/", false},
      {"plugin:window|set_size", "main", "korvane://localhost/", false},
      {"plugin:window|create", "main", "korvane://localhost/", false},
      {"plugin:printer_fetch|x", "main", "korvane://localhost/", false},
      {"plugin:__app-acl__|printer_fetch", "main", "korvane://localhost/", false},
      {"PRINTER_FETCH", "main", "korvane://localhost/", false},
      // Granted keys from anywhere but window `main` and our own pages.
      {"printer_fetch", "Main", "korvane://localhost/", false},
      {"printer_fetch", "settings", "korvane://localhost/", false},
      {"printer_fetch", "main", "https://hub.korvane.tech/", false},
      {"printer_fetch", "main", "http://localhost:5180/", false},
      {"printer_fetch", "main", "", false},
  };
  for (const auto& c : cases) {
    auto st = a.check(call(c.command, c.window, c.origin));
    EXPECT_EQ(st.ok(), c.admitted) << c.command << " " << c.window << " " << c.origin;
    if (!st.ok()) {
      EXPECT_EQ(st.error(), fmt::format("Command {} not allowed by ACL", c.command));
    }
  }
  // Every key has exactly one grant; the scope numbers of the http module follow its set.
  for (const auto& [key, grants] : a.acl().granted) EXPECT_EQ(grants.size(), 1u) << key;
  // fetch_send has scope 4 in the 2-to-6 range that follows the opener's scope 1, while window
  // commands carry no scope at all.
  EXPECT_EQ(a.acl().granted.at("plugin:http|fetch_send")[0].scope, 4u);
  EXPECT_FALSE(a.acl().granted.at("plugin:window|close")[0].scope);
  EXPECT_EQ(a.acl().scopes.at(2).allow, a.acl().scopes.at(6).allow);
}

TEST(Context, HttpScopeTable) {
  auto ctx = context();
  // The scope is looked up from the call, so it reflects the grant for fetch from window main on
  // the application's own page.
  auto scope = ctx.authority->url_scope(call("plugin:http|fetch"));
  ASSERT_TRUE(scope.ok()) << scope.error();
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://192.168.1.20/", true},
      {"http://192.168.1.20:80/status", true},
      {"http://192.168.1.20:7777/x", true},
      {"https://192.168.1.20/", false},
      {"http://172.31.255.255/", true},
      {"http://172.16.0.1/", true},
      {"http://172.32.0.1/", false},
      {"http://172.15.0.1/", false},
      {"http://100.127.3.4:9000/", true},
      {"http://100.128.0.1/", false},
      {"http://100.64.0.1/", true},
      {"http://100.64.example/", true},  // the text begins with "100.64."
      {"http://10.1.2.3:1/", true},
      {"http://10.1.2.3.example.com/", false},
      {"http://127.0.0.1:5000/", true},
      {"http://printer.local:7125/server/info", true},
      {"http://8.8.8.8:7200/", true},
      {"ws://8.8.8.8:7200/", false},
      {"http://8.8.8.8:1984/", true},
      {"http://8.8.8.8:8080/", true},
      {"http://printer.local/", false},
      {"http://8.8.8.8/", false},
      {"http://8.8.8.8:9000/", false},
      {"https://hub.korvane.tech/api/v1/x?y=1", true},
      {"https://hub.korvane.tech/", true},
      {"https://hub.korvane.tech:8443/", false},
      {"https://id.korvane.tech/application/o/token/", true},
      {"https://evil.korvane.tech/", false},
      {"http://hub.korvane.tech/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope->allows(c.url), c.allowed) << c.url;
  // The http refusal message names the URL, while the opener's refusal below uses a different
  // wording.
  EXPECT_EQ(ctx.authority->allowed_url(call("plugin:http|fetch"), "http://8.8.8.8/").error(),
            "url not allowed on the configured scope: http://8.8.8.8/");
  // The other http commands have their own copies of the list.
  EXPECT_TRUE(ctx.authority->allowed_url(call("plugin:http|fetch_send"), "http://10.0.0.5/").ok());
}

TEST(Context, OpenerScopeTable) {
  auto ctx = context();
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://wiki.bambulab.com/en/software/bambu-connect", true},
      {"https://wiki.bambulab.com/en/software/bambu-connect/", false},
      {"https://wiki.bambulab.com/en/other", false},
      {"https://hub.korvane.tech/deleteaccount", true},
      {"https://hub.korvane.tech/deleteaccount?x=1", false},
      {"https://hub.korvane.tech/deleteaccount/", false},
      {"https://hub.korvane.tech/", false},
      {"https://hub.korvane.tech/api", false},
      {"https://korvane.tech/", true},
      {"https://korvane.tech/pricing?plan=pro", true},
      {"https://slicer.korvane.tech/project/5", true},
      {"http://korvane.tech/", false},
      {"mailto:support@korvane.tech", false},
      {"tel:+100000000", false},
  };
  for (const auto& c : cases) {
    // Paths in the opener list match exactly, so a trailing slash or a query on those two pages is
    // refused, while the site host and its subdomains accept any path over https.
    auto st = ctx.authority->allowed_url(call("plugin:opener|open_url"), c.url);
    EXPECT_EQ(st.ok(), c.allowed) << c.url;
    if (!st.ok()) {
      EXPECT_EQ(st.error(), fmt::format("Not allowed to open url {}", c.url));
    }
  }
  // The shell module opens by its own rule, outside the opener list.
  EXPECT_TRUE(shell::shell_open_allowed("https://example.org/page"));
  EXPECT_FALSE(shell::shell_open_allowed("/home/user/file.txt"));
}

TEST(Context, DeploymentHostsReachTheScopes) {
  hub::Deployment d;
  d.hub_origin = "https://127.0.0.1:8443";
  d.website_origin = "https://site.test";
  auto ctx = context(d);
  // The hub origin of the deployment replaces the default one in the http list, and the default
  // hub host is then refused.
  EXPECT_TRUE(ctx.authority->allowed_url(call("plugin:http|fetch"), "https://127.0.0.1:8443/api").ok());
  EXPECT_FALSE(ctx.authority->allowed_url(call("plugin:http|fetch"), "https://hub.korvane.tech/api").ok());
  EXPECT_TRUE(ctx.authority->allowed_url(call("plugin:opener|open_url"), "https://site.test/a").ok());
  // The account-deletion page follows the deployment's hub origin in the opener list, and
  // website_origin feeds the opener list as well.
  EXPECT_TRUE(ctx.authority->allowed_url(call("plugin:opener|open_url"), "https://127.0.0.1:8443/deleteaccount").ok());
}

// ---- the embedded fixture, as the build embedded it ----

// The fixture build embeds dist/ with the fixture's own files laid over it.
std::map<std::string, fs::path> fixture_files() {
  // The fixture overlay is read second, so its files replace same-keyed files from dist. Keys
  // start with "/" and use forward slashes, and README.md is left out.
  std::map<std::string, fs::path> files;
  for (auto root : {source_dir() / "dist", source_dir() / "tests/fixture_frontend"})
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      auto key = "/" + fs::relative(e.path(), root).generic_string();
      if (key != "/README.md") files[key] = e.path();
    }
  return files;
}

TEST(Embedded, RoundTripAndHashes) {
  shell::AssetTable table(hub::embedded_frontend());
  const auto files = fixture_files();
  std::set<std::string> on_disk;
  std::vector<std::string> scripts;
  for (const auto& [key, path] : files) {
    on_disk.insert(key);
    auto got = table.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(std::string(got->begin(), got->end()), read(path)) << key;
    if (key.size() > 3 && key.substr(key.size() - 3) == ".js") scripts.push_back(key);
  }
  std::set<std::string> embedded;
  for (const auto& e : table.entries()) embedded.insert(std::string(e.key));
  // The key sets must be equal, so the table holds nothing the disk lacks and lacks nothing the
  // disk holds.
  EXPECT_EQ(embedded, on_disk);

  // One hash per script file, computed over the file's bytes.
  auto globals = hub::embedded_frontend().script_hashes;
  // scripts follows the map's sorted key order, so the embedded hashes must come in that same
  // order to match by index.
  ASSERT_EQ(globals.size(), scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(globals[i], openssl_hash(read(files.at(scripts[i])))) << scripts[i];
    EXPECT_EQ(globals[i].size(), 53u);
  }
  // The pages' inline scripts: the text between the tags, exactly.
  auto index = read(files.at("/index.html"));
  auto page = table.hashes_for_page("/index.html");
  // A page's hash list is every script file's hash with its inline script's hash appended last,
  // while a non-HTML asset gets only the script hashes.
  ASSERT_EQ(page.size(), scripts.size() + 1);
  EXPECT_EQ(page.back(), openssl_hash(inline_script_of(index)));
  // Both pages end in the same hash, which is only true if their inline scripts are
  // byte-identical.
  EXPECT_EQ(table.hashes_for_page("/csp-probe.html").back(), page.back());
  EXPECT_EQ(table.hashes_for_page("/assets/main.js").size(), scripts.size());
}

TEST(Embedded, FixtureCarriesTheProductPageWithItsOwnScript) {
  shell::AssetTable table(hub::embedded_frontend());
  const auto text = [&](std::string_view key) {
    auto got = table.get(key);
    return got ? std::string(got->begin(), got->end()) : std::string();
  };
  EXPECT_EQ(text("/assets/client.js"), read(source_dir() / "dist/assets/client.js"));
  EXPECT_EQ(text("/index.html"), read(source_dir() / "dist/index.html"));
  // The overlay supplies main.js, while client.js and index.html come unchanged from dist.
  EXPECT_EQ(text("/assets/main.js"), read(source_dir() / "tests/fixture_frontend/assets/main.js"));
}

TEST(Embedded, EntryPageResponse) {
  auto ctx = context();
  auto r = shell::serve_asset(ctx.assets, "/", ctx.config.security.csp);
  ASSERT_TRUE(r);
  // A request for "/" is answered with index.html.
  EXPECT_EQ(r->path, "index.html");
  ASSERT_TRUE(r->content_security_policy);
  auto hashes = ctx.assets.hashes_for_page("/index.html");
  std::string script_src = "script-src 'self'";
  for (auto h : hashes) script_src += " " + std::string(h);
  // The served policy is the configured one followed by a script-src built from the page's hashes,
  // so a hash that is missing or out of order here breaks the page's scripts.
  EXPECT_EQ(*r->content_security_policy, ctx.config.security.csp + "; " + script_src);
  auto js = shell::serve_asset(ctx.assets, "/assets/client.js", ctx.config.security.csp);
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(std::string(js->body.begin(), js->body.end()), read(source_dir() / "dist/assets/client.js"));
}
