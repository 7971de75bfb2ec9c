/*
 * Each fake records the calls it receives and answers with fixed values. Several of them (the
 * opener, the window and the process) carry a text field that, once set, makes their calls fail
 * with that text. FakeDesktop keeps FakeWindows both by label and in the order they were added.
 * FakeDialogs either holds each completion callback for the test to fire later or answers as
 * cancelled at once. The remaining fakes return whatever the test last put in their public fields.
 */
#pragma once
// Fakes of the desktop services for this folder's tests.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/opener.h"
#include "shell/runtime/host.h"

namespace korvane::shell::plugins::testing {

struct FakeOpener : platform::Opener {
  // The URI is recorded before the failure check, so a failing open still appears in opened.
  base::Status open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (!fail.empty()) return base::err(fail);
    return {};
  }
  // Paths go through open_uri as their string form, so they land in the same record as URIs.
  base::Status open_path(const std::filesystem::path& p) override { return open_uri(p.string()); }
  // Every scheme is reported as having a handler.
  bool has_default_handler(const std::string&) override { return true; }
  std::vector<std::string> opened;
  std::string fail;
};

struct FakeWindow : Window {
  explicit FakeWindow(std::string l) : label_(std::move(l)) {}
  std::string label() const override { return label_; }
  // The action is recorded first. An entry in failures for that exact action wins over the blanket
  // fail text, and with neither set the action succeeds.
  base::Status act(std::string what) {
    actions.push_back(what);
    if (auto it = failures.find(what); it != failures.end()) return base::err(it->second);
    if (!fail.empty()) return base::err(fail);
    return {};
  }
  base::Status minimize() override { return act("minimize"); }
  base::Status unminimize() override { return act("unminimize"); }
  base::Status show() override { return act("show"); }
  base::Status set_focus() override { return act("set_focus"); }
  base::Status close() override { return act("close"); }
  base::Status toggle_maximize() override { return act("toggle_maximize"); }
  base::Status start_dragging() override { return act("start_dragging"); }
  base::Status set_decorations(bool d) override { return act(d ? "decorations on" : "decorations off"); }
  base::Status toggle_devtools() override { return act("devtools"); }

  // Geometry and state answers are constants: the inner size is 1360x860, the outer size is 30
  // pixels taller and the scale is 1.5.
  base::Result<std::string> title() const override { return std::string("Korvane Hub"); }
  base::Result<PhysicalSize> inner_size() const override { return PhysicalSize{1360, 860}; }
  base::Result<PhysicalSize> outer_size() const override { return PhysicalSize{1360, 890}; }
  base::Result<PhysicalPosition> inner_position() const override { return PhysicalPosition{10, 40}; }
  base::Result<PhysicalPosition> outer_position() const override { return PhysicalPosition{10, 10}; }
  base::Result<double> scale_factor() const override { return 1.5; }
  // Returns window_state as the test left it.
  base::Result<WindowState> state() const override { return window_state; }
  base::Result<std::optional<Theme>> theme() const override { return std::optional<Theme>(Theme::Dark); }
  base::Result<std::optional<Monitor>> current_monitor() const override {
    return std::optional<Monitor>(Monitor{"DP-1", {2560, 1440}, {0, 0}, {2560, 1400}, {0, 40}, 1.5});
  }
  base::Result<PhysicalPosition> webview_position() const override { return PhysicalPosition{0, 0}; }
  base::Result<PhysicalSize> webview_size() const override { return PhysicalSize{1360, 860}; }

  std::string label_;
  std::vector<std::string> actions;
  std::string fail;                               // every action fails with it
  std::map<std::string, std::string> failures;  // or only these actions, with their texts
  WindowState window_state;
};

struct FakeDesktop : Desktop {
  // The window is stored both by label and in order, so window_labels lists windows in the order
  // they were added. Adding the same label twice replaces the map entry but lists the label twice.
  std::shared_ptr<FakeWindow> add(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    windows[label] = w;
    order.push_back(label);
    return w;
  }
  std::shared_ptr<Window> window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  std::vector<std::string> window_labels() const override { return order; }
  base::Result<std::vector<Monitor>> monitors() const override {
    // A single 1920x1080 monitor placed left of the origin, at x = -1920.
    return std::vector<Monitor>{Monitor{std::nullopt, {1920, 1080}, {-1920, 0}, {1920, 1080}, {-1920, 0}, 1.0}};
  }
  base::Result<std::optional<Monitor>> primary_monitor() const override { return std::optional<Monitor>(); }
  base::Result<std::optional<Monitor>> monitor_from_point(double x, double) const override {
    // Any negative x answers that monitor and anything else answers none, whatever y is.
    if (x < 0) return std::optional<Monitor>(monitors()->front());
    return std::optional<Monitor>();
  }
  base::Result<PhysicalPosition> cursor_position() const override { return PhysicalPosition{-5, 7}; }
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::vector<std::string> order;
};

struct FakeDialogs : Dialogs {
  void open(const std::string& parent, OpenDialogOptions options, OpenDone done) override {
    last_parent = parent;
    last_open = std::move(options);
    // With cancel_at_once the callback runs immediately with an empty pick, so the call resolves
    // without the test stepping in. Otherwise the callback is kept in open_done until the test
    // fires it.
    if (cancel_at_once) return done(std::vector<std::filesystem::path>{});
    open_done = std::move(done);
  }
  void save(const std::string& parent, SaveDialogOptions options, SaveDone done) override {
    last_parent = parent;
    last_save = std::move(options);
    // Same as open, but the immediate answer carries no path.
    if (cancel_at_once) return done(std::optional<std::filesystem::path>{});
    save_done = std::move(done);
  }
  bool cancel_at_once = false;
  std::string last_parent;
  OpenDialogOptions last_open;
  SaveDialogOptions last_save;
  OpenDone open_done;
  SaveDone save_done;
};

struct FakeNotifications : Notifications {
  base::Status show(const Notification& n) override {
    // Records every notification and never fails.
    shown.push_back(n);
    return {};
  }
  std::vector<Notification> shown;
};

struct FakeProcess : ProcessControl {
  base::Status restart() override {
    // Counts every attempt, including the ones that then fail.
    ++restarts;
    if (!fail.empty()) return base::err(fail);
    return {};
  }
  int restarts = 0;
  std::string fail;
};

struct FakeDeepLinks : DeepLinks {
  // Returns urls exactly as the test last set them.
  std::vector<std::string> current() const override { return urls; }
  std::vector<std::string> urls;
};

}  // namespace korvane::shell::plugins::testing
