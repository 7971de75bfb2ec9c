/*
 * A plugin that answers commands from a name-keyed table of handlers. on stores a handler that
 * answers through the call's resolver, replacing any earlier one of the same name. on_sync and
 * on_task wrap simpler shapes into that form: the first replies at once with the returned reply,
 * the second spawns a detached coroutine on the app's executor and replies when it finishes.
 * handle reports false for names not in the table.
 */
#include "shell/plugins/command_table.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/log.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::shell::plugins {

namespace asio = boost::asio;

bool TablePlugin::handle(App& app, Invoke& call, std::string_view command) {
  // The transparent comparator lets the string_view be looked up without building a string.
  auto it = handlers_.find(command);
  if (it == handlers_.end()) return false;
  it->second(app, call);
  return true;
}

void TablePlugin::on(std::string command, Handler h) { handlers_[std::move(command)] = std::move(h); }

void TablePlugin::on_sync(std::string command, SyncHandler h) {
  on(std::move(command), [h = std::move(h)](App& app, Invoke& call) { call.resolver.send(h(app, call)); });
}

void TablePlugin::on_task(std::string command, TaskHandler h) {
  on(std::move(command), [h = std::move(h)](App& app, Invoke& call) {
    // The call is moved into the coroutine, which outlives this handler invocation; app is
    // captured by reference, so it must outlive the task.
    asio::co_spawn(
        app.runtime().executor(),
        [&app, h, call = std::move(call)]() mutable -> asio::awaitable<void> {
          // An exception rejects this command with its message and logs it, instead of ending the
          // run time.
          try {
            Reply reply = co_await h(app, call);
            call.resolver.send(std::move(reply));
          } catch (const std::exception& e) {
            // A broken invariant ends this command only.
            base::log::error("korvane_shell::plugins", "command {} failed: {}", call.command, e.what());
            call.resolver.reject(e.what());
          }
        },
        asio::detached);
  });
}

void TablePlugin::unsupported(const std::vector<std::string>& commands) {
  // Each listed command answers a failure naming the command as invoked.
  for (const auto& c : commands)
    on_sync(c, [](App&, const Invoke& call) { return Reply::failure(unsupported_text(call)); });
}

std::string unsupported_text(const Invoke& call) { return fmt::format("{} is not supported on Linux", call.command); }

Reply to_reply(base::Result<Json> r) {
  if (!r.ok()) return Reply::failure(r.error());
  return Reply::ok(std::move(*r));
}

Reply to_reply(base::Status st) {
  if (!st.ok()) return Reply::failure(st.error());
  // A successful status replies with JSON null.
  return Reply::ok(nullptr);
}

base::Result<std::string> target_label(const Invoke& call) {
  auto label = Args(call).optional_string("label");
  if (!label.ok()) return std::move(label).take_error();
  // A wrongly typed "label" is an error; without one the call targets its own window.
  return label->value_or(call.window);
}

}  // namespace korvane::shell::plugins
