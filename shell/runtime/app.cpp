/*
 * Implements the application object: page channels, event fan-out to the page sink and native
 * listeners, plugin setup and command routing. Listener, sink and state access share one mutex,
 * and emit copies what it needs under that lock and calls out only after releasing it. invoke
 * checks the access policy first, then sends "plugin:NAME|command" names to the named plugin and
 * other names to the invoke handler when one is set; post_invoke queues that same routing onto the
 * main thread.
 */
#include "shell/runtime/app.h"

#include <charconv>

#include "base/json.h"

namespace korvane::shell {

// The sink is held weakly, so once the page sink is released a send is dropped without any error.
void Channel::send(const Json& message) const {
  if (auto sink = sink_.lock()) sink->deliver_channel(id_, base::json::dump(message));
}

// Accepts only the exact prefix followed by a whole unsigned decimal number, e.g. "__CHANNEL__:42"
// gives 42.
base::Result<std::uint64_t> Channel::parse_argument(const Json& value) {
  static constexpr std::string_view prefix = "__CHANNEL__:";
  if (!value.is_string()) return base::err(base::json::type_mismatch(value, "a channel"));
  const auto& text = value.get_ref<const std::string&>();
  std::uint64_t id = 0;
  // Rejects a bare prefix with no digits, so "__CHANNEL__:" fails here before from_chars sees an
  // empty range.
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
    return base::err(fmt::format("invalid value: {}, expected a channel", base::json::describe(value)));
  auto digits = std::string_view(text).substr(prefix.size());
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Fails on no digits ("__CHANNEL__:x"), on a sign, on a value past the u64 range (out of range
  // error) and on trailing text such as "42a", since ptr must reach the end.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size())
    return base::err(fmt::format("invalid value: {}, expected a channel", base::json::describe(value)));
  return id;
}

App::App(base::Runtime& runtime, MainThread& main_thread) : runtime_(runtime), main_thread_(main_thread) {}

// Ids start at 1 and only grow, so an id removed by unlisten is never handed out again.
App::ListenerId App::listen(std::string event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(mutex_);
  ListenerId id = next_listener_++;
  // The handler is boxed in a shared_ptr so emit can copy it out and keep it alive even if
  // unlisten erases the entry meanwhile.
  listeners_.push_back(Listener{id, std::move(event), std::make_shared<std::function<void(const Json&)>>(std::move(handler))});
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  // An unknown id, or one already removed, erases nothing.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id; });
}

// The page is told first, then every native listener for this exact event name, in registration
// order.
void App::emit(const std::string& event, const Json& payload) {
  std::vector<std::shared_ptr<std::function<void(const Json&)>>> handlers;
  std::shared_ptr<PageSink> sink;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_)
      if (l.event == event) handlers.push_back(l.handler);
    // The sink is copied too, so a concurrent set_page_sink cannot free it mid-delivery.
    sink = sink_;
  }
  // No lock is held while others' code runs.
  if (sink) sink->deliver_event(event, base::json::dump(payload));
  // Listeners are the snapshot taken above: one added or removed by a handler during this emit
  // does not change who is called now.
  for (auto& h : handlers) (*h)(payload);
}

// Same page delivery as emit, but listeners_ is never consulted, so native handlers cannot be
// reached by page-originated events.
void App::emit_from_page(const std::string& event, const Json& payload) {
  std::shared_ptr<PageSink> sink;
  {
    std::lock_guard lock(mutex_);
    sink = sink_;
  }
  if (sink) sink->deliver_event(event, base::json::dump(payload));
}

void App::set_page_sink(std::shared_ptr<PageSink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

// The channel captures the sink as it is now; a later set_page_sink does not redirect channels
// already handed out.
Channel App::channel(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return Channel(id, sink_);
}

void App::set_invoke_handler(InvokeHandler handler) { handler_ = std::move(handler); }

void App::set_access_policy(std::shared_ptr<const AccessPolicy> policy) { policy_ = std::move(policy); }

void App::register_plugin(std::shared_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

// Stops at the first failing plugin, prefixing its name, e.g. "plugin echo: <error>"; later
// plugins are then not set up.
base::Status App::setup_plugins() {
  for (auto& p : plugins_) {
    auto st = p->setup(*this);
    if (!st.ok()) return base::err(fmt::format("plugin {}: {}", p->name(), st.error()));
  }
  return {};
}

void App::invoke(Invoke call) {
  static constexpr std::string_view prefix = "plugin:";
  // A refusal rejects with the policy's own message and no routing happens, so even unknown names
  // answer with it.
  if (policy_) {
    if (auto st = policy_->check(call); !st.ok()) {
      call.resolver.reject(st.error());
      return;
    }
  }
  std::string_view name = call.command;
  bool handled = false;
  // A name with the prefix never reaches handler_, even when no plugin matches.
  if (name.substr(0, prefix.size()) == prefix) {
    auto rest = name.substr(prefix.size());
    auto bar = rest.find('|');
    // "plugin:echo" without a '|' matches no plugin and falls through to the not found reply.
    if (bar != std::string_view::npos) {
      auto plugin_name = rest.substr(0, bar);
      auto command = rest.substr(bar + 1);
      // Only the first plugin with a matching name is asked; a false return is not retried on
      // later plugins.
      for (auto& p : plugins_) {
        if (p->name() == plugin_name) {
          handled = p->handle(*this, call, command);
          break;
        }
      }
    }
  } else if (handler_) {
    handled = handler_(*this, call);
  }
  // Both a false return from a plugin or handler and the case of no handler at all end here.
  if (!handled) call.resolver.reject(fmt::format("Command {} not found", call.command));
}

void App::post_invoke(Invoke call) {
  // The call is moved into the task, and this is captured raw, so the App must outlive every
  // posted call.
  main_thread_.post([this, call = std::move(call)]() mutable { invoke(std::move(call)); });
}

}  // namespace korvane::shell
