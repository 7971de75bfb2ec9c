#pragma once
// What the stock plugins need from the desktop, without GTK: the windows, file dialogs,
// notifications, process control and the deep links the program was handed. The GTK shell
// implements these; tests and the headless runner pass fakes.
//
// Every method is called on the main thread. Completion callbacks of the dialogs run on the main
// thread too, exactly once, after the call that started them has returned.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::shell {

// Physical pixels, as the page's window API reports them.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Monitor {
  std::optional<std::string> name;  // connector or model; absent when the system has none
  PhysicalSize size;
  PhysicalPosition position;
  PhysicalSize work_area_size;
  PhysicalPosition work_area_position;
  double scale_factor = 1.0;
};

enum class Theme { Light, Dark };

// A snapshot of the window's switches.
struct WindowState {
  bool always_on_top = false;
  bool closable = true;
  bool decorated = true;
  bool enabled = true;
  bool focused = false;
  bool fullscreen = false;
  bool maximizable = true;
  bool maximized = false;
  bool minimizable = true;
  bool minimized = false;
  bool resizable = true;
  bool visible = true;
};

// One top-level window and its single web view. Actions answer the system's error text when the
// window is gone or the request is refused.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  // Actions.
  virtual base::Status minimize() = 0;
  virtual base::Status unminimize() = 0;
  virtual base::Status show() = 0;
  virtual base::Status set_focus() = 0;
  // Asks the window to close as if the user had closed it; closing the last window ends the loop.
  virtual base::Status close() = 0;
  virtual base::Status toggle_maximize() = 0;
  // Starts a window move driven by the pointer button that is currently held.
  virtual base::Status start_dragging() = 0;
  virtual base::Status set_decorations(bool decorated) = 0;

  // Queries.
  virtual base::Result<std::string> title() const = 0;
  virtual base::Result<PhysicalSize> inner_size() const = 0;
  virtual base::Result<PhysicalSize> outer_size() const = 0;
  virtual base::Result<PhysicalPosition> inner_position() const = 0;
  virtual base::Result<PhysicalPosition> outer_position() const = 0;
  virtual base::Result<double> scale_factor() const = 0;
  virtual base::Result<WindowState> state() const = 0;
  // Absent when the system does not say.
  virtual base::Result<std::optional<Theme>> theme() const = 0;
  // Absent when the window is on no monitor (not mapped yet).
  virtual base::Result<std::optional<Monitor>> current_monitor() const = 0;

  // The web view inside the window (it fills the window's content area).
  virtual base::Result<PhysicalPosition> webview_position() const = 0;
  virtual base::Result<PhysicalSize> webview_size() const = 0;
  virtual base::Status toggle_devtools() = 0;
};

// The desktop: windows by label, monitors and the pointer.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Null when no window has this label.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Labels of the open windows, in creation order.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual base::Result<std::vector<Monitor>> monitors() const = 0;
  virtual base::Result<std::optional<Monitor>> primary_monitor() const = 0;
  // Absent when no monitor holds the point (physical desktop coordinates).
  virtual base::Result<std::optional<Monitor>> monitor_from_point(double x, double y) const = 0;
  virtual base::Result<PhysicalPosition> cursor_position() const = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "gcode", "pdf"
};

struct OpenDialogOptions {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  // A folder to start in, or a file to preselect.
  std::optional<std::filesystem::path> default_path;
  bool multiple = false;
  bool directory = false;  // pick folders instead of files
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  // A folder to start in, a file name to propose, or both as one path.
  std::optional<std::filesystem::path> default_path;
};

// Modal file dialogs over the window with label `parent` (no parent when it has none).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Absolute paths the user picked; empty when cancelled.
  using OpenDone = std::function<void(base::Result<std::vector<std::filesystem::path>>)>;
  // The absolute path the user chose; absent when cancelled. The dialog asks before replacing.
  using SaveDone = std::function<void(base::Result<std::optional<std::filesystem::path>>)>;
  virtual void open(const std::string& parent, OpenDialogOptions options, OpenDone done) = 0;
  virtual void save(const std::string& parent, SaveDialogOptions options, SaveDone done) = 0;
};

struct Notification {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> icon;  // icon name or absolute path
};

// Desktop notifications; showing one never blocks on the user.
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual base::Status show(const Notification& n) = 0;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Ends the event loop and starts the same executable again, with no arguments.
  virtual base::Status restart() = 0;
};

// Deep links (korvanehub: URLs) handed to the program at launch or by a later launch. The shell
// keeps the latest delivery and also emits it as the "deep-link://new-url" event (a JSON array
// of URL strings).
class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // The URLs of the latest delivery; empty when none arrived.
  virtual std::vector<std::string> current() const = 0;
};

// Everything above, handed to the stock plugins when they are made. A member may be null where
// the host has no such service; the plugin then answers a failure.
struct Host {
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<ProcessControl> process;
  std::shared_ptr<DeepLinks> deep_links;
};

}  // namespace korvane::shell
