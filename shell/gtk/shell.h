#pragma once
// The desktop shell: one GtkApplication that owns the session-bus name (single instance), the
// windows of the configuration with one web view each, the page protocol that serves the
// embedded front end, the command channel, and events to the pages.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/runtime/app.h"
#include "shell/runtime/assets.h"
#include "shell/gtk/reply_listener.h"
#include "shell/runtime/host.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace korvane::shell::gtk {

struct WindowOptions {
  std::string label = "main";
  std::string url = "index.html";  // a path of the page protocol
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::array<std::uint8_t, 4> background{255, 255, 255, 255};  // RGBA
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
};

// 8-bit RGBA, row by row; empty: the desktop's default icon.
struct WindowIconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ShellConfig {
  std::string application_id;
  WindowIconImage icon;  // given to every window
  std::string page_scheme = "korvane";  // pages are served from <scheme>://localhost/
  std::vector<WindowOptions> windows;
  std::vector<std::string> deep_link_schemes;
  // Where the web view keeps its storage and cache; empty: in memory only.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // The embedded front end and the configured policy its pages are served with.
  AssetTable assets;
  std::string content_security_policy;
  // Raw replies of at least `listener_reply_bytes` go to the page through this listener (its
  // origin must be in the policy's connections); without one, every reply takes the channel.
  std::shared_ptr<ReplyListener> reply_listener;
  // The folder of the page extension module; when it runs, large raw replies go to the page as
  // memory files instead (the listener then serves only a page without it).
  std::string page_extension_dir;
  std::size_t listener_reply_bytes = 256 * 1024;
};

enum class RunEvent { Ready, Exit };

class Shell {
 public:
  struct Hooks {
    // Runs once the windows exist, before any command is answered.
    std::function<base::Status()> setup;
    // Told the setup hook's error; without it the loop ends with 101.
    std::function<void(const std::string& error)> setup_failed;
    // In the running process, for every later launch.
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
    std::function<void(RunEvent)> run_event;
  };

  Shell(ShellConfig config, App& app);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Claims the application id on the session bus: true when this process is the running
  // instance. Otherwise forward() hands this launch's arguments to the running one.
  base::Result<bool> claim(int argc, char** argv);
  int forward();

  // Runs the main loop until the application exits and answers the exit code: 0 when the last
  // window closed, otherwise the code of the exit request.
  int run(Hooks hooks);

  // The desktop services for the plugins (valid for the shell's lifetime).
  Host host();
  std::shared_ptr<Desktop> desktop();

  // The GTK objects of a window, for the end-to-end test's driver; null when absent.
  GtkWindow* gtk_window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::shell::gtk
