#include "lib/setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "bambu/startup.h"
#include "base/url.h"
#include "gcode_stage/store.h"
#include "lib/paths.h"
#include "context/deployment.h"
#include "lib/small_commands.h"
#include "printer_http/state.h"
#include "ssh_tunnel/tunnel.h"
#include "platform/network.h"
#include "platform/opener.h"
#include "velquist-labels/store.h"
#include "plugins/auth/token_store.h"
#include "velquist_commands/account_key.h"

namespace korvane::hub {

namespace asio = boost::asio;

base::Status app_setup(shell::App& app, const shell::Host& host) {
  auto log_dir = app_log_dir();
  std::string log_dir_text = log_dir.ok() ? log_dir->string() : std::string();
  base::log::info(kHubTarget, "KorvaneHub starting up...");
  base::log::info(kHubTarget, "Log directory: {}", log_dir_text);

  // Tests and the headless runner may manage their own services and settings first.
  auto services = app.try_state<HostServices>();
  if (!services) {
    services = std::make_shared<HostServices>();
    services->opener = platform::make_system_opener();
    services->network = platform::make_system_network_interfaces();
    app.manage(services);
  }
  // The desktop's save dialog, which the report and label commands ask for a path; tests manage
  // their own.
  if (host.dialogs && !app.try_state<shell::Dialogs>()) app.manage<shell::Dialogs>(host.dialogs);
  // The windows, by which commands that take the calling window find it.
  if (host.desktop && !app.try_state<shell::Desktop>()) app.manage<shell::Desktop>(host.desktop);

  // The HTTP printer state; start-up stops when its client cannot be built.
  auto deployment = app.try_state<Deployment>();
  auto http_settings = app.try_state<printer_http::PrinterHttpSettings>();
  auto http = printer_http::printer_http_new(app.runtime().executor(), deployment ? *deployment : Deployment{},
                                             http_settings ? *http_settings : printer_http::PrinterHttpSettings{});
  if (!http.ok()) return std::move(http).take_error();
  app.manage(*http);

  auto roaming = app_roaming_dir();
  if (!roaming.ok()) return std::move(roaming).take_error();

  // The annotation store; it creates nothing on disk before the first save. Tests may manage
  // their own.
  if (!app.try_state<velquist::VelquistStore>())
    app.manage(std::make_shared<velquist::VelquistStore>(*roaming / "velquist-labels"));
  // The annotation commands bind to the account the sign-in plugin's token store holds (a test
  // runner may manage its own tokens).
  if (!app.try_state<labels::SignInTokens>())
    if (auto store = app.try_state<plugins::auth::TokenStore>()) {
      auto tokens = std::make_shared<labels::SignInTokens>();
      tokens->is_logged_out = [store] { return store->is_logged_out(); };
      tokens->get_access_token = [store] { return store->get_access_token(); };
      app.manage(tokens);
    }

  // One protection for every saved secret; the fleet and the credentials commands read it.
  auto protection = app.try_state<platform::DataProtection>();
  if (!protection) {
    protection = user_data_protection();
    app.manage(protection);
  }
  // A test build manages its own fleet settings (its roots, its SSDP port); the product never does.
  auto preset = app.try_state<bambu::FleetSettings>();
  bambu::FleetSettings fleet = preset ? *preset : bambu::FleetSettings{};
  if (fleet.printers_dir.empty()) fleet.printers_dir = printers_dir();
  if (!fleet.protection) fleet.protection = protection;
  if (!fleet.opener) fleet.opener = services->opener;
  bambu::bambu_init(app, std::move(fleet));

  // The staging store sweeps copies left by an earlier run when it is made; nothing waits for it.
  if (!app.try_state<gcode::GcodeStageStore>()) {
    asio::post(app.runtime().blocking_pool(), [] {
      try {
        (void)gcode::gcode_stage_store();
      } catch (const std::exception& e) {
        base::log::warn(gcode::kStageTarget, "{}", e.what());
      }
    });
  }

  app.listen("deep-link://new-url", [&app](const shell::Json& payload) { on_deep_link_urls(app, payload); });

  base::log::info(kHubTarget, "Windows: configuring window");
  if (auto window = host.desktop ? host.desktop->window("main") : nullptr) {
    // The page draws its own title bar; a refusal leaves the frame, nothing more.
    (void)window->set_decorations(false);
    base::log::info(kHubTarget, "Window decorations set to false");
    base::log::info(kHubTarget, "Skipping WebView2 MemoryUsageTargetLevel=Low on startup");
  }
  return {};
}

void on_second_instance(const shell::Host& host, const std::vector<std::string>&, const std::string&) {
  auto window = host.desktop ? host.desktop->window("main") : nullptr;
  if (!window) return;
  base::Status results[] = {window->unminimize(), window->show(), window->set_focus()};
  for (const auto& st : results)
    if (!st.ok()) base::log::debug(kHubTarget, "Не удалось вывести окно вперёд: {}", st.error());
}

void on_deep_link_urls(shell::App& app, const shell::Json& payload) {
  if (!payload.is_array()) return;
  std::vector<base::Url> urls;
  for (const auto& item : payload) {
    if (!item.is_string()) return;
    auto url = base::parse_url(item.get_ref<const std::string&>());
    if (!url.ok()) return;
    urls.push_back(std::move(*url));
  }
  for (const auto& url : urls) {
    if (!url.has_host() || url.host != "callback") continue;
    auto completion = app.try_state<SocialLoginCompletion>();
    if (!completion) continue;
    auto task = completion->social_login_complete_task(app, url.href());
    asio::co_spawn(app.runtime().executor(), std::move(task), asio::detached);
  }
}

void on_run_event(shell::App& app, RunEvent event) {
  // Exit requests are never prevented; only the end of the loop stops the printer workers and
  // the SSH tunnel, while the run time still runs.
  if (event != RunEvent::Exit) return;
  bambu::bambu_shutdown(app);
  ssh::ssh_end_tunnel();
}

}  // namespace korvane::hub
