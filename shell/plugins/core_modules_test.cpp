/*
 * Tests the built-in command modules end to end by adding them to a test Harness and sending
 * commands by their full "plugin:<module>|<command>" names. Window and webview tests back the
 * modules with a FakeDesktop whose windows record each action as a string and whose sizes,
 * positions, title, theme and monitors supply the expected answers. Event tests read what reaches
 * the page from the harness sink, and path tests pin XDG folders to a temporary tree through
 * environment overrides. A reply is checked by its kind, its JSON, or its exact failure message,
 * so changes to message wording show up here.
 */
#include <gtest/gtest.h>

#include "base/test_support.h"
#include "shell/plugins/fakes.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/test_support.h"

using namespace korvane;
using namespace korvane::shell;
using namespace korvane::shell::plugins;
using namespace korvane::shell::plugins::testing;

// Calls with no label reach "main", and each action is recorded on the fake window in call order.
TEST(WindowModule, ActionsReachTheAddressedWindow) {
  Harness h;
  auto desktop = std::make_shared<FakeDesktop>();
  auto main = desktop->add("main");
  auto other = desktop->add("other");
  h.add(make_window_module(desktop));
  for (const char* a : {"minimize", "close", "toggle_maximize", "start_dragging"}) {
    auto r = h.call(fmt::format("plugin:window|{}", a));
    EXPECT_EQ(r.kind, Reply::Kind::Json) << a << ": " << r.message;
  }
  EXPECT_EQ(h.call("plugin:window|set_decorations", Json{{"value", false}}).kind, Reply::Kind::Json);
  EXPECT_EQ(main->actions,
            (std::vector<std::string>{"minimize", "close", "toggle_maximize", "start_dragging", "decorations off"}));

  // A "label" argument addresses another window, leaving "main" untouched.
  EXPECT_EQ(h.call("plugin:window|minimize", Json{{"label", "other"}}).kind, Reply::Kind::Json);
  EXPECT_EQ(other->actions, std::vector<std::string>{"minimize"});
  EXPECT_EQ(h.call("plugin:window|minimize", Json{{"label", "ghost"}}).message, "window not found: ghost");
  // The missing value is reported with both the argument name and the full command name.
  EXPECT_EQ(h.call("plugin:window|set_decorations").message,
            "invalid args `value` for command `plugin:window|set_decorations`: command plugin:window|set_decorations "
            "missing required key value");
  // With fail set, the fake window's actions return that text, which passes unchanged to the
  // reply.
  main->fail = "the window is gone";
  EXPECT_EQ(h.call("plugin:window|close").message, "the window is gone");
}

// The first call toggles a resizable window; after resizable is cleared the second call succeeds
// but records nothing, so one action remains.
TEST(WindowModule, DoubleClickMaximisesOnlyAResizableWindow) {
  Harness h;
  auto desktop = std::make_shared<FakeDesktop>();
  auto main = desktop->add("main");
  h.add(make_window_module(desktop));
  EXPECT_EQ(h.call("plugin:window|internal_toggle_maximize").kind, Reply::Kind::Json);
  main->window_state.resizable = false;
  EXPECT_EQ(h.call("plugin:window|internal_toggle_maximize").kind, Reply::Kind::Json);
  EXPECT_EQ(main->actions, std::vector<std::string>{"toggle_maximize"});
}

// Only maximized and focused are set here; every other expected value is the fake desktop's own,
// and "primary_monitor" is null because the fake reports none.
TEST(WindowModule, QueriesAnswerThePageShapes) {
  Harness h;
  auto desktop = std::make_shared<FakeDesktop>();
  auto main = desktop->add("main");
  desktop->add("second");
  main->window_state.maximized = true;
  main->window_state.focused = true;
  h.add(make_window_module(desktop));
  Json monitor{{"name", "DP-1"},
               {"size", {{"width", 2560}, {"height", 1440}}},
               {"position", {{"x", 0}, {"y", 0}}},
               {"workArea", {{"position", {{"x", 0}, {"y", 40}}}, {"size", {{"width", 2560}, {"height", 1400}}}}},
               {"scaleFactor", 1.5}};
  Json unnamed{{"name", nullptr},
               {"size", {{"width", 1920}, {"height", 1080}}},
               {"position", {{"x", -1920}, {"y", 0}}},
               {"workArea", {{"position", {{"x", -1920}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}},
               {"scaleFactor", 1.0}};
  struct Case {
    const char* command;
    Json args;
    Json expected;
  } cases[] = {
      {"title", Json::object(), "Korvane Hub"},
      {"inner_size", Json::object(), {{"width", 1360}, {"height", 860}}},
      {"outer_size", Json::object(), {{"width", 1360}, {"height", 890}}},
      {"inner_position", Json::object(), {{"x", 10}, {"y", 40}}},
      {"outer_position", Json::object(), {{"x", 10}, {"y", 10}}},
      {"scale_factor", Json::object(), 1.5},
      {"theme", Json::object(), "dark"},
      {"is_maximized", Json::object(), true},
      {"is_focused", Json::object(), true},
      {"is_minimized", Json::object(), false},
      {"is_decorated", Json::object(), true},
      {"current_monitor", Json::object(), monitor},
      {"available_monitors", Json::object(), Json::array({unnamed})},
      {"primary_monitor", Json::object(), nullptr},
      {"monitor_from_point", {{"x", -10.0}, {"y", 5}}, unnamed},
      {"monitor_from_point", {{"x", 10}, {"y", 5}}, nullptr},
      {"cursor_position", Json::object(), {{"x", -5}, {"y", 7}}},
      {"get_all_windows", Json::object(), {"main", "second"}},
  };
  // ASSERT stops at the first failed reply so the JSON comparison never runs on a failure.
  for (const auto& c : cases) {
    auto r = h.call(fmt::format("plugin:window|{}", c.command), c.args);
    ASSERT_EQ(r.kind, Reply::Kind::Json) << c.command << ": " << r.message;
    EXPECT_EQ(r.json, c.expected) << c.command;
  }
  // An unsupported command and an unregistered one answer with different messages.
  EXPECT_EQ(h.call("plugin:window|activity_name").message, "plugin:window|activity_name is not supported on Linux");
  EXPECT_EQ(h.call("plugin:window|set_size").message, "Command plugin:window|set_size not found");
}

TEST(WebviewModule, OneWebviewPerWindow) {
  Harness h;
  auto desktop = std::make_shared<FakeDesktop>();
  auto main = desktop->add("main");
  h.add(make_webview_module(desktop));
  // Each window yields one web view whose label equals its window label.
  EXPECT_EQ(h.call("plugin:webview|get_all_webviews").json, Json::array({{{"label", "main"}, {"windowLabel", "main"}}}));
  EXPECT_EQ(h.call("plugin:webview|webview_size").json, (Json{{"width", 1360}, {"height", 860}}));
  EXPECT_EQ(h.call("plugin:webview|webview_position").json, (Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(h.call("plugin:webview|internal_toggle_devtools").kind, Reply::Kind::Json);
  EXPECT_EQ(main->actions, std::vector<std::string>{"devtools"});
}

// Events sent from the page must reach the page sink, never the app's native listeners, and must
// skip targets other than the calling window.
TEST(EventModule, PageEventsReachThePageOnly) {
  Harness h;
  h.add(make_event_module());
  int native = 0;
  h.app.listen("printer-picked", [&](const Json&) { ++native; });
  // The extra "handler" key is ignored; only the ids returned matter.
  auto first = h.call("plugin:event|listen", Json{{"event", "printer-picked"}, {"handler", 3}});
  auto second = h.call("plugin:event|listen", Json{{"event", "printer-picked"}, {"handler", 4}});
  ASSERT_TRUE(first.json.is_number_unsigned());
  // Ids grow with each listen call, so the second is larger than the first.
  EXPECT_LT(first.json.get<std::uint64_t>(), second.json.get<std::uint64_t>());
  EXPECT_EQ(h.call("plugin:event|unlisten", Json{{"event", "printer-picked"}, {"eventId", first.json}}).kind,
            Reply::Kind::Json);

  EXPECT_EQ(h.call("plugin:event|emit", Json{{"event", "printer-picked"}, {"payload", {{"id", "p1"}}}}).kind,
            Reply::Kind::Json);
  EXPECT_EQ(h.call("plugin:event|emit_to", Json{{"target", "main"}, {"event", "a"}, {"payload", 1}}).kind,
            Reply::Kind::Json);
  h.call("plugin:event|emit_to", Json{{"target", {{"kind", "Any"}}}, {"event", "b"}, {"payload", 2}});
  // This call carries no payload, so "c" arrives with null.
  h.call("plugin:event|emit_to", Json{{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "c"}});
  // Both "settings" targets miss the calling window "main", so "nowhere" must not appear below.
  h.call("plugin:event|emit_to", Json{{"target", "settings"}, {"event", "nowhere"}, {"payload", 3}});
  h.call("plugin:event|emit_to", Json{{"target", {{"kind", "Window"}, {"label", "settings"}}}, {"event", "nowhere"}});

  auto events = h.sink->events_copy();
  // Exactly the four matching events, in the order they were sent.
  std::vector<std::pair<std::string, Json>> expected = {
      {"printer-picked", {{"id", "p1"}}}, {"a", 1}, {"b", 2}, {"c", nullptr}};
  EXPECT_EQ(events, expected);
  // The native listener on the same event name is never called.
  EXPECT_EQ(native, 0);
}

TEST(PathModule, PureFunctions) {
  Harness h;
  h.add(make_path_module("tech.korvane.hub"));
  struct Case {
    const char* command;
    Json args;
    // A "!" marks a case that must fail, whatever its message.
    Json expected;  // a string with "!" first is an expected failure
  } cases[] = {
      {"join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, "/a/c/d.txt"},
      {"join", {{"paths", {"a", "/abs"}}}, "/abs"},
      {"normalize", {{"path", "/a/./b/../c"}}, "/a/c"},
      {"normalize", {{"path", ""}}, "."},
      {"dirname", {{"path", "/a/b/c.gcode"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "/"}}, "!"},
      {"basename", {{"path", "/a/b/c.gcode"}}, "c.gcode"},
      {"basename", {{"path", "/a/b/c.gcode"}, {"ext", ".gcode"}}, "c"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/b/c"}}, "!"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"resolve", {{"paths", {"/x", "y", "..", "z"}}}, "/x/z"},
  };
  for (const auto& c : cases) {
    auto r = h.call(fmt::format("plugin:path|{}", c.command), c.args);
    // Failing cases are compared only by kind.
    if (c.expected == Json("!")) {
      EXPECT_EQ(r.kind, Reply::Kind::Failure) << c.command << " " << c.args.dump();
    } else {
      ASSERT_EQ(r.kind, Reply::Kind::Json) << c.command << " " << c.args.dump() << ": " << r.message;
      EXPECT_EQ(r.json, c.expected) << c.command << " " << c.args.dump();
    }
  }
}

// The XDG variables point the config, data and cache folders into a temporary tree, so each base
// folder's full path is known.
TEST(PathModule, BaseFoldersStayInside) {
  base::testing::TempTree tree;
  base::testing::EnvOverride env;
  env.set("XDG_CONFIG_HOME", (tree.root() / "config").string());
  env.set("XDG_DATA_HOME", (tree.root() / "data").string());
  env.set("XDG_CACHE_HOME", (tree.root() / "cache").string());
  Harness h;
  h.add(make_path_module("tech.korvane.hub"));
  auto dir = [&](int n, Json path = nullptr) {
    return h.call("plugin:path|resolve_directory", Json{{"directory", n}, {"path", path}});
  };
  auto root = tree.root().string();
  // 14 is AppData, resolved under the config folder; 15 is AppLocalData, 16 AppCache, and 17
  // AppLog under data/<identifier>/logs.
  EXPECT_EQ(dir(14).json, root + "/config/tech.korvane.hub");  // app data
  EXPECT_EQ(dir(15).json, root + "/data/tech.korvane.hub");    // app local data
  EXPECT_EQ(dir(17).json, root + "/data/tech.korvane.hub/logs");
  EXPECT_EQ(dir(16).json, root + "/cache/tech.korvane.hub");
  EXPECT_EQ(dir(14, "printers/./list.json").json, root + "/config/tech.korvane.hub/printers/list.json");
  // Escapes by "..", by a ".." exposed after normalising, and by an absolute path are all refused
  // with the original text in the message.
  EXPECT_EQ(dir(14, "../../etc/passwd").message, "path ../../etc/passwd leaves the base folder");
  EXPECT_EQ(dir(14, "a/../../b").message, "path a/../../b leaves the base folder");
  EXPECT_EQ(dir(14, "/etc/passwd").message, "path /etc/passwd leaves the base folder");
  // A number with no matching base folder fails with that number.
  EXPECT_EQ(dir(99).message, "unknown base folder 99");
}

TEST(AppModule, AnswersThePackage) {
  Harness h;
  // The fields are given in the order name, version, identifier.
  h.add(make_app_module(PackageInfo{"KorvaneHub", "1.0.245", "tech.korvane.hub"}));
  EXPECT_EQ(h.call("plugin:app|version").json, "1.0.245");
  EXPECT_EQ(h.call("plugin:app|name").json, "KorvaneHub");
  EXPECT_EQ(h.call("plugin:app|identifier").json, "tech.korvane.hub");
  EXPECT_EQ(h.call("plugin:app|shell_version").json, kShellVersion);
  EXPECT_EQ(h.call("plugin:app|supports_multiple_windows").json, true);
  EXPECT_EQ(h.call("plugin:app|register_listener").message, "plugin:app|register_listener is not supported on Linux");
}

TEST(UnsupportedModules, AnswerAClearFailure) {
  Harness h;
  // The stock set built from default settings carries the tray, menu and image modules, which
  // answer every listed command as unsupported.
  auto p = make_stock_plugins(StockSettings{}, Host{}, nullptr);
  for (auto& m : p.core) h.add(m);
  for (const char* c : {"plugin:tray|new", "plugin:menu|popup", "plugin:image|from_bytes"})
    EXPECT_EQ(h.call(c).message, fmt::format("{} is not supported on Linux", c));
  // Id 42 was never issued, so closing it fails.
  EXPECT_EQ(h.call("plugin:resources|close", Json{{"rid", 42}}).message, "resource id 42 is invalid");
}
