#pragma once
// The application's compiled-in configuration: package identity, the main window, the content
// security policy, build and bundle settings, and the settings handed to plugins. Nothing of it is
// read from a file.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/url.h"
#include "context/deployment.h"

namespace korvane::hub {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default };

// Sizes are logical pixels. Unset values leave the choice to the shell.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;
  double minWidth = 0, minHeight = 0;
  bool dragDropEnabled = false;
  bool decorations = false;
  TitleBarStyle titleBarStyle = TitleBarStyle::Visible;
  bool hiddenTitle = false;
  Rgba backgroundColor;

  bool create = false, resizable = false, maximizable = false, minimizable = false, closable = false;
  bool focus = false, focusable = false, visible = false, shadow = false;
  bool allowLinkPreview = false, generalAutofillEnabled = false;

  bool center = false, fullscreen = false, transparent = false, maximized = false;
  bool alwaysOnBottom = false, alwaysOnTop = false, visibleOnAllWorkspaces = false;
  bool contentProtected = false, skipTaskbar = false, acceptFirstMouse = false, incognito = false;
  bool zoomHotkeysEnabled = false, browserExtensionsEnabled = false, useHttpsScheme = false;
  bool javascriptDisabled = false, disableInputAccessoryView = false;

  std::optional<double> x, y, maxWidth, maxHeight;
  std::optional<bool> preventOverflow, devtools;
  std::optional<std::string> userAgent, windowClassname, theme, tabbingIdentifier, additionalBrowserArgs;
  std::optional<std::array<double, 2>> trafficLightPosition;
  std::optional<nlohmann::json> windowEffects;
  std::optional<std::string> parent, proxyUrl, backgroundThrottling, dataDirectory, dataStoreIdentifier;
  std::optional<std::string> activityName, createdByActivityName, requestedBySceneIdentifier;
  ScrollBarStyle scrollBarStyle = ScrollBarStyle::Default;
};

struct AppSettings {
  std::vector<WindowConfig> windows;
  bool tray_icon = false;
  // The page carries its own client of the command channel; the shell injects none.
  bool global_script_injected = false;
};

struct SecurityConfig {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool isolation = false;
  std::vector<std::pair<std::string, std::string>> headers;
  bool asset_protocol = false;
  std::vector<std::string> capabilities;
  bool csp_additions_disabled = false;
};

struct BuildConfig {
  base::Url dev_url;
  std::string frontend_dist;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  AppSettings app;
  SecurityConfig security;
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  // By plugin name; plugins not named run with their defaults.
  std::map<std::string, nlohmann::json> plugins;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
};
base::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The origins under which this shell exposes its command channel and its file-serving
// protocol (the latter is never enabled); the policy names them.
struct ShellOrigins {
  std::vector<std::string> command_channel = {"korvane-ipc://localhost"};
  std::string file_serving = "korvane-asset://localhost";
};

inline constexpr const char* kUpdateManifestPath = "/KorvaneHub/stable/latest.json";
inline constexpr const char* kDeepLinkScheme = "korvanehub";

// The six directives in their fixed order, "; " between them.
std::string content_security_policy(const Deployment& deployment, const ShellOrigins& origins);

// Fails only when a constant does not parse.
base::Result<Config> build_config(const Deployment& deployment, const ShellOrigins& origins);
base::Result<PackageInfo> build_package_info(const Config& config);

}  // namespace korvane::hub
