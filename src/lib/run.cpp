/*
 * Starts the desktop application. start_process appends a start banner to debug.log around setting
 * the web view's browser arguments. run binds the reply listener first so its origin can enter the
 * page policy, then builds the application context on an 8 MiB thread. It then creates the shell,
 * claims the single instance, registers plugins in initialisation order, installs the access
 * policy and managed state, and runs the event loop. Start-up failures go through fatal, which
 * prints to standard error and exits with 101.
 */
#include "lib/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <exception>
#include <optional>

#include "base/file.h"
#include "base/log.h"
#include "base/runtime.h"
#include "context/context.h"
#include "lib/dispatcher.h"
#include "lib/paths.h"
#include "lib/product_plugins.h"
#include "lib/setup.h"
#include "platform/folders.h"
#include "platform/opener.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/shell.h"
#include "shell/plugins/plugins.h"
#include "shell/plugins/scope.h"

namespace korvane::hub {

namespace {

// 8 × 1024 × 1024 = 8,388,608 bytes, the stack size the context-building thread is created with.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Start-up cannot go on: the message goes to standard error and the process ends with 101,
// keeping nothing of what was started.
[[noreturn]] void fatal(std::string_view message) {
  // %.* prints exactly message.size() characters, because a string_view need not end with a NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // _exit skips destructors and atexit handlers, so the logger is shut down explicitly first to
  // let it finish what it holds.
  base::log::shutdown();
  ::_exit(101);
}

void append(int fd, std::string_view text) {
  // A failed write is ignored, like every other failure around the banner.
  while (!text.empty()) {
    // write may accept only part of the text; the loop moves past what was written and stops on an
    // error or a zero return.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct ContextJob {
  // Points at the caller's function, which stays alive because the caller joins the thread before
  // returning.
  const std::function<base::Result<AppContext>()>* build;
  // Empty until build returns, and still empty if build throws.
  std::optional<base::Result<AppContext>> context;
  // Filled when the build fails or throws; build_on_context_thread treats any text here as fatal.
  std::string failure;
};

// Catches every exception so none escapes the pthread start routine; results and failures travel
// through the job instead of the return value.
void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context.emplace((*job->build)());
    if (!job->context->ok()) job->failure = job->context->error();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

std::vector<std::string> deep_link_schemes(const Config& config) {
  std::vector<std::string> out;
  // Reads plugins.deep-link.desktop.schemes and skips entries that are not strings; each level is
  // type-checked, so a malformed config simply yields no schemes.
  auto it = config.plugins.find("deep-link");
  if (it != config.plugins.end()) {
    const auto& value = it->second;
    if (value.is_object() && value.contains("desktop") && value["desktop"].is_object() &&
        value["desktop"].contains("schemes") && value["desktop"]["schemes"].is_array())
      for (const auto& s : value["desktop"]["schemes"])
        if (s.is_string()) out.push_back(s.get<std::string>());
  }
  // With no configured scheme the default scheme is used, so the returned list is never empty.
  if (out.empty()) out.push_back(kDeepLinkScheme);
  return out;
}

// `webext` beside the executable when the page extension is there; otherwise none.
std::string page_extension_beside_executable() {
  std::error_code ec;
  // /proc/self/exe links to the running executable on Linux; if it cannot be read, no page
  // extension folder is given.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = exe.parent_path() / "webext";
  // The folder is returned only when the extension module itself is inside it; passing the error
  // code keeps exists from throwing.
  return std::filesystem::exists(dir / "korvane-page-extension.so", ec) ? dir.string() : std::string();
}

shell::gtk::ShellConfig shell_config(const AppContext& ctx) {
  shell::gtk::ShellConfig c;
  c.application_id = ctx.config.identifier;
  // The icon is copied only when the context has pixel data; its size comes from WindowIcon's
  // fixed width and height.
  if (const auto* rgba = ctx.default_window_icon.rgba) {
    c.icon.width = WindowIcon::width;
    c.icon.height = WindowIcon::height;
    c.icon.rgba.assign(rgba->begin(), rgba->end());
  }
  for (const auto& w : ctx.config.app.windows) {
    // Windows whose create flag is unset are left out of the shell's config.
    if (!w.create) continue;
    shell::gtk::WindowOptions window;
    window.label = w.label;
    window.url = w.url;
    window.title = w.title;
    window.width = w.width;
    window.height = w.height;
    // A minimum of zero or less leaves the option unset, meaning no minimum.
    if (w.minWidth > 0) window.min_width = w.minWidth;
    if (w.minHeight > 0) window.min_height = w.minHeight;
    window.background = {w.backgroundColor.r, w.backgroundColor.g, w.backgroundColor.b, w.backgroundColor.a};
    window.decorations = w.decorations;
    window.resizable = w.resizable;
    window.visible = w.visible;
    window.focus = w.focus;
    c.windows.push_back(std::move(window));
  }
  c.deep_link_schemes = deep_link_schemes(ctx.config);
  // A folder that cannot be found is left unset in the config rather than stopping start-up.
  if (auto local = app_local_dir(); local.ok()) c.data_dir = *local / "webview";
  if (auto cache = platform::cache_dir(); cache.ok()) c.cache_dir = *cache / kAppFolder / "webview";
  c.assets = ctx.assets;
  c.content_security_policy = ctx.config.security.csp;
  return c;
}

base::log::Config log_config() {
  base::log::Config c;
  c.level = base::log::Level::Debug;
  // Our MQTT client's wire-level target; the hub has no SSH or SFTP library that logs.
  c.target_levels = {{"korvane_bambu::mqtt", base::log::Level::Warn}};
  c.to_stdout = true;
  if (auto dir = app_log_dir(); dir.ok()) c.folder = *dir;
  c.file_name = "KorvaneHub";
  // The per-file size limit, in bytes, handed to the logger.
  c.max_file_bytes = 40000;
  return c;
}

}  // namespace

std::filesystem::path debug_log_path(const base::Result<std::filesystem::path>& roaming) {
  // Without a roaming folder, the log path is relative to the current working directory.
  std::filesystem::path base = roaming.ok() ? *roaming : std::filesystem::path(".");
  return base / "KorvaneHub" / "debug.log";
}

std::string local_time_text(std::time_t when) {
  std::tm local{};
  // localtime_r writes into local instead of into a shared static buffer.
  localtime_r(&when, &local);
  char text[32];
  // The format gives 19 characters for four-digit years, which fits the 32-byte buffer; a zero
  // return from strftime would yield an empty string.
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

void write_banner_start(const std::filesystem::path& debug_log, std::string_view local_time) {
  (void)base::create_private_dirs(debug_log.parent_path());
  // Mode 0600 limits the file to its owner, O_APPEND keeps the banners of earlier runs, and
  // O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::open(debug_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  append(fd, fmt::format("\n=== KorvaneHub starting at {} ===\n", local_time));
  append(fd, fmt::format("Log file: {}\n", debug_log.string()));
  append(fd, fmt::format("Setting {}...\n", kBrowserArgumentsVariable));
  ::close(fd);
}

void write_banner_end(const std::filesystem::path& debug_log) {
  // Without O_CREAT, the fourth line is written only if the start banner created or found the
  // file.
  int fd = ::open(debug_log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  append(fd, fmt::format("{} set; launching the desktop shell\n", kBrowserArgumentsVariable));
  ::close(fd);
}

void start_process() {
  auto file = debug_log_path(platform::roaming_data_dir());
  write_banner_start(file, local_time_text(std::time(nullptr)));
  ::setenv(kBrowserArgumentsVariable, kBrowserArguments, 1);
  write_banner_end(file);
}

AppContext build_on_context_thread(const std::function<base::Result<AppContext>()>& build) {
  // The job lives on this stack; the thread receives its address, which stays valid until the join
  // below.
  ContextJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, context_thread, &job) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "context-create");
  // Blocks until the build finishes, so the context thread never outlives this call.
  pthread_join(thread, nullptr);
  // Failure text, a missing context or a failed Result each end the process, so the Result is
  // known to hold a value afterwards.
  if (!job.failure.empty() || !job.context || !job.context->ok())
    fatal(fmt::format("the generated application context panicked during its creation: {}", job.failure));
  return std::move(*job.context).value();
}

int run(int argc, char** argv, const shell::EmbeddedAssets& assets, RunOptions options) {
  // Bound before the context: the page's policy names its origin among the command channel's.
  auto listener = shell::gtk::ReplyListener::bind();
  ShellOrigins origins;
  if (listener.ok())
    origins.command_channel.push_back((*listener)->origin());
  else  // large raw replies then take the command channel, only slower
    std::fprintf(stderr, "%s\n", listener.error().c_str());
  // The lambda captures by reference, which holds up because the thread is joined before
  // build_on_context_thread returns.
  AppContext ctx = build_on_context_thread([&] { return build_context(assets, options.deployment, origins); });

  base::Runtime runtime;
  shell::gtk::GlibMainThread main_thread;
  shell::App app(runtime, main_thread);
  auto config = shell_config(ctx);
  if (listener.ok()) config.reply_listener = *listener;
  config.page_extension_dir =
      options.page_extension_dir.empty() ? page_extension_beside_executable() : options.page_extension_dir;
  shell::gtk::Shell shell(std::move(config), app);

  // Single instance first: a later launch hands its arguments over and ends here.
  auto primary = shell.claim(argc, argv);
  if (!primary.ok()) fatal(fmt::format("error while building the application: {}", primary.error()));
  // When this process is not the primary instance, it hands its arguments to the running one and
  // returns forward()'s result as the exit code.
  if (!*primary) return shell.forward();

  auto host = shell.host();
  shell::plugins::StockSettings settings;
  settings.package = {ctx.package.name, ctx.config.version, ctx.config.identifier};
  settings.log = log_config();
  settings.opener = platform::make_system_opener();
  // Updater settings come from the config's updater section when one is present, otherwise from
  // the defaults; a malformed section is fatal.
  auto updater = ctx.config.plugins.count("updater")
                     ? shell::plugins::UpdaterSettings::from_json(ctx.config.plugins.at("updater"))
                     : base::Result<shell::plugins::UpdaterSettings>(shell::plugins::UpdaterSettings{});
  if (!updater.ok()) fatal(fmt::format("error while building the application: updater: {}", updater.error()));
  settings.updater = std::move(*updater);
  // Set after parsing, so it replaces any install path taken from the config.
  settings.updater.install_path = shell::plugins::default_install_path();
  auto stock =
      shell::plugins::make_stock_plugins(std::move(settings), host, shell::plugins::url_scopes_of(ctx.authority));
  // The registration order is the initialisation order.
  // The application's own plugins sit between dialog and updater.
  for (auto& p : {stock.log, stock.shell, stock.deep_link, stock.opener, stock.http, stock.notification, stock.dialog})
    app.register_plugin(p);
  for (auto& p : product_plugins(options.deployment)) app.register_plugin(p);
  for (auto& p : {stock.updater, stock.process}) app.register_plugin(p);
  for (auto& p : stock.core) app.register_plugin(p);
  for (auto& p : options.extra_plugins) app.register_plugin(p);

  app.set_invoke_handler(dispatch);
  // The authority serves both as the access policy, which may be wrapped, and as managed state,
  // which always holds the unwrapped authority.
  std::shared_ptr<const shell::AccessPolicy> policy = ctx.authority;
  if (options.wrap_policy) policy = options.wrap_policy(policy);
  app.set_access_policy(policy);
  app.manage(ctx.authority);
  // Managed as a copy of the deployment held in options.
  app.manage(std::make_shared<Deployment>(options.deployment));
  // Plugin setup runs only after every plugin is registered; its failure is fatal.
  if (auto st = app.setup_plugins(); !st.ok())
    fatal(fmt::format("error while building the application: {}", st.error()));

  auto setup = options.setup ? options.setup : app_setup;
  shell::gtk::Shell::Hooks hooks;
  // Called by the shell once its loop starts; the started callback runs only after setup succeeds.
  // The hooks capture locals of run that live until shell.run returns.
  hooks.setup = [&]() -> base::Status {
    auto st = setup(app, host);
    if (st.ok() && options.started) options.started(shell, app);
    return st;
  };
  // A setup failure ends the process with 101 instead of returning into run.
  hooks.setup_failed = [](const std::string& error) {
    fatal(fmt::format("Failed to setup app: error encountered during setup hook: {}", error));
  };
  hooks.second_instance = [&](const std::vector<std::string>& args, const std::string& cwd) {
    on_second_instance(host, args, cwd);
  };
  hooks.run_event = [&](shell::gtk::RunEvent event) {
    // Every event other than Exit is reported as Ready.
    on_run_event(app, event == shell::gtk::RunEvent::Exit ? RunEvent::Exit : RunEvent::Ready);
  };
  int code = shell.run(std::move(hooks));
  // After the loop ends, logging is shut down before the runtime.
  base::log::shutdown();
  runtime.shutdown();
  return code;
}

}  // namespace korvane::hub
