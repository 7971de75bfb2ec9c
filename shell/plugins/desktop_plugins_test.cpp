/*
 * Tests each stock plugin through a Harness that routes commands such as "plugin:opener|open_url"
 * to the plugins added to it, with the fakes backing the desktop services and recording what was
 * asked of them. Synchronous commands go through h.call. Dialog commands build an Invoke whose
 * resolver fills a promise, then finish the fake dialog by hand before reading the reply. URL
 * scopes come either from a fixed list or from a permission authority resolved from manifests and
 * capabilities. The last two tests check the stock set's names and order, and that every granted
 * command of the loaded modules has a handler.
 */
#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/plugins/fakes.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/test_support.h"

using namespace korvane;
using namespace korvane::shell;
using namespace korvane::shell::plugins;
using namespace korvane::shell::plugins::testing;

namespace {

// Wraps each pattern as {"url": pattern}, the shape of one scope entry.
Json url_entries(std::initializer_list<const char*> patterns) {
  Json list = Json::array();
  for (auto p : patterns) list.push_back(Json{{"url", p}});
  return list;
}

// The same entries as a vector, the form that CallScope and CapabilityEntry take here.
std::vector<Json> entries(std::initializer_list<const char*> patterns) {
  auto j = url_entries(patterns);
  return std::vector<Json>(j.begin(), j.end());
}

// The opener's list with this test's hosts.
UrlScopeSource opener_list() {
  auto allow = entries({"https://wiki.vendor.test/en/software/bambu-connect", "https://www.korvane.test/**",
                        "https://slicer.korvane.test/**", "https://hub.korvane.test/deleteaccount"});
  // Ignores the invoke, so every call gets the same glob scope: the allow list comes first and the
  // second list is empty.
  return [allow](const Invoke&) -> base::Result<UrlScope> { return UrlScope(UrlScope::Rule::Glob, CallScope{allow, {}}); };
}

}  // namespace

TEST(OpenerPlugin, OpensOnlyUrlsOfItsScope) {
  Harness h;
  auto opener = std::make_shared<FakeOpener>();
  h.add(make_opener_plugin(opener, opener_list()));
  struct Case {
    const char* url;
    bool opens;
  } cases[] = {
      {"https://wiki.vendor.test/en/software/bambu-connect", true},
      {"https://wiki.vendor.test/en/software/bambu-connect/", false},
      {"https://www.korvane.test/", true},
      {"https://www.korvane.test/pricing?plan=pro", true},
      {"https://slicer.korvane.test/project/7", true},
      {"https://hub.korvane.test/deleteaccount", true},
      {"https://hub.korvane.test/deleteaccount?x=1", false},
      {"https://hub.korvane.test/deleteaccount/", false},
      {"https://hub.korvane.test/settings", false},
      {"https://www.korvane.test.evil.test/", false},
      {"HTTPS://www.korvane.test/", false},
      {"http://www.korvane.test/", false},
      {"mailto:team@korvane.test", false},
      {"tel:+100", false},
  };
  // The record is cleared each round, so each case is judged only by what it opened.
  for (const auto& c : cases) {
    opener->opened.clear();
    auto r = h.call("plugin:opener|open_url", Json{{"url", c.url}});
    if (c.opens) {
      EXPECT_EQ(r.kind, Reply::Kind::Json) << c.url << ": " << r.message;
      EXPECT_EQ(opener->opened, std::vector<std::string>{c.url});
    } else {
      // Refusals carry the scope's message with the URL as sent, so the upper-case scheme is
      // refused even though the same URL in lower case passes.
      EXPECT_EQ(r.message, fmt::format("Not allowed to open url {}", c.url));
      EXPECT_TRUE(opener->opened.empty()) << c.url;
    }
  }
  // The page never picks the program.
  auto r = h.call("plugin:opener|open_url", Json{{"url", "https://www.korvane.test/"}, {"with", "xterm"}});
  // The URL is in scope, so this failure comes from the `with` check, and nothing reaches the
  // opener.
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_TRUE(opener->opened.empty());
  // The fake still records the attempt, but its error text becomes the reply's message unchanged.
  opener->fail = "no handler";
  EXPECT_EQ(h.call("plugin:opener|open_url", Json{{"url", "https://www.korvane.test/"}}).message, "no handler");
}

TEST(OpenerPlugin, TakesItsListFromThePermissionAuthority) {
  ManifestTable manifests;
  Permission open_url{"allow-open-url", {"open_url"}, {}, {}, {}};
  manifests["opener"].permissions["allow-open-url"] = open_url;
  Capability cap{{}, {"main"}, {}, {CapabilityEntry{"opener:allow-open-url", entries({"https://www.korvane.test/**"}), {}}}};
  // Both resolve_capabilities and PermissionAuthority::make fail with a message, which the ASSERTs
  // print.
  auto acl = resolve_capabilities(manifests, {cap});
  ASSERT_TRUE(acl.ok()) << acl.error();
  auto authority = PermissionAuthority::make(manifests, *acl);
  ASSERT_TRUE(authority.ok()) << authority.error();

  Harness h;
  auto opener = std::make_shared<FakeOpener>();
  // url_scopes_of turns the authority into a per-call scope source, so the plugin's list comes
  // from the capability instead of a fixed list.
  h.add(make_opener_plugin(opener, url_scopes_of(*authority)));
  auto call = [&](const char* url) {
    auto promise = std::make_shared<std::promise<Reply>>();
    Invoke c;
    c.command = "plugin:opener|open_url";
    c.body = Json{{"url", url}};
    // Sets the call's origin to a page under kAppPageOrigin, since the scope source is asked with
    // the invoke itself.
    c.origin_url = std::string(kAppPageOrigin) + "/index.html";
    c.resolver = Resolver([promise](Reply r) { promise->set_value(std::move(r)); });
    h.app.invoke(std::move(c));
    // Blocks until the resolver fires, so each reply is read before the next call starts.
    return promise->get_future().get();
  };
  EXPECT_EQ(call("https://www.korvane.test/a").kind, Reply::Kind::Json);
  EXPECT_EQ(call("https://other.test/").message, "Not allowed to open url https://other.test/");
  // Only the in-scope URL reached the opener.
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://www.korvane.test/a"});
}

TEST(ShellPlugin, OpensMailTelephoneAndWebTargetsOnly) {
  Harness h;
  auto opener = std::make_shared<FakeOpener>();
  h.add(make_shell_plugin(opener));
  // Unlike the opener, shell passes any web target and mail or telephone links. It refuses bare
  // paths, file:, javascript: and ftp: URLs, and the two too-short https strings.
  struct Case {
    const char* target;
    bool opens;
  } cases[] = {
      {"https://anything.example/outside/the/opener/list", true},
      {"http://192.168.1.20/", true},
      {"mailto:team@korvane.test", true},
      {"tel:5551234", true},
      {"/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://a", false},
      {"javascript:alert(1)", false},
      {"ftp://files.example/", false},
  };
  for (const auto& c : cases) {
    opener->opened.clear();
    auto r = h.call("plugin:shell|open", Json{{"path", c.target}});
    // A successful open is a JSON reply. A refusal is checked by its exact text, which embeds the
    // target as given.
    EXPECT_EQ(r.kind == Reply::Kind::Json, c.opens) << c.target << ": " << r.message;
    EXPECT_EQ(opener->opened.size(), c.opens ? 1u : 0u) << c.target;
    if (!c.opens) {
      EXPECT_EQ(r.message, fmt::format("Not allowed to open {}", c.target));
    }
  }
  opener->opened.clear();
  // A `with` value is refused even for a target that shell would otherwise open.
  auto r = h.call("plugin:shell|open", Json{{"path", "https://example.org/x"}, {"with", "firefox"}});
  EXPECT_EQ(r.kind, Reply::Kind::Failure);
  EXPECT_TRUE(opener->opened.empty());
}

TEST(DeepLinkPlugin, AnswersTheLatestUrlsOrNull) {
  Harness h;
  auto links = std::make_shared<FakeDeepLinks>();
  h.add(make_deep_link_plugin(links));
  // Before any URLs are set the fake returns an empty list, which answers JSON null.
  EXPECT_EQ(h.call("plugin:deep-link|get_current").json, Json(nullptr));
  links->urls = {"korvanehub://callback?code=1", "korvanehub://x"};
  // The URLs come back as an array in the fake's order.
  EXPECT_EQ(h.call("plugin:deep-link|get_current").json, Json({"korvanehub://callback?code=1", "korvanehub://x"}));
}

TEST(NotificationPlugin, ShowsAndAnswersPermissions) {
  Harness h;
  auto n = std::make_shared<FakeNotifications>();
  h.add(make_notification_plugin(n));
  EXPECT_EQ(h.call("plugin:notification|is_permission_granted").json, Json(true));
  EXPECT_EQ(h.call("plugin:notification|request_permission").json, Json("granted"));
  EXPECT_EQ(h.call("plugin:notification|permission_state").json, Json("granted"));

  // A non-ASCII title reaches the service unchanged. Icon was not sent, so it stays empty.
  auto r = h.call("plugin:notification|notify", Json{{"options", {{"title", "Печать готова"}, {"body", "X1C"}}}});
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  ASSERT_EQ(n->shown.size(), 1u);
  EXPECT_EQ(n->shown[0].title, "Печать готова");
  EXPECT_EQ(n->shown[0].body, std::optional<std::string>("X1C"));
  EXPECT_FALSE(n->shown[0].icon);

  // A missing title is reported against the `options` argument, with the field named.
  EXPECT_EQ(h.call("plugin:notification|notify", Json{{"options", {{"body", "x"}}}}).message,
            "invalid args `options` for command `plugin:notification|notify`: missing field `title`");
  // get_pending is registered as unsupported, so it answers the not-supported text instead of "not
  // found".
  EXPECT_EQ(h.call("plugin:notification|get_pending").message,
            "plugin:notification|get_pending is not supported on Linux");
}

TEST(DialogPlugin, OpenAnswersWhatWasPicked) {
  Harness h;
  auto d = std::make_shared<FakeDialogs>();
  h.add(make_dialog_plugin(d));
  // Each case sets multiple and what the fake dialog returns. Single mode answers one string,
  // multiple mode answers an array, and nothing picked answers null in both.
  struct Case {
    bool multiple;
    std::vector<std::filesystem::path> picked;
    Json expected;
  } cases[] = {
      {false, {"/home/u/part.gcode"}, Json("/home/u/part.gcode")},
      {true, {"/home/u/a.gcode", "/home/u/b.gcode"}, Json({"/home/u/a.gcode", "/home/u/b.gcode"})},
      {false, {}, Json(nullptr)},
      {true, {}, Json(nullptr)},
  };
  for (const auto& c : cases) {
    Json options{{"title", "G-code"},
                 {"multiple", c.multiple},
                 {"defaultPath", "/home/u"},
                 {"filters", {{{"name", "G-code"}, {"extensions", {"gcode", "gco"}}}}}};
    auto promise = std::make_shared<std::promise<Reply>>();
    Invoke call;
    call.command = "plugin:dialog|open";
    call.body = Json{{"options", options}};
    call.resolver = Resolver([promise](Reply r) { promise->set_value(std::move(r)); });
    h.app.invoke(std::move(call));
    // The fake stored the completion callback, so the dialog is still pending and the promise is
    // unset.
    ASSERT_TRUE(d->open_done);
    // The call named no window, yet the dialog is parented to "main".
    EXPECT_EQ(d->last_parent, "main");
    EXPECT_EQ(d->last_open.title, std::optional<std::string>("G-code"));
    EXPECT_EQ(d->last_open.multiple, c.multiple);
    EXPECT_EQ(d->last_open.default_path, std::optional<std::filesystem::path>("/home/u"));
    ASSERT_EQ(d->last_open.filters.size(), 1u);
    EXPECT_EQ(d->last_open.filters[0].extensions, (std::vector<std::string>{"gcode", "gco"}));
    // exchange runs the stored callback and clears it, so the next round's ASSERT sees a fresh
    // callback rather than this one.
    std::exchange(d->open_done, nullptr)(c.picked);
    EXPECT_EQ(promise->get_future().get().json, c.expected);
  }
  // A filter without `extensions` fails in read_dialog_options, before the dialog service is
  // asked.
  auto bad = h.call("plugin:dialog|open", Json{{"options", {{"filters", {{{"name", "x"}}}}}}});
  EXPECT_EQ(bad.kind, Reply::Kind::Failure);
}

TEST(DialogPlugin, SaveAnswersThePathOrNull) {
  Harness h;
  auto d = std::make_shared<FakeDialogs>();
  h.add(make_dialog_plugin(d));
  // One round with a chosen path and one with a cancelled save.
  for (auto chosen : {std::optional<std::filesystem::path>("/home/u/report.pdf"), std::optional<std::filesystem::path>()}) {
    auto promise = std::make_shared<std::promise<Reply>>();
    Invoke call;
    call.command = "plugin:dialog|save";
    // A bare file name is kept as the default path exactly as given.
    call.body = Json{{"options", {{"defaultPath", "report.pdf"}}}};
    call.resolver = Resolver([promise](Reply r) { promise->set_value(std::move(r)); });
    h.app.invoke(std::move(call));
    ASSERT_TRUE(d->save_done);
    EXPECT_EQ(d->last_save.default_path, std::optional<std::filesystem::path>("report.pdf"));
    std::exchange(d->save_done, nullptr)(chosen);
    // A chosen path answers its string, and a cancelled save answers null.
    EXPECT_EQ(promise->get_future().get().json, chosen ? Json(chosen->string()) : Json(nullptr));
  }
  // A failing dialog answers its error.
  auto promise = std::make_shared<std::promise<Reply>>();
  Invoke call;
  call.command = "plugin:dialog|save";
  call.resolver = Resolver([promise](Reply r) { promise->set_value(std::move(r)); });
  // With no body at all, the options read as defaults and the save dialog still opens.
  h.app.invoke(std::move(call));
  // The dialog's error reaches the page as the reply's message.
  std::exchange(d->save_done, nullptr)(base::err("no display"));
  EXPECT_EQ(promise->get_future().get().message, "no display");
}

TEST(ProcessPlugin, RestartAsksTheHost) {
  Harness h;
  auto p = std::make_shared<FakeProcess>();
  h.add(make_process_plugin(p));
  EXPECT_EQ(h.call("plugin:process|restart").kind, Reply::Kind::Json);
  // The fake counted one restart.
  EXPECT_EQ(p->restarts, 1);
  p->fail = "cannot restart";
  // The service's error text becomes the reply's message.
  EXPECT_EQ(h.call("plugin:process|restart").message, "cannot restart");
  // No exit command is registered, so the table answers "not found".
  EXPECT_EQ(h.call("plugin:process|exit").message, "Command plugin:process|exit not found");
}

TEST(LogPlugin, WritesThePageLinesIntoTheLog) {
  Harness h;
  // No config is given, so setup would not re-initialise logging; the Capture below collects the
  // written lines.
  h.add(make_log_plugin(std::nullopt));
  base::log::Capture capture;
  // Level 4 maps to warn, the location prefixes the target with "webview:", and the single pair is
  // appended as " printer=p1".
  auto r = h.call("plugin:log|log", Json{{"level", 4}, {"message", "upload stalled"}, {"location", "app.js:10"},
                                         {"keyValues", {{"printer", "p1"}}}});
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.message;
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "webview:app.js:10");
  EXPECT_EQ(lines[0].text, "upload stalled printer=p1");
  // 9 is outside 1..5, so the level text is wrapped as an invalid `level` argument.
  EXPECT_EQ(h.call("plugin:log|log", Json{{"level", 9}, {"message", "x"}}).message,
            "invalid args `level` for command `plugin:log|log`: invalid value: integer `9`, expected a level from 1 "
            "(trace) to 5 (error)");
  // The level is valid but message is missing, and the required-key error is wrapped with the
  // argument and command names.
  EXPECT_EQ(h.call("plugin:log|log", Json{{"level", 1}}).message,
            "invalid args `message` for command `plugin:log|log`: command plugin:log|log missing required key message");
}

TEST(StockPlugins, ComeInRegistrationOrderWithTheirNames) {
  StockSettings settings;
  settings.package = {"KorvaneHub", "1.0.245", "tech.korvane.hub"};
  // Only the names are read, so an empty Host and a null last argument suffice.
  auto p = make_stock_plugins(settings, Host{}, nullptr);
  std::vector<std::string> names;
  // The stock fields in this order, followed by p.core in its own order, must give exactly the
  // expected sequence.
  for (auto& plugin : {p.log, p.shell, p.deep_link, p.opener, p.http, p.notification, p.dialog, p.updater, p.process})
    names.push_back(plugin->name());
  for (auto& plugin : p.core) names.push_back(plugin->name());
  EXPECT_EQ(names, (std::vector<std::string>{"log", "shell", "deep-link", "opener", "http", "notification", "dialog",
                                             "updater", "process", "path", "event", "window", "webview", "app",
                                             "resources", "image", "menu", "tray"}));
}

TEST(StockPlugins, EveryGrantedCommandOfTheirModulesHasAHandler) {
  const char* source = std::getenv("KORVANE_SOURCE_DIR");
  // The test is skipped rather than failed when the source directory or the golden file is absent.
  if (!source) GTEST_SKIP() << "KORVANE_SOURCE_DIR is not set";
  std::ifstream golden(std::filesystem::path(source) / "src/context/testdata/granted_set.golden");
  if (!golden) GTEST_SKIP() << "no granted set to compare with";

  Harness h;
  auto desktop = std::make_shared<FakeDesktop>();
  desktop->add("main");
  auto dialogs = std::make_shared<FakeDialogs>();
  // Dialog commands answer at once as cancelled, so calls with no arguments get a reply without
  // the test finishing the dialog.
  dialogs->cancel_at_once = true;
  Host host{desktop, dialogs, std::make_shared<FakeNotifications>(), std::make_shared<FakeProcess>(),
            std::make_shared<FakeDeepLinks>()};
  StockSettings settings;
  settings.package = {"KorvaneHub", "1.0.245", "tech.korvane.hub"};
  settings.opener = std::make_shared<FakeOpener>();
  auto p = make_stock_plugins(settings, host, nullptr);
  std::set<std::string> modules;
  for (auto& plugin : {p.log, p.shell, p.deep_link, p.opener, p.http, p.notification, p.dialog, p.updater, p.process}) {
    h.add(plugin);
    modules.insert(plugin->name());
  }
  for (auto& plugin : p.core) {
    h.add(plugin);
    modules.insert(plugin->name());
  }
  // Runs each plugin's setup before any command is sent.
  h.setup();

  int checked = 0;
  std::string line;
  while (std::getline(golden, line)) {
    // The key is the text before the first tab: for "plugin:dialog|open<TAB>..." it is
    // "plugin:dialog|open".
    auto key = line.substr(0, line.find('\t'));
    if (key.rfind("plugin:", 0) != 0) continue;
    // Skips the 7 characters of "plugin:" and stops at '|', so that key gives module "dialog".
    // Keys of modules not loaded here are skipped.
    auto module = key.substr(7, key.find('|') - 7);
    if (!modules.count(module)) continue;
    // Empty arguments: a handler answers something other than "not found".
    auto r = h.call(key);
    // Only "not found" counts as a miss: an argument error or any other failure still shows that a
    // handler exists.
    EXPECT_NE(r.message, fmt::format("Command {} not found", key));
    ++checked;
  }
  // The count ties the golden file to the loaded modules, so adding or dropping a granted command
  // there changes it.
  EXPECT_EQ(checked, 128);  // the granted keys of the stock plugins and built-in modules
}
