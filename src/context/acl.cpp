/*
 * Builds the permission manifests the shell checks commands against, and the capability granting
 * the main window its commands and URL scopes. Most modules get an allow- and a deny- permission
 * per command, named from the command with dashes, plus an optional default set naming some of
 * them. The app's own module instead groups several commands under one allowing permission.
 * build_manifests assembles the table keyed by module name, and main_window_capabilities refers to
 * its permissions as module:identifier, so renaming a permission or a command in one place breaks
 * the reference in the other.
 */
#include "context/acl.h"

#include <initializer_list>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace korvane::hub {

namespace {

using shell::Json;
using shell::Manifest;
using shell::Permission;
using shell::PermissionSet;
using Names = std::span<const std::string_view>;
using NameList = std::initializer_list<std::string_view>;

// Permission identifiers use dashes where command names use underscores: bambu_add_send becomes
// bambu-add-send.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

// Keys the permission by its own identifier, taken as a copy so p can be moved whole into the
// table.
void add(Manifest& m, Permission p) {
  auto id = p.identifier;
  m.permissions.emplace(std::move(id), std::move(p));
}

// One allowing and one denying permission per command.
Manifest per_command(Names commands) {
  // The second field lists the commands allowed and the third the commands denied; neither
  // permission carries a URL scope.
  Manifest m;
  for (auto c : commands) {
    add(m, Permission{"allow-" + dashed(c), {std::string(c)}, {}, std::nullopt, std::nullopt});
    add(m, Permission{"deny-" + dashed(c), {}, {std::string(c)}, std::nullopt, std::nullopt});
  }
  return m;
}

// Lets callers pass a braced list of literals; the span only views the list, which lives until the
// end of the calling expression.
Manifest per_command(NameList commands) { return per_command(Names(commands.begin(), commands.size())); }

// Replaces any earlier default set; the set is named default, has an empty description and keeps
// the permission names in the order given.
void set_default(Manifest& m, std::vector<std::string> permissions) {
  m.default_set = PermissionSet{"default", "", std::move(permissions)};
}

// The default set naming the allowing permission of every command, in the order given.
std::vector<std::string> allow_all(Names commands) {
  std::vector<std::string> out;
  for (auto c : commands) out.push_back("allow-" + dashed(c));
  return out;
}

// Each group is one allowing permission naming all its commands, with no denying counterpart and
// no default set; for example, allow-bambu alone covers the twelve bambu_ commands.
Manifest app_manifest() {
  Manifest m;
  auto group = [&](const char* id, NameList commands) {
    Permission p{id, {}, {}, std::nullopt, std::nullopt};
    for (auto c : commands) p.commands_allow.emplace_back(c);
    add(m, std::move(p));
  };
  group("allow-app-logs", {"open_logs_folder"});
  group("allow-bambu", {"bambu_discover", "bambu_list", "bambu_states", "bambu_probe", "bambu_add_send",
                        "bambu_add_control", "bambu_update_code", "bambu_command", "bambu_rename", "bambu_remove",
                        "bambu_connect_status", "bambu_connect_send"});
  group("allow-close-ssh-tunnel", {"close_ssh_tunnel"});
  group("allow-download-to-file", {"download_to_file"});
  group("allow-fetch-storage-bytes", {"fetch_storage_bytes"});
  group("allow-gcode-library", {"upload_gcode_asset", "cancel_gcode_upload", "inspect_gcode_file", "stage_gcode_open",
                                "stage_gcode_chunk", "stage_gcode_finish", "stage_gcode_discard"});
  group("allow-local-ipv4-addresses", {"local_ipv4_addresses"});
  group("allow-open-ssh-tunnel", {"open_ssh_tunnel"});
  group("allow-power-on-battery", {"power_on_battery"});
  group("allow-print-print-report", {"print_print_report"});
  group("allow-printer-credentials", {"load_printer_credentials", "save_printer_credentials"});
  group("allow-printer-http", {"printer_fetch", "printer_fetch_read", "printer_fetch_cancel"});
  group("allow-printer-upload",
        {"printer_upload_open", "printer_upload_chunk", "printer_upload_finish", "printer_upload_cancel"});
  group("allow-save-bytes-to-file", {"save_bytes_to_file"});
  group("allow-save-label-sheet", {"save_label_sheet"});
  group("allow-save-print-report", {"save_print_report"});
  group("allow-velquist-labels", {"velquist_labels_list", "velquist_labels_load", "velquist_labels_save",
                                  "velquist_labels_export", "velquist_labels_profile_load",
                                  "velquist_labels_profile_save"});
  return m;
}

// The auth, device and vpn lists feed both build_manifests and main_window_capabilities; those
// modules get no default set, so each allowing permission is granted separately.
constexpr std::string_view kAuthCommands[] = {"cancel_social_login", "delete_paired_token", "enrollment_cancel",
                                 "enrollment_start",    "enrollment_submit",   "get_paired_token",
                                 "get_token",           "get_user_info",       "login_native",
                                 "login_sources",       "logout",              "mfa_submit",
                                 "refresh",             "restore_session",     "save_paired_token",
                                 "start_social_login",  "status"};
constexpr std::string_view kDeviceCommands[] = {"fingerprint", "mac_address", "pc_name", "settings_get", "settings_set"};
constexpr std::string_view kVpnCommands[] = {"biometric_authenticate", "biometric_check",     "vpn_check_keys_sync",
                                "vpn_force_reset",        "vpn_generate_keys",   "vpn_get_config",
                                "vpn_profile_enabled",    "vpn_quick_connect",   "vpn_recover_keys",
                                "vpn_registration_status", "vpn_runtime_status", "vpn_status",
                                "vpn_stop",               "vpn_sync_config"};

// Used only for the notification manifest, whose default set lists every one of these sixteen
// permissions in its own order.
constexpr std::string_view kNotificationCommands[] = {"batch",          "cancel",          "check_permissions",
                                         "create_channel", "delete_channel",  "get_active",
                                         "get_pending",    "is_permission_granted", "list_channels",
                                         "notify",         "permission_state", "register_action_types",
                                         "register_listener", "remove_active", "request_permission",
                                         "show"};

// The shell's built-in modules: their default sets hold every command listed here, in this
// order; the window module's actions are granted one by one.
constexpr std::string_view kCoreApp[] = {"bundle_type",   "identifier",    "name",          "register_listener",
                            "remove_listener", "shell_version", "supports_multiple_windows", "version"};
constexpr std::string_view kCoreEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kCoreImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kCoreMenu[] = {"append",
                             "create_default",
                             "get",
                             "insert",
                             "is_checked",
                             "is_enabled",
                             "items",
                             "new",
                             "popup",
                             "prepend",
                             "remove",
                             "remove_at",
                             "set_accelerator",
                             "set_as_app_menu",
                             "set_as_help_menu_for_nsapp",
                             "set_as_window_menu",
                             "set_as_windows_menu_for_nsapp",
                             "set_checked",
                             "set_enabled",
                             "set_icon",
                             "set_text",
                             "text"};
constexpr std::string_view kCorePath[] = {"basename", "dirname", "extname", "is_absolute",
                             "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kCoreResources[] = {"close"};
constexpr std::string_view kCoreTray[] = {"get_by_id",     "new",          "remove_by_id",     "set_icon",
                             "set_icon_as_template", "set_icon_with_as_template", "set_menu",
                             "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                             "set_visible"};
constexpr std::string_view kCoreWebview[] = {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"};
// Every query here ends up allowed through core:window:default.
constexpr std::string_view kCoreWindowQueries[] = {
    "activity_name",     "available_monitors", "current_monitor",   "cursor_position", "get_all_windows",
    "inner_position",    "inner_size",         "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated",      "is_enabled",         "is_focused",        "is_fullscreen",   "is_maximizable",
    "is_maximized",      "is_minimizable",     "is_minimized",      "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",    "outer_size",        "primary_monitor", "scale_factor",
    "scene_identifier",  "theme",              "title"};
constexpr std::string_view kCoreWindowActions[] = {"close", "minimize", "toggle_maximize", "start_dragging", "set_decorations"};

// Its default set allows every command in array order, so a command added to one of the kCore
// arrays reaches the main window through core:default with no other change.
Manifest core_module(Names commands) {
  auto m = per_command(commands);
  set_default(m, allow_all(commands));
  return m;
}

// A URL scope entry: an object with a single url key.
Json url_entry(std::string pattern) { return Json{{"url", std::move(pattern)}}; }

}  // namespace

// The keys here are what the module:permission references in main_window_capabilities and in the
// core default set resolve against.
shell::ManifestTable build_manifests() {
  shell::ManifestTable t;
  t[std::string(shell::kAppManifest)] = app_manifest();
  t["auth"] = per_command(kAuthCommands);
  t["device"] = per_command(kDeviceCommands);
  t["vpn"] = per_command(kVpnCommands);

  // Only allow-get-current is on by default; register and unregister need their own grant.
  t["deep-link"] = per_command({"get_current", "is_registered", "register", "unregister"});
  set_default(t["deep-link"], {"allow-get-current"});

  {
    // allow-ask, allow-confirm and allow-message all govern the single command message, as do
    // their deny forms, so they differ only in name.
    Manifest m;
    for (const char* id : {"ask", "confirm", "message"}) {
      add(m, Permission{fmt::format("allow-{}", id), {"message"}, {}, std::nullopt, std::nullopt});
      add(m, Permission{fmt::format("deny-{}", id), {}, {"message"}, std::nullopt, std::nullopt});
    }
    for (const char* c : {"open", "save"}) {
      add(m, Permission{fmt::format("allow-{}", c), {c}, {}, std::nullopt, std::nullopt});
      add(m, Permission{fmt::format("deny-{}", c), {}, {c}, std::nullopt, std::nullopt});
    }
    // The main window grants only dialog:allow-open, not this default set.
    set_default(m, {"allow-message", "allow-save", "allow-open"});
    t["dialog"] = std::move(m);
  }

  // The default set covers all five commands, in a different order from the permissions.
  t["http"] = per_command({"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"});
  set_default(t["http"],
              {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body", "allow-fetch-cancel-body"});

  t["log"] = per_command({"log"});
  set_default(t["log"], {"allow-log"});

  t["notification"] = per_command(kNotificationCommands);
  set_default(t["notification"],
              {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
               "allow-register-action-types", "allow-register-listener", "allow-cancel", "allow-get-pending",
               "allow-remove-active", "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch",
               "allow-list-channels", "allow-delete-channel", "allow-create-channel", "allow-permission-state"});

  {
    // allow-open-path is defined but left out of the default set.
    auto m = per_command({"open_path", "open_url", "reveal_item_in_dir"});
    std::vector<Json> urls;
    for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back(url_entry(u));
    // Names no command; its fourth field holds the mailto:, tel:, http and https patterns as URL
    // scope.
    add(m, Permission{"allow-default-urls", {}, {}, std::move(urls), std::nullopt});
    set_default(m, {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
    t["opener"] = std::move(m);
  }

  t["process"] = per_command({"exit", "restart"});
  set_default(t["process"], {"allow-exit", "allow-restart"});

  t["shell"] = per_command({"execute", "kill", "open", "spawn", "stdin_write"});
  // Of the five shell commands, only allow-open is on by default.
  set_default(t["shell"], {"allow-open"});

  t["updater"] = per_command({"check", "download", "download_and_install", "install"});
  set_default(t["updater"], {"allow-check", "allow-download", "allow-install", "allow-download-and-install"});

  {
    // core has no permissions of its own; its default set only refers to the nine built-in
    // modules' default sets, so granting core:default pulls in all of them.
    Manifest core;
    set_default(core, {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                       "core:app:default", "core:resources:default", "core:image:default", "core:menu:default",
                       "core:tray:default"});
    t["core"] = std::move(core);
  }
  t["core:app"] = core_module(kCoreApp);
  t["core:event"] = core_module(kCoreEvent);
  t["core:image"] = core_module(kCoreImage);
  t["core:menu"] = core_module(kCoreMenu);
  t["core:path"] = core_module(kCorePath);
  t["core:resources"] = core_module(kCoreResources);
  t["core:tray"] = core_module(kCoreTray);
  t["core:webview"] = core_module(kCoreWebview);
  {
    // core:window is built by hand so that the queries form its default set, while the actions get
    // allow and deny permissions that stay out of it.
    auto m = per_command(kCoreWindowQueries);
    set_default(m, allow_all(kCoreWindowQueries));
    for (auto c : kCoreWindowActions) {
      add(m, Permission{"allow-" + dashed(c), {std::string(c)}, {}, std::nullopt, std::nullopt});
      add(m, Permission{"deny-" + dashed(c), {}, {std::string(c)}, std::nullopt, std::nullopt});
    }
    t["core:window"] = std::move(m);
  }
  return t;
}

// Each origin comes from the deployment with a fixed path appended: the website and web slicer
// entries cover every path under them, while the wiki and hub entries name one page each.
std::vector<Json> opener_allow_list(const Deployment& d) {
  return {
      url_entry(d.vendor_wiki_origin + "/en/software/bambu-connect"),
      url_entry(d.website_origin + "/**"),
      url_entry(d.web_slicer_origin + "/**"),
      url_entry(d.hub_origin + "/deleteaccount"),
  };
}

// The hub and identity server origins are allowed under any path; the remaining patterns do not
// depend on the deployment.
std::vector<Json> http_allow_list(const Deployment& d) {
  std::vector<Json> out = {url_entry(d.hub_origin + "/**"), url_entry(d.identity_server_origin + "/**")};
  for (const char* p : {
           "http://*:7125/**",
           "http://*:7200/**",
           "http://*:1984/**",
           "http://*:8080/**",
           "http://100.64.*/**",
           "http://100.64.*:*/**",
           R"(http://(10\.\d{1,3}\.\d{1,3}\.\d{1,3}):*/**)",
           R"(http://(172\.(?:1[6-9]|2[0-9]|3[01])\.\d{1,3}\.\d{1,3}):*/**)",
           R"(http://(192\.168\.\d{1,3}\.\d{1,3}):*/**)",
           R"(http://(127\.\d{1,3}\.\d{1,3}\.\d{1,3}):*/**)",
           R"(http://(100\.(?:6[4-9]|[7-9][0-9]|1[01][0-9]|12[0-7])\.\d{1,3}\.\d{1,3}):*/**)",
       })
    out.push_back(url_entry(p));
  return out;
}

// Returns one capability for the window named main in the local context; each grant is a
// module:permission reference, optionally with its own URL scope.
std::vector<shell::Capability> main_window_capabilities(const Deployment& d) {
  shell::Capability cap;
  cap.context = shell::ExecutionContext{};  // local: the application's own pages
  cap.windows = {"main"};
  auto grant = [&](std::string reference, std::optional<std::vector<Json>> allow = std::nullopt) {
    cap.permissions.push_back(shell::CapabilityEntry{std::move(reference), std::move(allow), std::nullopt});
  };

  // Builds the app manifest again only to read its identifiers, so every group defined there is
  // granted without a second list to keep.
  for (const auto& [id, p] : app_manifest().permissions) grant(std::string(shell::kAppManifest) + ":" + id);
  // A command added to these arrays is granted here automatically, because the loops follow the
  // same arrays the manifests use.
  for (auto c : kAuthCommands) grant("auth:allow-" + dashed(c));
  for (auto c : kDeviceCommands) grant("device:allow-" + dashed(c));
  for (auto c : kVpnCommands) grant("vpn:allow-" + dashed(c));

  // The opener is limited to allow-open-url with the deployment's URLs as its scope, rather than
  // the opener default set.
  grant("opener:allow-open-url", opener_allow_list(d));
  // The http default set, with the allow list as its URL scope.
  grant("http:default", http_allow_list(d));
  for (const char* m : {"deep-link", "log", "notification", "shell", "updater"}) grant(fmt::format("{}:default", m));
  // Only open is granted from dialog and only restart from process, not their default sets.
  grant("dialog:allow-open");
  grant("process:allow-restart");

  grant("core:default");
  // The window actions are outside core:window:default, so each one is granted here; a new entry
  // in kCoreWindowActions gets both its permissions and this grant.
  for (auto c : kCoreWindowActions) grant("core:window:allow-" + dashed(c));
  return {std::move(cap)};
}

}  // namespace korvane::hub
