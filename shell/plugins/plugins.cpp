/*
 * Builds one of each stock plugin plus the built-in command modules. A single ResourceTable is
 * handed to the http plugin, the updater and the resources module, so a number handed out by one
 * of them can be looked up or closed through another. The same scope source is shared by the
 * opener and http plugins.
 */
#include "shell/plugins/plugins.h"

namespace korvane::shell::plugins {

StockPlugins make_stock_plugins(StockSettings settings, Host host, UrlScopeSource scope) {
  auto resources = std::make_shared<ResourceTable>();
  StockPlugins p;
  p.log = make_log_plugin(std::move(settings.log));
  p.shell = make_shell_plugin(settings.opener);
  p.deep_link = make_deep_link_plugin(host.deep_links);
  p.opener = make_opener_plugin(settings.opener, scope);
  p.http = make_http_plugin(settings.http, scope, resources);
  p.notification = make_notification_plugin(host.notifications);
  p.dialog = make_dialog_plugin(host.dialogs);
  // The updater gets the package's version string as its current version.
  p.updater = make_updater_plugin(std::move(settings.updater), settings.package.version, resources);
  p.process = make_process_plugin(host.process);
  // The image, menu and tray modules are listed with command names that exist in the interface but
  // have no meaning on this desktop.
  p.core = {
      make_path_module(settings.package.identifier),
      make_event_module(),
      make_window_module(host.desktop),
      make_webview_module(host.desktop),
      make_app_module(settings.package),
      make_resources_module(resources),
      make_unsupported_module("image", {"from_bytes", "from_path", "new", "rgba", "size"}),
      make_unsupported_module(
          "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                   "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                   "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                   "set_text", "text"}),
      make_unsupported_module(
          "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                   "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                   "set_visible"}),
  };
  return p;
}

}  // namespace korvane::shell::plugins
