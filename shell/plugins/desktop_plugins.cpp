// The small stock plugins: log, shell, deep-link, opener, notification, dialog and process.
#include <fmt/format.h>

#include "base/json.h"
#include "shell/plugins/command_table.h"
#include "shell/plugins/plugins.h"

namespace korvane::shell::plugins {

namespace {

using base::Result;

// Log target for the shell's own lines, used when the page asks for a restart, kept apart from the
// "webview" targets of page lines.
constexpr std::string_view kTarget = "korvane_shell::plugins";

// Builds the failure for a command whose desktop service was not supplied. For
// "plugin:opener|open_url" with no opener it reads "plugin:opener|open_url: no opener on this
// desktop". Each caller checks its arguments first, so bad arguments are reported ahead of a
// missing service.
Reply missing_service(const Invoke& call, std::string_view what) {
  return Reply::failure(fmt::format("{}: no {} on this desktop", call.command, what));
}

// ---- log ----------------------------------------------------------------------------------

Result<base::log::Level> page_level(std::uint64_t n) {
  using L = base::log::Level;
  // Maps the page's numeric level 1 through 5 onto trace through error. Any other number, such as
  // 0 or 9, falls through to the error below.
  switch (n) {
    case 1: return L::Trace;
    case 2: return L::Debug;
    case 3: return L::Info;
    case 4: return L::Warn;
    case 5: return L::Error;
  }
  // The caller wraps this text as an invalid `level` argument, so level 9 yields "invalid args
  // `level` for command `plugin:log|log`: invalid value: integer `9`, ...".
  return base::err(fmt::format("invalid value: integer `{}`, expected a level from 1 (trace) to 5 (error)", n));
}

// Plugin named "log" with one command that writes lines sent by the page into the process log,
// plus an optional log configuration applied at setup.
class LogPlugin final : public TablePlugin {
 public:
  explicit LogPlugin(std::optional<base::log::Config> config) : TablePlugin("log"), config_(std::move(config)) {
    // Each argument is read and checked in turn, and the first failure is returned as is. A call
    // missing both level and message therefore reports only the level.
    on_sync("log", [](App&, const Invoke& call) {
      Args args(call);
      auto level_n = args.u64("level");
      if (!level_n.ok()) return Reply::failure(level_n.error());
      // A value outside 1..5 is refused as an invalid `level` rather than clamped.
      auto level = page_level(*level_n);
      if (!level.ok()) return Reply::failure(args.invalid("level", level.error()).message);
      auto message = args.string("message");
      if (!message.ok()) return Reply::failure(message.error());
      auto location = args.optional_string("location");
      if (!location.ok()) return Reply::failure(location.error());
      // Fetched with the same flag as the dialog options, whose result may be null. Only an object
      // adds pairs to the text; any other value is ignored.
      auto kv = args.value("keyValues", true);
      if (!kv.ok()) return Reply::failure(kv.error());
      // The page's lines go under their own target, so they never pass for the core's.
      std::string target = location->has_value() ? fmt::format("webview:{}", **location) : "webview";
      std::string text = *message;
      // Each pair is appended as " key=value", with strings bare and other values as dumped JSON.
      // "upload stalled" with {"printer":"p1"} gives "upload stalled printer=p1", and {"n":3}
      // would add " n=3".
      if ((*kv)->is_object())
        for (const auto& [k, v] : (*kv)->items())
          text += fmt::format(" {}={}", k, v.is_string() ? v.get<std::string>() : base::json::dump(v));
      base::log::write(*level, target, text);
      // Answers JSON null: the page learns only that the line was written.
      return Reply::ok(nullptr);
    });
  }
  // A stored config re-initialises logging through base::log::init, while nullopt leaves whatever
  // logging is already in place.
  base::Status setup(App&) override {
    if (config_) base::log::init(*config_);
    return {};
  }

 private:
  // Empty when the host keeps its own log setup.
  std::optional<base::log::Config> config_;
};

// ---- shell --------------------------------------------------------------------------------

std::shared_ptr<Plugin> shell_plugin(std::shared_ptr<platform::Opener> opener) {
  // Plugin named "shell" with a single synchronous "open" command handed to the system opener.
  auto p = std::make_shared<TablePlugin>("shell");
  p->on_sync("open", [opener](App&, const Invoke& call) {
    Args args(call);
    auto path = args.string("path");
    if (!path.ok()) return Reply::failure(path.error());
    auto with = args.optional_string("with");
    if (!with.ok()) return Reply::failure(with.error());
    // Outside input never picks the program: the system's default handler opens it.
    if (with->has_value()) return Reply::failure(fmt::format("Not allowed to open {} with a chosen program", *path));
    // Because the program check comes first, a `with` value is refused whatever the path.
    // shell_open_allowed then decides the target, and its refusal embeds the path as sent, e.g.
    // "Not allowed to open /etc/passwd".
    if (!shell_open_allowed(*path)) return Reply::failure(fmt::format("Not allowed to open {}", *path));
    // The opener is checked only after the target passed, so a missing opener never hides a
    // refusal.
    if (!opener) return missing_service(call, "opener");
    // The opener's status becomes the reply: success answers JSON, and a failure answers its own
    // text, as the tests show with "no handler".
    return to_reply(opener->open_uri(*path));
  });
  return p;
}

// ---- deep-link ----------------------------------------------------------------------------

std::shared_ptr<Plugin> deep_link_plugin(std::shared_ptr<DeepLinks> links) {
  // Plugin named "deep-link" that reports the URLs the DeepLinks service currently holds.
  auto p = std::make_shared<TablePlugin>("deep-link");
  p->on_sync("get_current", [links](App&, const Invoke&) {
    std::vector<std::string> urls;
    if (links) urls = links->current();
    // A missing service and an empty list both answer JSON null rather than an empty array.
    // Otherwise the list comes back in the service's order.
    if (urls.empty()) return Reply::ok(nullptr);
    return Reply::ok(Json(urls));
  });
  return p;
}

// ---- opener -------------------------------------------------------------------------------

std::shared_ptr<Plugin> opener_plugin(std::shared_ptr<platform::Opener> opener, UrlScopeSource scope) {
  // Plugin named "opener" whose "open_url" command opens only URLs the scope source admits for the
  // calling invoke.
  auto p = std::make_shared<TablePlugin>("opener");
  p->on_sync("open_url", [opener, scope](App&, const Invoke& call) {
    Args args(call);
    auto url = args.string("url");
    if (!url.ok()) return Reply::failure(url.error());
    auto with = args.optional_string("with");
    if (!with.ok()) return Reply::failure(with.error());
    // The URL text is matched as given, before anything else happens.
    auto allowed = scope ? scope(call) : Result<UrlScope>(UrlScope(UrlScope::Rule::Glob, {}));
    // A failure to produce the scope is returned before the URL is examined.
    if (!allowed.ok()) return Reply::failure(allowed.error());
    // The scope check wins over every later check. A URL outside the list that also carries `with`
    // is refused as "Not allowed to open url <url>", and only in-scope URLs reach the program
    // check.
    if (auto st = allowed->check(*url); !st.ok()) return Reply::failure(st.error());
    if (with->has_value())
      return Reply::failure(fmt::format("Not allowed to open url {} with a chosen program", *url));
    // The opener is needed only once both the URL and program checks have passed.
    if (!opener) return missing_service(call, "opener");
    return to_reply(opener->open_uri(*url));
  });
  return p;
}

// ---- notification -------------------------------------------------------------------------

std::shared_ptr<Plugin> notification_plugin(std::shared_ptr<Notifications> notifications) {
  // Plugin named "notification". The permission commands answer fixed values, "notify" shows a
  // desktop notification, and the phone-only commands answer as unsupported.
  auto p = std::make_shared<TablePlugin>("notification");
  // Desktop notifications need no permission here.
  p->on_sync("is_permission_granted", [](App&, const Invoke&) { return Reply::ok(true); });
  // request_permission and permission_state answer the string "granted", whereas
  // is_permission_granted answers the boolean true.
  p->on_sync("request_permission", [](App&, const Invoke&) { return Reply::ok("granted"); });
  p->on_sync("permission_state", [](App&, const Invoke&) { return Reply::ok("granted"); });
  // Options must be a JSON object. The service is checked only after title, body and icon are
  // read, so malformed options are reported even when no notification service exists.
  p->on_sync("notify", [notifications](App&, const Invoke& call) {
    auto options = Args(call).value("options", false);
    if (!options.ok()) return Reply::failure(options.error());
    const Json& o = **options;
    if (!o.is_object()) return Reply::failure(Args(call).invalid("options", base::json::type_mismatch(o, "a map")).message);
    Notification n;
    // Reads one string field of the options. Absent and null both count as missing, which fails
    // only when the field is required; any non-string value fails with a type mismatch. Every
    // error is reported against `options`.
    auto field = [&](const char* key, bool required) -> Result<std::optional<std::string>> {
      auto it = o.find(key);
      if (it == o.end() || it->is_null()) {
        // For {"body":"x"} this gives "invalid args `options` for command
        // `plugin:notification|notify`: missing field `title`".
        if (required) return Args(call).invalid("options", fmt::format("missing field `{}`", key));
        return std::optional<std::string>();
      }
      if (!it->is_string()) return Args(call).invalid("options", base::json::type_mismatch(*it, "a string"));
      return std::optional<std::string>(it->get<std::string>());
    };
    auto title = field("title", true);
    if (!title.ok()) return Reply::failure(title.error());
    auto body = field("body", false);
    if (!body.ok()) return Reply::failure(body.error());
    auto icon = field("icon", false);
    if (!icon.ok()) return Reply::failure(icon.error());
    // Title was required, so it holds a value here. Body and icon stay empty when not sent.
    n.title = **title;
    n.body = *body;
    n.icon = *icon;
    if (!notifications) return missing_service(call, "notification service");
    return to_reply(notifications->show(n));
  });
  // Scheduling, channels, actions and the list of shown notifications belong to phones.
  p->unsupported({"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                  "get_pending", "list_channels", "register_action_types", "register_listener", "remove_active",
                  "show"});
  // The commands registered as unsupported above answer a not-supported failure rather than "not
  // found".
  return p;
}

// ---- dialog -------------------------------------------------------------------------------

struct DialogArgs {
  // Options shared by both dialog commands after checking. Save uses only title, filters and
  // default_path.
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> default_path;
  // These default to false when absent or null, and only the open dialog reads them.
  bool multiple = false;
  bool directory = false;
};

// Reads the `options` argument of both dialog commands into DialogArgs, checking each key's type.
// The first bad key fails the whole call with an invalid `options` error.
Result<DialogArgs> read_dialog_options(const Invoke& call) {
  Args args(call);
  auto v = args.value("options", true);
  if (!v.ok()) return std::move(v).take_error();
  DialogArgs out;
  const Json& o = **v;
  // A save call sent with no body still succeeds here and gets all defaults, as the save test
  // shows.
  if (o.is_null()) return out;
  if (!o.is_object()) return args.invalid("options", base::json::type_mismatch(o, "a map"));
  // Every reason is wrapped as an invalid `options` argument, so each message names the argument
  // and the command.
  auto bad = [&](std::string_view reason) { return args.invalid("options", reason); };
  if (auto it = o.find("title"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return bad(base::json::type_mismatch(*it, "a string"));
    out.title = it->get<std::string>();
  }
  if (auto it = o.find("defaultPath"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return bad(base::json::type_mismatch(*it, "a string"));
    out.default_path = std::filesystem::path(it->get<std::string>());
  }
  // Both boolean keys share one check by pairing each key with a pointer into out. An absent or
  // null key keeps its false default.
  for (auto [key, dest] : {std::pair{"multiple", &out.multiple}, std::pair{"directory", &out.directory}}) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    if (!it->is_boolean()) return bad(base::json::type_mismatch(*it, "a boolean"));
    *dest = it->get<bool>();
  }
  if (auto it = o.find("filters"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return bad(base::json::type_mismatch(*it, "a sequence"));
    // Each filter needs a string name and an array of extensions. {"name":"x"} alone fails, as
    // does any non-string extension, and one bad entry rejects the whole call rather than being
    // skipped.
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return bad("a filter needs a `name` and a sequence of `extensions`");
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) return bad(base::json::type_mismatch(e, "a string"));
        filter.extensions.push_back(e.get<std::string>());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

// Plugin named "dialog" whose commands answer asynchronously: the handler returns at once, and the
// resolver is called later from the dialog's completion callback.
std::shared_ptr<Plugin> dialog_plugin(std::shared_ptr<Dialogs> dialogs) {
  auto p = std::make_shared<TablePlugin>("dialog");
  p->on("open", [dialogs](App&, Invoke& call) {
    auto a = read_dialog_options(call);
    // Bad options reject the call before the dialog service is checked.
    if (!a.ok()) return call.resolver.reject(a.error());
    if (!dialogs) return call.resolver.send(missing_service(call, "file dialog"));
    // Copies the checked fields, and the dialog is parented to the calling window.
    OpenDialogOptions o{a->title, a->filters, a->default_path, a->multiple, a->directory};
    // Copied out because the completion callback captures it by value and runs after this handler
    // returns.
    bool multiple = a->multiple;
    dialogs->open(call.window, std::move(o),
                  [resolver = call.resolver, multiple](Result<std::vector<std::filesystem::path>> picked) {
                    if (!picked.ok()) return resolver.reject(picked.error());
                    // Nothing picked answers null in both modes, never an empty array.
                    if (picked->empty()) return resolver.resolve(nullptr);
                    // Without multiple, only the first path is answered, as a string, even if the
                    // service returned more. With multiple, every path goes into an array, so
                    // picking two files answers a two-element list.
                    if (!multiple) return resolver.resolve(picked->front().string());
                    Json list = Json::array();
                    for (const auto& path : *picked) list.push_back(path.string());
                    resolver.resolve(std::move(list));
                  });
  });
  p->on("save", [dialogs](App&, Invoke& call) {
    auto a = read_dialog_options(call);
    if (!a.ok()) return call.resolver.reject(a.error());
    if (!dialogs) return call.resolver.send(missing_service(call, "file dialog"));
    // Save dialogs take no multiple or directory choice, so those parsed values are dropped here.
    SaveDialogOptions o{a->title, a->filters, a->default_path};
    dialogs->save(call.window, std::move(o), [resolver = call.resolver](Result<std::optional<std::filesystem::path>> chosen) {
      if (!chosen.ok()) return resolver.reject(chosen.error());
      // A cancelled save answers null, and a chosen path answers its string form.
      if (!chosen->has_value()) return resolver.resolve(nullptr);
      resolver.resolve((*chosen)->string());
    });
  });
  return p;
}

// ---- process ------------------------------------------------------------------------------

std::shared_ptr<Plugin> process_plugin(std::shared_ptr<ProcessControl> process) {
  // Plugin named "process" with only "restart". Other process commands, such as exit, are not
  // registered and answer "not found".
  auto p = std::make_shared<TablePlugin>("process");
  p->on_sync("restart", [process](App&, const Invoke& call) {
    if (!process) return missing_service(call, "process control");
    // The request is logged under kTarget before the service runs, so it is recorded even when the
    // restart fails.
    base::log::info(kTarget, "restart requested by the page");
    return to_reply(process->restart());
  });
  return p;
}

}  // namespace

// The public makers forward to the builders above, moving the shared services and the scope source
// in.
std::shared_ptr<Plugin> make_log_plugin(std::optional<base::log::Config> config) {
  return std::make_shared<LogPlugin>(std::move(config));
}
std::shared_ptr<Plugin> make_shell_plugin(std::shared_ptr<platform::Opener> opener) { return shell_plugin(std::move(opener)); }
std::shared_ptr<Plugin> make_deep_link_plugin(std::shared_ptr<DeepLinks> links) { return deep_link_plugin(std::move(links)); }
std::shared_ptr<Plugin> make_opener_plugin(std::shared_ptr<platform::Opener> opener, UrlScopeSource scope) {
  return opener_plugin(std::move(opener), std::move(scope));
}
std::shared_ptr<Plugin> make_notification_plugin(std::shared_ptr<Notifications> notifications) {
  return notification_plugin(std::move(notifications));
}
std::shared_ptr<Plugin> make_dialog_plugin(std::shared_ptr<Dialogs> dialogs) { return dialog_plugin(std::move(dialogs)); }
std::shared_ptr<Plugin> make_process_plugin(std::shared_ptr<ProcessControl> process) {
  return process_plugin(std::move(process));
}

}  // namespace korvane::shell::plugins
