// The shell's built-in command modules: app, event, path, window, webview, resources, and the
// modules that mean nothing on this desktop (image, menu, tray).
#include <glib.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/folders.h"
#include "shell/plugins/command_table.h"
#include "shell/plugins/plugins.h"

namespace korvane::shell::plugins {

namespace {

namespace fs = std::filesystem;
using base::Result;

// ---- app ----------------------------------------------------------------------------------

std::shared_ptr<Plugin> app_module(PackageInfo package) {
  // Each builder returns a fresh TablePlugin; handlers registered with on_sync answer from the
  // closure alone, so nothing is shared between two app modules.
  auto p = std::make_shared<TablePlugin>("app");
  // The lambda copies its field out of the package when the module is built, so the replies never
  // change for the module's lifetime.
  p->on_sync("version", [v = package.version](App&, const Invoke&) { return Reply::ok(v); });
  p->on_sync("name", [v = package.name](App&, const Invoke&) { return Reply::ok(v); });
  p->on_sync("identifier", [v = package.identifier](App&, const Invoke&) { return Reply::ok(v); });
  p->on_sync("shell_version", [](App&, const Invoke&) { return Reply::ok(kShellVersion); });
  p->on_sync("bundle_type", [](App&, const Invoke&) {
    // Reports "appimage" only when APPIMAGE is set and not empty; an unset or empty variable
    // answers null.
    const char* appimage = std::getenv("APPIMAGE");
    return Reply::ok(appimage && *appimage ? Json("appimage") : Json(nullptr));
  });
  p->on_sync("supports_multiple_windows", [](App&, const Invoke&) { return Reply::ok(true); });
  // Listeners of the app's system events (the back button) exist on phones only.
  p->unsupported({"register_listener", "remove_listener"});
  return p;
}

// ---- event --------------------------------------------------------------------------------

// Every event reaches the page, whose client hands it to its own listeners; listen and unlisten
// only give out and take back the numbers the client files its listeners under.
std::shared_ptr<Plugin> event_module() {
  auto p = std::make_shared<TablePlugin>("event");
  // One counter shared by every listen call of this module; it starts at 1 and only grows, so ids
  // are never reused and 0 is never handed out.
  auto next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
  // The event name is only checked for being a string; no listener is stored here.
  p->on_sync("listen", [next_id](App&, const Invoke& call) {
    auto event = Args(call).string("event");
    if (!event.ok()) return Reply::failure(event.error());
    // fetch_add returns the value before the increment, so the first listen answers 1, the next 2.
    return Reply::ok(next_id->fetch_add(1));
  });
  // Nothing is kept per id, so any id that parses as an unsigned number is accepted; the checks
  // only turn a missing or mistyped argument into a failure.
  p->on_sync("unlisten", [](App&, const Invoke& call) {
    Args args(call);
    if (auto event = args.string("event"); !event.ok()) return Reply::failure(event.error());
    if (auto id = args.u64("eventId"); !id.ok()) return Reply::failure(id.error());
    return Reply::ok(nullptr);
  });
  p->on_sync("emit", [](App& app, const Invoke& call) {
    Args args(call);
    auto event = args.string("event");
    if (!event.ok()) return Reply::failure(event.error());
    // The second argument allows the payload to be left out; the tests show such an event arriving
    // with a null payload.
    auto payload = args.value("payload", true);
    if (!payload.ok()) return Reply::failure(payload.error());
    app.emit_from_page(*event, **payload);
    return Reply::ok(nullptr);
  });
  p->on_sync("emit_to", [](App& app, const Invoke& call) {
    Args args(call);
    auto event = args.string("event");
    if (!event.ok()) return Reply::failure(event.error());
    auto payload = args.value("payload", true);
    if (!payload.ok()) return Reply::failure(payload.error());
    // The target is required, unlike the payload.
    auto target = args.value("target", false);
    if (!target.ok()) return Reply::failure(target.error());
    // A label, or {"kind": …, "label": …}. There is one page: the calling window's.
    const Json& t = **target;
    bool to_page = false;
    if (t.is_string()) {
      // A bare label reaches the page only if it names the calling window, so "settings" sent from
      // "main" is dropped yet still answered with ok.
      to_page = t.get<std::string>() == call.window;
    } else if (t.is_object() && t.contains("kind") && t["kind"].is_string()) {
      auto kind = t["kind"].get<std::string>();
      // "Any" and "App" always reach the page; every other kind must carry a string label equal to
      // the calling window's.
      if (kind == "Any" || kind == "App") to_page = true;
      else to_page = t.contains("label") && t["label"].is_string() && t["label"].get<std::string>() == call.window;
    } else {
      // Numbers, arrays, and objects without a string "kind" fail with a type mismatch on
      // "target".
      return Reply::failure(args.invalid("target", base::json::type_mismatch(t, "a label or an event target")).message);
    }
    // A target that misses the page is not an error: the reply is ok with null either way.
    if (to_page) app.emit_from_page(*event, **payload);
    return Reply::ok(nullptr);
  });
  return p;
}

// ---- path ---------------------------------------------------------------------------------

// The numbers the page client uses for the base folders.
enum class BaseDirectory {
  // Audio is 1 and each following name counts up by one, so Config is 3, AppData 14, AppLocalData
  // 15, AppCache 16, AppLog 17, and Template 23; reordering these names changes what every client
  // number means.
  Audio = 1, Cache, Config, Data, LocalData, Document, Download, Picture, Public, Video, Resource, Temp,
  AppConfig, AppData, AppLocalData, AppCache, AppLog, Desktop, Executable, Font, Home, Runtime, Template,
};

// GLib answers null when the user folder is not configured; that, like an empty string, becomes an
// error naming the folder.
Result<fs::path> special_dir(GUserDirectory which, std::string_view what) {
  const char* d = g_get_user_special_dir(which);
  if (!d || !*d) return base::err(fmt::format("the {} folder is not known", what));
  return fs::path(d);
}

// An error passes through unchanged; otherwise the identifier becomes one more folder level, e.g.
// base /t/config with identifier tech.x gives /t/config/tech.x.
Result<fs::path> with_app(Result<fs::path> base, const std::string& identifier) {
  if (!base.ok()) return base;
  return *base / identifier;
}

// The number is cast straight to the enum, so 0, 24 or 99 match no case and fall through to the
// final "unknown base folder" error.
Result<fs::path> base_directory(std::uint64_t n, const std::string& identifier) {
  using B = BaseDirectory;
  switch (static_cast<B>(n)) {
    case B::Audio: return special_dir(G_USER_DIRECTORY_MUSIC, "music");
    case B::Cache: return platform::cache_dir();
    // The roaming data of the other builds is the configuration folder here.
    case B::Config:
    case B::Data: return platform::roaming_data_dir();
    case B::LocalData: return platform::local_data_dir();
    case B::Document: return special_dir(G_USER_DIRECTORY_DOCUMENTS, "documents");
    case B::Download: return special_dir(G_USER_DIRECTORY_DOWNLOAD, "downloads");
    case B::Picture: return special_dir(G_USER_DIRECTORY_PICTURES, "pictures");
    case B::Public: return special_dir(G_USER_DIRECTORY_PUBLIC_SHARE, "public");
    case B::Video: return special_dir(G_USER_DIRECTORY_VIDEOS, "videos");
    case B::Resource: {
      std::error_code ec;
      // The link names the running executable, so its parent is the folder the program was started
      // from.
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return base::err(fmt::format("the program's folder is not known: {}", ec.message()));
      return exe.parent_path();
    }
    case B::Temp: return platform::private_fallback_dir();
    // AppConfig and AppData both resolve to the same folder.
    case B::AppConfig:
    case B::AppData: return with_app(platform::roaming_data_dir(), identifier);
    case B::AppLocalData: return with_app(platform::local_data_dir(), identifier);
    case B::AppCache: return with_app(platform::cache_dir(), identifier);
    case B::AppLog: {
      // The log folder is a "logs" folder inside the app's local data folder, and an error from
      // the base propagates.
      auto d = with_app(platform::local_data_dir(), identifier);
      if (!d.ok()) return d;
      return *d / "logs";
    }
    case B::Desktop: return special_dir(G_USER_DIRECTORY_DESKTOP, "desktop");
    case B::Executable: {
      const char* bin = std::getenv("XDG_BIN_HOME");
      // XDG_BIN_HOME is used only when it holds an absolute path; unset or relative values fall
      // back to .local/bin in the home folder.
      if (bin && fs::path(bin).is_absolute()) return fs::path(bin);
      return fs::path(g_get_home_dir()) / ".local" / "bin";
    }
    case B::Font: {
      // Fonts live in the shared local data folder, not in the app's own one.
      auto d = platform::local_data_dir();
      if (!d.ok()) return d;
      return *d / "fonts";
    }
    case B::Home: return fs::path(g_get_home_dir());
    case B::Runtime: {
      const char* rt = std::getenv("XDG_RUNTIME_DIR");
      // Unlike Executable there is no fallback: an unset or relative XDG_RUNTIME_DIR is an error.
      if (!rt || !fs::path(rt).is_absolute()) return base::err("the runtime folder is not known");
      return fs::path(rt);
    }
    case B::Template: return special_dir(G_USER_DIRECTORY_TEMPLATES, "templates");
  }
  return base::err(fmt::format("unknown base folder {}", n));
}

// The key is required and must be an array; the first element that is not a string fails the whole
// list, and an empty array gives an empty list.
Result<std::vector<std::string>> string_list(const Args& args, std::string_view key) {
  auto v = args.value(key, false);
  if (!v.ok()) return std::move(v).take_error();
  if (!(*v)->is_array()) return args.invalid(key, base::json::type_mismatch(**v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : **v) {
    if (!e.is_string()) return args.invalid(key, base::json::type_mismatch(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string normal_text(const fs::path& p) {
  // lexically_normal folds "." and ".." lexically without touching the disk, e.g. "/a/./b/../c"
  // becomes "/a/c".
  auto n = p.lexically_normal().string();
  // Normalising an empty path gives an empty string, so it is reported as "." instead.
  return n.empty() ? "." : n;
}

std::shared_ptr<Plugin> path_module(std::string identifier) {
  auto p = std::make_shared<TablePlugin>("path");
  p->on_sync("resolve_directory", [identifier](App&, const Invoke& call) {
    Args args(call);
    auto dir = args.u64("directory");
    if (!dir.ok()) return Reply::failure(dir.error());
    // A path that is absent or null counts as no path, as the tests show with null.
    auto rel = args.optional_string("path");
    if (!rel.ok()) return Reply::failure(rel.error());
    auto base = base_directory(*dir, identifier);
    if (!base.ok()) return Reply::failure(base.error());
    // Without a path, or with an empty one, the reply is the base folder itself.
    if (!rel->has_value() || (*rel)->empty()) return Reply::ok(base->string());
    // The page names a place inside the folder, never one outside it.
    fs::path r = fs::path(**rel).lexically_normal();
    // An absolute path would replace the base under operator/, and a leading ".." would climb out
    // of it; both are refused.
    if (r.is_absolute() || (!r.empty() && *r.begin() == ".."))
      return Reply::failure(fmt::format("path {} leaves the base folder", **rel));
    return Reply::ok((*base / r).lexically_normal().string());
  });
  p->on_sync("resolve", [](App&, const Invoke& call) {
    auto parts = string_list(Args(call), "paths");
    if (!parts.ok()) return Reply::failure(parts.error());
    std::error_code ec;
    // Resolution starts from the process's current folder, which fails only if it cannot be read.
    fs::path out = fs::current_path(ec);
    if (ec) return Reply::failure(fmt::format("the current folder is not known: {}", ec.message()));
    for (const auto& part : *parts) out /= part;  // an absolute part starts over
    return Reply::ok(normal_text(out));
  });
  p->on_sync("normalize", [](App&, const Invoke& call) {
    auto path = Args(call).string("path");
    if (!path.ok()) return Reply::failure(path.error());
    return Reply::ok(normal_text(*path));
  });
  p->on_sync("join", [](App&, const Invoke& call) {
    auto parts = string_list(Args(call), "paths");
    if (!parts.ok()) return Reply::failure(parts.error());
    // Starting from an empty path, relative parts give a relative result, and an absolute part
    // discards everything before it, so ["a", "/abs"] gives "/abs".
    fs::path out;
    for (const auto& part : *parts) out /= part;
    return Reply::ok(normal_text(out));
  });
  p->on_sync("dirname", [](App&, const Invoke& call) {
    auto path = Args(call).string("path");
    if (!path.ok()) return Reply::failure(path.error());
    fs::path p = fs::path(*path).lexically_normal();
    // A trailing slash leaves an empty file name, so "/a/b/" is first cut to "/a/b" and its parent
    // "/a" is answered.
    if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();
    // "/" is its own root and a lone name such as "a" has no parent path; both fail.
    if (!p.has_parent_path() || p == p.root_path()) return Reply::failure(fmt::format("{} has no parent folder", *path));
    return Reply::ok(p.parent_path().string());
  });
  p->on_sync("extname", [](App&, const Invoke& call) {
    auto path = Args(call).string("path");
    if (!path.ok()) return Reply::failure(path.error());
    // Only the last dot counts, so "c.tar.gz" gives ".gz"; fewer than two characters means no
    // extension or a bare dot, and both fail.
    auto ext = fs::path(*path).extension().string();
    if (ext.size() < 2) return Reply::failure(fmt::format("{} has no extension", *path));
    return Reply::ok(ext.substr(1));
  });
  p->on_sync("basename", [](App&, const Invoke& call) {
    Args args(call);
    auto path = args.string("path");
    if (!path.ok()) return Reply::failure(path.error());
    auto ext = args.optional_string("ext");
    if (!ext.ok()) return Reply::failure(ext.error());
    fs::path p = fs::path(*path).lexically_normal();
    // The same trailing-slash step as dirname, so "/a/b/" gives "b".
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    auto name = p.filename().string();
    // "/" and paths ending in "." or ".." have no usable name and fail.
    if (name.empty() || name == "." || name == "..") return Reply::failure(fmt::format("{} has no file name", *path));
    // The suffix is cut only when the name is strictly longer, so "c.gcode" with ".gcode" gives
    // "c" but ".gcode" alone stays whole.
    if (ext->has_value() && name.size() > (*ext)->size() && name.ends_with(**ext))
      name.resize(name.size() - (*ext)->size());
    return Reply::ok(name);
  });
  p->on_sync("is_absolute", [](App&, const Invoke& call) {
    auto path = Args(call).string("path");
    if (!path.ok()) return Reply::failure(path.error());
    // Purely lexical: the path need not exist.
    return Reply::ok(fs::path(*path).is_absolute());
  });
  return p;
}

// ---- window and webview -------------------------------------------------------------------

Json size_json(PhysicalSize s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json position_json(PhysicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json monitor_json(const Monitor& m) {
  // A monitor without a name reports null for "name"; the work area nests its own position and
  // size.
  return Json{{"name", base::json::or_null(m.name)},
              {"size", size_json(m.size)},
              {"position", position_json(m.position)},
              {"workArea", Json{{"position", position_json(m.work_area_position)}, {"size", size_json(m.work_area_size)}}},
              {"scaleFactor", m.scale_factor}};
}
Json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : Json(nullptr); }

// Errors in reading the target label pass through unchanged; a null desktop is treated like an
// unknown label, giving "window not found: <label>".
Result<std::shared_ptr<Window>> find_window(const std::shared_ptr<Desktop>& desktop, const Invoke& call) {
  auto label = target_label(call);
  if (!label.ok()) return std::move(label).take_error();
  std::shared_ptr<Window> w = desktop ? desktop->window(*label) : nullptr;
  if (!w) return base::err(fmt::format("window not found: {}", *label));
  return w;
}

using WindowAction = base::Status (Window::*)();
using WindowQuery = std::function<Result<Json>(Window&)>;

// Wraps a const getter returning Result<T> and a converter into a WindowQuery; a getter error is
// returned as is and the converter runs only on success.
template <typename T, typename F>
WindowQuery query(base::Result<T> (Window::*get)() const, F to_json) {
  return [get, to_json](Window& w) -> Result<Json> {
    auto r = (w.*get)();
    if (!r.ok()) return std::move(r).take_error();
    return Json(to_json(*r));
  };
}

// Each call asks the window for a fresh state and reads one bool field through the member pointer,
// so nothing is cached between queries.
WindowQuery flag(bool WindowState::*member) {
  return [member](Window& w) -> Result<Json> {
    auto s = w.state();
    if (!s.ok()) return std::move(s).take_error();
    return Json((*s).*member);
  };
}

std::shared_ptr<Plugin> window_module(std::shared_ptr<Desktop> desktop) {
  auto p = std::make_shared<TablePlugin>("window");
  // Captures by reference only for use while this function builds the table; each registered
  // handler copies desktop and the member pointer.
  auto action = [&](std::string name, WindowAction act) {
    p->on_sync(std::move(name), [desktop, act](App&, const Invoke& call) {
      auto w = find_window(desktop, call);
      if (!w.ok()) return Reply::failure(w.error());
      return to_reply(((**w).*act)());
    });
  };
  action("minimize", &Window::minimize);
  action("close", &Window::close);
  action("toggle_maximize", &Window::toggle_maximize);
  action("start_dragging", &Window::start_dragging);
  // What a double click on the page's own title bar does: only a resizable window changes.
  p->on_sync("internal_toggle_maximize", [desktop](App&, const Invoke& call) {
    auto w = find_window(desktop, call);
    if (!w.ok()) return Reply::failure(w.error());
    auto s = (*w)->state();
    if (!s.ok()) return Reply::failure(s.error());
    // A window that is not resizable or not maximizable answers ok with null and is left as it is.
    if (!s->resizable || !s->maximizable) return Reply::ok(nullptr);
    return to_reply((*w)->toggle_maximize());
  });
  p->on_sync("set_decorations", [desktop](App&, const Invoke& call) {
    // The value is checked before the window is looked up, so a missing value fails even when the
    // window does not exist.
    auto value = Args(call).boolean("value");
    if (!value.ok()) return Reply::failure(value.error());
    auto w = find_window(desktop, call);
    if (!w.ok()) return Reply::failure(w.error());
    return to_reply((*w)->set_decorations(*value));
  });

  // Each entry becomes one command of the same name that finds the window and runs its query.
  std::vector<std::pair<std::string, WindowQuery>> queries = {
      {"title", query(&Window::title, [](const std::string& t) { return Json(t); })},
      {"inner_size", query(&Window::inner_size, size_json)},
      {"outer_size", query(&Window::outer_size, size_json)},
      {"inner_position", query(&Window::inner_position, position_json)},
      {"outer_position", query(&Window::outer_position, position_json)},
      {"scale_factor", query(&Window::scale_factor, [](double f) { return Json(f); })},
      {"theme", query(&Window::theme,
                      [](std::optional<Theme> t) {
                        // No theme reported by the window answers null rather than a guess.
                        if (!t) return Json(nullptr);
                        return Json(*t == Theme::Dark ? "dark" : "light");
                      })},
      {"current_monitor", query(&Window::current_monitor, optional_monitor_json)},
      {"is_always_on_top", flag(&WindowState::always_on_top)},
      {"is_closable", flag(&WindowState::closable)},
      {"is_decorated", flag(&WindowState::decorated)},
      {"is_enabled", flag(&WindowState::enabled)},
      {"is_focused", flag(&WindowState::focused)},
      {"is_fullscreen", flag(&WindowState::fullscreen)},
      {"is_maximizable", flag(&WindowState::maximizable)},
      {"is_maximized", flag(&WindowState::maximized)},
      {"is_minimizable", flag(&WindowState::minimizable)},
      {"is_minimized", flag(&WindowState::minimized)},
      {"is_resizable", flag(&WindowState::resizable)},
      {"is_visible", flag(&WindowState::visible)},
  };
  for (auto& [name, q] : queries) {
    // Bound by name: clang before 16 cannot capture a structured binding.
    p->on_sync(name, [desktop, q = q](App&, const Invoke& call) {
      auto w = find_window(desktop, call);
      if (!w.ok()) return Reply::failure(w.error());
      return to_reply(q(**w));
    });
  }

  // These commands need the desktop but no window; with a null desktop each fails as "<command>:
  // no desktop".
  auto desktop_query = [&](std::string name, std::function<Result<Json>(Desktop&, const Invoke&)> q) {
    p->on_sync(std::move(name), [desktop, q](App&, const Invoke& call) {
      if (!desktop) return Reply::failure(fmt::format("{}: no desktop", call.command));
      return to_reply(q(*desktop, call));
    });
  };
  // Labels come back as a plain array of strings in the desktop's order.
  desktop_query("get_all_windows", [](Desktop& d, const Invoke&) -> Result<Json> { return Json(d.window_labels()); });
  desktop_query("available_monitors", [](Desktop& d, const Invoke&) -> Result<Json> {
    auto ms = d.monitors();
    if (!ms.ok()) return std::move(ms).take_error();
    Json list = Json::array();
    for (const auto& m : *ms) list.push_back(monitor_json(m));
    return list;
  });
  desktop_query("primary_monitor", [](Desktop& d, const Invoke&) -> Result<Json> {
    auto m = d.primary_monitor();
    if (!m.ok()) return std::move(m).take_error();
    return optional_monitor_json(*m);
  });
  desktop_query("monitor_from_point", [](Desktop& d, const Invoke& call) -> Result<Json> {
    Args args(call);
    // Both coordinates are required and any JSON number is accepted, so an integer y of 5 reads as
    // 5.0; the first bad key stops the loop with its own error.
    double xy[2];
    const char* keys[2] = {"x", "y"};
    for (int i = 0; i < 2; ++i) {
      auto v = args.value(keys[i], false);
      if (!v.ok()) return std::move(v).take_error();
      if (!(*v)->is_number()) return args.invalid(keys[i], base::json::type_mismatch(**v, "f64"));
      xy[i] = (*v)->get<double>();
    }
    auto m = d.monitor_from_point(xy[0], xy[1]);
    if (!m.ok()) return std::move(m).take_error();
    // No monitor at the point answers null instead of failing.
    return optional_monitor_json(*m);
  });
  desktop_query("cursor_position", [](Desktop& d, const Invoke&) -> Result<Json> {
    auto pos = d.cursor_position();
    if (!pos.ok()) return std::move(pos).take_error();
    return position_json(*pos);
  });
  // Activities and scenes are the phone systems' window groups.
  p->unsupported({"activity_name", "scene_identifier"});
  return p;
}

std::shared_ptr<Plugin> webview_module(std::shared_ptr<Desktop> desktop) {
  auto p = std::make_shared<TablePlugin>("webview");
  // One web view per window, under the window's label.
  p->on_sync("get_all_webviews", [desktop](App&, const Invoke&) {
    Json list = Json::array();
    // A null desktop gives an empty array rather than an error.
    if (desktop)
      for (const auto& label : desktop->window_labels()) list.push_back(Json{{"label", label}, {"windowLabel", label}});
    return Reply::ok(std::move(list));
  });
  p->on_sync("webview_position", [desktop](App&, const Invoke& call) {
    auto w = find_window(desktop, call);
    if (!w.ok()) return Reply::failure(w.error());
    // The query wrapper is built per call here, reusing the same error passing as the window
    // queries.
    return to_reply(query(&Window::webview_position, position_json)(**w));
  });
  p->on_sync("webview_size", [desktop](App&, const Invoke& call) {
    auto w = find_window(desktop, call);
    if (!w.ok()) return Reply::failure(w.error());
    return to_reply(query(&Window::webview_size, size_json)(**w));
  });
  p->on_sync("internal_toggle_devtools", [desktop](App&, const Invoke& call) {
    auto w = find_window(desktop, call);
    if (!w.ok()) return Reply::failure(w.error());
    return to_reply((*w)->toggle_devtools());
  });
  return p;
}

// ---- resources ----------------------------------------------------------------------------

std::shared_ptr<Plugin> resources_module(std::shared_ptr<ResourceTable> resources) {
  auto p = std::make_shared<TablePlugin>("resources");
  p->on_sync("close", [resources](App&, const Invoke& call) {
    auto rid = Args(call).u64("rid");
    if (!rid.ok()) return Reply::failure(rid.error());
    // A missing table and an unknown id give the same failure text.
    if (!resources || !resources->close(*rid)) return Reply::failure(fmt::format("resource id {} is invalid", *rid));
    return Reply::ok(nullptr);
  });
  return p;
}

}  // namespace

// Public builders move their arguments into the builders above.
std::shared_ptr<Plugin> make_path_module(std::string identifier) { return path_module(std::move(identifier)); }
std::shared_ptr<Plugin> make_event_module() { return event_module(); }
std::shared_ptr<Plugin> make_window_module(std::shared_ptr<Desktop> desktop) { return window_module(std::move(desktop)); }
std::shared_ptr<Plugin> make_webview_module(std::shared_ptr<Desktop> desktop) { return webview_module(std::move(desktop)); }
std::shared_ptr<Plugin> make_app_module(PackageInfo package) { return app_module(std::move(package)); }
std::shared_ptr<Plugin> make_resources_module(std::shared_ptr<ResourceTable> resources) {
  return resources_module(std::move(resources));
}
// Every listed command answers "not supported"; names not listed are unknown to the module and
// fail as not found.
std::shared_ptr<Plugin> make_unsupported_module(std::string name, std::vector<std::string> commands) {
  auto p = std::make_shared<TablePlugin>(std::move(name));
  p->unsupported(commands);
  return p;
}

}  // namespace korvane::shell::plugins
