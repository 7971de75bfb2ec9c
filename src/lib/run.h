#pragma once
// The process entry's steps and the run function: the start banner of debug.log, the web view's
// browser arguments, the plugins in their order, the application context on its own thread, the
// shell, and the event loop until the application exits.
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "context/context.h"
#include "context/deployment.h"
#include "shell/runtime/app.h"
#include "shell/runtime/assets.h"
#include "shell/runtime/host.h"

namespace korvane::shell::gtk {
class Shell;
}

namespace korvane::hub {

inline constexpr const char* kBrowserArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr const char* kBrowserArguments =
    "--js-flags=--max-old-space-size=512 --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,"
    "msFloatyMode,msEdgeDesignerUI --disable-gpu --disable-gpu-compositing --disable-gpu-rasterization "
    "--use-gl=swiftshader --in-process-gpu";

// KorvaneHub/debug.log in the roaming folder, or below the current folder without one.
std::filesystem::path debug_log_path(const base::Result<std::filesystem::path>& roaming);
// "%Y-%m-%d %H:%M:%S" in local time.
std::string local_time_text(std::time_t when);
// Steps 1–3 of the entry: creates the folder and appends the first three banner lines. Every
// failure is ignored.
void write_banner_start(const std::filesystem::path& debug_log, std::string_view local_time);
// Step 5: appends the fourth line, only to a file that exists.
void write_banner_end(const std::filesystem::path& debug_log);
// The entry's steps 1–5: banner, browser arguments, fourth line.
void start_process();

// Runs `build` on one dedicated thread with a stack of 8 MiB and waits for it. When the thread
// cannot be made, or the build fails or throws, the process ends with 101 and a line on standard
// error; nothing of the context is used.
AppContext build_on_context_thread(const std::function<base::Result<AppContext>()>& build);

// What a build of the program adds to the product's start-up (the end-to-end test's build adds
// its driver). The product runs with the defaults.
struct RunOptions {
  Deployment deployment;
  // Registered after the stock plugins.
  std::vector<std::shared_ptr<shell::Plugin>> extra_plugins;
  // Wraps the permission authority before it is installed.
  std::function<std::shared_ptr<const shell::AccessPolicy>(std::shared_ptr<const shell::AccessPolicy>)> wrap_policy;
  std::function<base::Status(shell::App&, const shell::Host&)> setup;  // default: app_setup
  // The folder of the page extension module; default: `webext` beside the executable.
  std::string page_extension_dir;
  // After the setup hook succeeded, on the main thread.
  std::function<void(shell::gtk::Shell&, shell::App&)> started;
};

// Builds the context from `assets` on an 8 MiB thread, the application and the shell, and runs
// the event loop. Answers the process's exit code: the loop's, 0 for a later launch that handed
// its arguments to the running one, 101 when start-up fails (the message is on standard error).
int run(int argc, char** argv, const shell::EmbeddedAssets& assets, RunOptions options = {});

}  // namespace korvane::hub
