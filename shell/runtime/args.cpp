/*
 * Implements argument readers for one command call, plus the refusals for requests that do not
 * parse or name no command. Each typed reader fetches the raw member through value, then runs a
 * JSON reader on it; either failure comes back as "invalid args `key` for command `name`: reason".
 * Args keeps only a reference to its call, so it must not outlive that Invoke.
 */
#include "shell/runtime/args.h"

#include "base/json.h"
#include "base/json_request.h"

namespace korvane::shell {

namespace {
const Json& null_value() {
  // One shared null returned for absent optional keys, so readers see absence and null alike and
  // the returned pointer stays valid.
  static const Json null = nullptr;
  return null;
}
}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::optional<std::string> unreadable_refusal(std::string_view text, const base::json::RequestValue& read,
                                              std::string_view command, std::string_view args_at) {
  // Only the first unreadable entry is reported, and only when no argument-level error is found
  // first.
  if (read.unreadable.empty()) return std::nullopt;
  if (auto arg = base::json::unreadable_member(text, read, args_at)) return invalid_args(arg->name, command, arg->error);
  const auto& first = read.unreadable.front();
  // An empty pointer means the request root itself failed to read.
  if (first.pointer.empty()) return fmt::format("request does not read: {}", first.error);
  return fmt::format("request does not read at `{}`: {}", first.pointer, first.error);
}

std::optional<std::string> command_refusal(const Json& request) {
  auto cmd = request.find("cmd");
  // Missing and non-string `cmd` get the same refusal.
  if (cmd != request.end() && cmd->is_string()) return std::nullopt;
  return "request names no command: `cmd` is not a string";
}

base::Error Args::invalid(std::string_view key, std::string_view reason) const {
  return base::err(invalid_args(key, call_.command, reason));
}

base::Result<const Json*> Args::value(std::string_view key, bool optional) const {
  // A bytes payload has no keys, so every keyed read fails, optional ones included.
  if (call_.raw())
    return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                    call_.command, key));
  const auto& body = std::get<Json>(call_.body);
  // A body that is not an object is treated as having no keys: required reads fail with the
  // missing-key reason, optional ones give null.
  if (body.is_object()) {
    auto it = body.find(key);
    if (it != body.end()) return &*it;
  }
  if (optional) return &null_value();
  return invalid(key, fmt::format("command {} missing required key {}", call_.command, key));
}

std::vector<std::string> Args::repeated_members(std::string_view key) const {
  // Builds the pointer of the member, e.g. key "source" gives "/source", and asks which of its
  // direct members appeared more than once.
  return base::json::repeated_members(call_.repeated_keys, "/" + base::json::pointer_token(key));
}

template <typename T, typename F>
static base::Result<T> read_with(const Args& args, std::string_view key, bool optional, F reader) {
  auto v = args.value(key, optional);
  // Errors from value are already wrapped, so they pass through unchanged rather than being
  // wrapped twice.
  if (!v.ok()) return std::move(v).take_error();
  auto r = reader(**v);
  // Reader messages such as "invalid type: null, expected u64" become the reason after the key and
  // command.
  if (!r.ok()) return args.invalid(key, r.error());
  return r;
}

base::Result<std::string> Args::string(std::string_view key) const {
  return read_with<std::string>(*this, key, false, base::json::read_string);
}

base::Result<std::uint64_t> Args::u64(std::string_view key) const {
  return read_with<std::uint64_t>(*this, key, false, base::json::read_u64);
}

base::Result<bool> Args::boolean(std::string_view key) const {
  return read_with<bool>(*this, key, false, base::json::read_bool);
}

base::Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  // Optional lookup: an absent key yields the shared null, which the optional-string reader reads
  // as not given.
  return read_with<std::optional<std::string>>(*this, key, true, base::json::read_optional_string);
}

base::Result<std::uint64_t> Args::channel_id(std::string_view key) const {
  return read_with<std::uint64_t>(*this, key, false, Channel::parse_argument);
}

base::Result<std::shared_ptr<Window>> Args::window(const App& app) const {
  auto desktop = app.try_state<Desktop>();
  // Fails alike when no Desktop state is managed and when the desktop knows no window with the
  // call's label.
  std::shared_ptr<Window> w = desktop ? desktop->window(call_.window) : nullptr;
  if (!w) return base::err("current webview is not a WebviewWindow");
  return w;
}

}  // namespace korvane::shell
