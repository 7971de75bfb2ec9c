/*
 * Declares the GTK-backed window and desktop. GtkHostWindow wraps one window and its web view
 * under a label without owning either; GtkDesktop gets the window list through a callback, so each
 * query sees the current set.
 */
#pragma once
// host.h's windows and desktop over GTK. Every method runs on the main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/runtime/host.h"

// Forward declarations keep the GTK and WebKit headers out of this header.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace korvane::shell::gtk {

// A label plus weak pointers; every method answers an error once GTK has destroyed its window.
class GtkHostWindow final : public Window {
 public:
  GtkHostWindow(std::string label, GtkWindow* window, WebKitWebView* view);
  ~GtkHostWindow() override;

  std::string label() const override { return label_; }
  base::Status minimize() override;
  base::Status unminimize() override;
  base::Status show() override;
  base::Status set_focus() override;
  base::Status close() override;
  base::Status toggle_maximize() override;
  base::Status start_dragging() override;
  base::Status set_decorations(bool decorated) override;

  base::Result<std::string> title() const override;
  base::Result<PhysicalSize> inner_size() const override;
  base::Result<PhysicalSize> outer_size() const override;
  base::Result<PhysicalPosition> inner_position() const override;
  base::Result<PhysicalPosition> outer_position() const override;
  base::Result<double> scale_factor() const override;
  base::Result<WindowState> state() const override;
  base::Result<std::optional<Theme>> theme() const override;
  base::Result<std::optional<Monitor>> current_monitor() const override;
  base::Result<PhysicalPosition> webview_position() const override;
  base::Result<PhysicalSize> webview_size() const override;
  base::Status toggle_devtools() override;

  // Null once GTK destroyed the window.
  GtkWindow* gtk_window() const { return window_; }
  // Null once GTK destroyed the view.
  WebKitWebView* web_view() const { return view_; }

 private:
  std::string label_;
  GtkWindow* window_;    // weak: cleared by GTK when destroyed
  WebKitWebView* view_;  // weak
};

class GtkDesktop final : public Desktop {
 public:
  using Lookup = std::function<std::vector<std::shared_ptr<GtkHostWindow>>()>;
  // The lookup is called on each query rather than cached.
  explicit GtkDesktop(Lookup windows) : windows_(std::move(windows)) {}

  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  base::Result<std::vector<Monitor>> monitors() const override;
  base::Result<std::optional<Monitor>> primary_monitor() const override;
  base::Result<std::optional<Monitor>> monitor_from_point(double x, double y) const override;
  base::Result<PhysicalPosition> cursor_position() const override;

 private:
  // Answers the windows to search; entries whose GTK window is gone are skipped by each method.
  Lookup windows_;
};

}  // namespace korvane::shell::gtk
