#pragma once
// The stock plugins and the built-in command modules the front end is granted. Each is a
// shell::Plugin; the desktop reaches them through shell/runtime/host.h, never through GTK.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "platform/opener.h"
#include "shell/plugins/resources.h"
#include "shell/plugins/scope.h"
#include "shell/runtime/app.h"
#include "shell/runtime/host.h"

namespace korvane::shell::plugins {

// How the http and updater plugins use the HTTP engine.
struct HttpClientSettings {
  // Trust anchors instead of the system's (tests use a CA of their own).
  std::optional<std::filesystem::path> ca_file;
  // Unread reply bytes held before the transfer pauses.
  std::size_t buffer_limit = 1 << 20;
};

// The package record the app module answers from.
struct PackageInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // update manifest addresses, tried in order
  std::string pubkey;                  // base64 text of a minisign public-key file
  std::string install_mode;            // read for completeness; Linux has one way to install
  std::string target = "linux-x86_64"; // the manifest's platform key for this build
  // The file an update replaces; see default_install_path().
  std::filesystem::path install_path;
  HttpClientSettings http;
  unsigned max_redirections = 5;

  // The updater's plugin value: {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "..."}}.
  static base::Result<UpdaterSettings> from_json(const Json& value);
};

// The running AppImage ($APPIMAGE) when there is one, else the running executable.
std::filesystem::path default_install_path();

struct StockSettings {
  PackageInfo package;
  // When given, the log plugin sets the log facility up with it.
  std::optional<base::log::Config> log;
  HttpClientSettings http;
  UpdaterSettings updater;
  std::shared_ptr<platform::Opener> opener;
};

// One of each, sharing a resource table. Registration order: log, shell, deep_link, opener,
// http, notification, dialog, (the application's own plugins), updater, process, then the
// built-in modules in `core`.
struct StockPlugins {
  std::shared_ptr<Plugin> log, shell, deep_link, opener, http, notification, dialog, updater, process;
  // path, event, window, webview, app, resources, image, menu, tray
  std::vector<std::shared_ptr<Plugin>> core;
};
StockPlugins make_stock_plugins(StockSettings settings, Host host, UrlScopeSource scope);

// The single plugins, for tests and for hosts that want only some of them.
std::shared_ptr<Plugin> make_log_plugin(std::optional<base::log::Config> config);
std::shared_ptr<Plugin> make_shell_plugin(std::shared_ptr<platform::Opener> opener);
std::shared_ptr<Plugin> make_deep_link_plugin(std::shared_ptr<DeepLinks> links);
std::shared_ptr<Plugin> make_opener_plugin(std::shared_ptr<platform::Opener> opener, UrlScopeSource scope);
std::shared_ptr<Plugin> make_http_plugin(HttpClientSettings settings, UrlScopeSource scope,
                                         std::shared_ptr<ResourceTable> resources);
std::shared_ptr<Plugin> make_notification_plugin(std::shared_ptr<Notifications> notifications);
std::shared_ptr<Plugin> make_dialog_plugin(std::shared_ptr<Dialogs> dialogs);
std::shared_ptr<Plugin> make_updater_plugin(UpdaterSettings settings, std::string current_version,
                                            std::shared_ptr<ResourceTable> resources);
std::shared_ptr<Plugin> make_process_plugin(std::shared_ptr<ProcessControl> process);

std::shared_ptr<Plugin> make_path_module(std::string identifier);
std::shared_ptr<Plugin> make_event_module();
std::shared_ptr<Plugin> make_window_module(std::shared_ptr<Desktop> desktop);
std::shared_ptr<Plugin> make_webview_module(std::shared_ptr<Desktop> desktop);
std::shared_ptr<Plugin> make_app_module(PackageInfo package);
std::shared_ptr<Plugin> make_resources_module(std::shared_ptr<ResourceTable> resources);
// Modules whose every command has no meaning here: image, menu, tray.
std::shared_ptr<Plugin> make_unsupported_module(std::string name, std::vector<std::string> commands);

// The version of this desktop shell, answered by the app module's shell_version.
inline constexpr const char* kShellVersion = "1.0.0";

}  // namespace korvane::shell::plugins
