/*
 * Builds the application's fixed configuration and package information from compile-time constants
 * plus a Deployment and ShellOrigins. build_config assembles the window, the plugin settings and a
 * policy string made by content_security_policy. build_package_info then parses config.version
 * back through parse_semver, so it expects the result of build_config. A bad dev-server address
 * and a bad version are the only failure paths, and both come back as base::Result errors.
 */
#include "context/config.h"

#include <charconv>

#include <fmt/format.h>

namespace korvane::hub {

namespace {

// Accepts only a whole unsigned decimal with no leading zero, except the single digit 0: "0" and
// "12" pass, while "" and "01" fail. from_chars reports a value above the uint64 range as
// result_out_of_range, which also fails.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The end-pointer check refuses trailing text, so "3x" or "3.4" fails instead of yielding 3.
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

base::Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return base::err(fmt::format("invalid version `{}`", text)); };
  SemVer v;
  std::string_view core = text;
  // Build metadata is split off first, at the first '+', so a '-' inside it stays in build. The
  // prerelease is then everything after the first '-' of what remains: "1.2.3-rc.1+b5" gives build
  // "b5", pre "rc.1" and core "1.2.3". Neither part is checked beyond being non-empty.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return bad();
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return bad();
  }
  auto d1 = core.find('.');
  // d2 inherits npos when d1 is missing, so "1" and "1.2" both fail at the next check. A third dot
  // ends up in the patch text, where parse_number rejects it.
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return bad();
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return bad();
  return v;
}

std::string content_security_policy(const Deployment& d, const ShellOrigins& origins) {
  // connect-src order is 'self', ipc:, each command-channel origin, the identity server, the hub,
  // then the port wildcards; the policy test looks for this sequence.
  std::vector<std::string> connect = {"'self'", "ipc:"};
  connect.insert(connect.end(), origins.command_channel.begin(), origins.command_channel.end());
  connect.push_back(d.identity_server_origin);
  connect.push_back(d.hub_origin);
  for (const char* scheme : {"http", "ws"})
    for (int port : {7125, 7200, 1984, 8080}) connect.push_back(fmt::format("{}://*:{}", scheme, port));

  std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
      {"default-src", {"'self'"}},
      {"connect-src", connect},
      {"img-src", {"'self'", "asset:", origins.file_serving, "data:", "blob:", "http:", "https:"}},
      {"media-src", {"'self'", "blob:", "data:", "http:", "https:"}},
      {"style-src", {"'self'", "'unsafe-inline'", d.font_stylesheet_origin}},
      {"font-src", {"'self'", d.font_file_origin}},
  };
  // Joins each directive as its name followed by space-separated sources, with "; " only between
  // directives and none at the end.
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

base::Result<Config> build_config(const Deployment& deployment, const ShellOrigins& origins) {
  Config c;
  c.product_name = "KorvaneHub";
  c.version = "1.0.245";
  c.identifier = "tech.korvane.hub";

  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Korvane Hub";
  w.width = 1360;
  w.height = 860;
  w.minWidth = 800;
  w.minHeight = 600;
  w.dragDropEnabled = false;
  // The system frame is removed by the setup hook once the window exists.
  w.decorations = true;
  w.titleBarStyle = TitleBarStyle::Overlay;
  w.hiddenTitle = true;
  w.backgroundColor = Rgba{11, 11, 15, 255};
  w.create = w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.focus = w.focusable = w.visible = w.shadow = true;
  w.allowLinkPreview = w.generalAutofillEnabled = true;
  c.app.windows.push_back(std::move(w));
  c.app.tray_icon = false;
  c.app.global_script_injected = false;

  c.security.csp = content_security_policy(deployment, origins);

  // This is the only check build_config makes at run time; the version string is parsed later, by
  // build_package_info.
  auto dev = base::parse_url("http://localhost:5180/");
  if (!dev.ok()) return base::err(fmt::format("development server address: {}", dev.error()));
  c.build.dev_url = std::move(*dev);
  c.build.frontend_dist = "../dist";

  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};

  c.plugins["deep-link"] = {{"desktop", {{"schemes", nlohmann::json::array({kDeepLinkScheme})}}}};
  // The endpoint is the deployment's update origin with kUpdateManifestPath appended; the public
  // key is taken from the deployment unchanged.
  c.plugins["updater"] = {
      {"endpoints", nlohmann::json::array({deployment.update_origin + kUpdateManifestPath})},
      {"pubkey", deployment.update_pubkey},
      {"windows", {{"installMode", "passive"}}},
  };
  return c;
}

base::Result<PackageInfo> build_package_info(const Config& config) {
  auto version = parse_semver(config.version);
  // A version that does not parse is handed up as this function's error.
  if (!version.ok()) return std::move(version).take_error();
  PackageInfo p;
  p.name = config.product_name;
  p.version = std::move(*version);
  p.authors = "";
  p.description = "";
  p.package_name = "korvane-hub";
  return p;
}

}  // namespace korvane::hub
