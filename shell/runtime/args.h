#pragma once
// Readers of one command's arguments, with the messages a call answers when one is wrong:
// "invalid args `{key}` for command `{command}`: {reason}".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json_request.h"
#include "base/result.h"
#include "shell/runtime/app.h"
#include "shell/runtime/host.h"
#include "shell/runtime/invoke.h"

namespace korvane::shell {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The answer to a call whose request `text` held a value that did not read (read.unreadable), or
// nothing when all of it read. Inside an argument of the object at `args_at` ("/args") it is that
// argument's error, with what a strict reader of the argument's text answers; anywhere else the
// request itself does not read.
std::optional<std::string> unreadable_refusal(std::string_view text, const base::json::RequestValue& read,
                                              std::string_view command, std::string_view args_at);

// The answer to a request object whose `cmd` is missing or not a text, or nothing: "request names
// no command: `cmd` is not a string". The window and the runner answer such a call alike.
std::optional<std::string> command_refusal(const Json& request);

class Args {
 public:
  Args(const Invoke& call) : call_(call) {}

  base::Result<std::string> string(std::string_view key) const;
  base::Result<std::uint64_t> u64(std::string_view key) const;
  base::Result<bool> boolean(std::string_view key) const;
  // Absent or null: not given.
  base::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  base::Result<std::uint64_t> channel_id(std::string_view key) const;
  // The calling window, looked up on the desktop the application manages; a call that came from
  // no window there fails with "current webview is not a WebviewWindow".
  base::Result<std::shared_ptr<Window>> window(const App& app) const;

  // A record read by its owner's reader; the reader's message becomes the reason.
  template <typename T>
  base::Result<T> record(std::string_view key, const std::function<base::Result<T>(const Json&)>& reader) const {
    auto v = value(key, false);
    if (!v.ok()) return std::move(v).take_error();
    auto r = reader(**v);
    if (!r.ok()) return invalid(key, r.error());
    return r;
  }

  // The names of the members that the request gave more than once directly inside the object
  // argument `key`.
  std::vector<std::string> repeated_members(std::string_view key) const;

  // The raw value; missing keys answer the missing-key reason unless optional.
  base::Result<const Json*> value(std::string_view key, bool optional) const;
  base::Error invalid(std::string_view key, std::string_view reason) const;

 private:
  const Invoke& call_;
};

}  // namespace korvane::shell
