#pragma once
// The application object: managed states looked up by type, the run time, the main thread,
// events to the page and to native listeners, channels, plugins and command routing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "base/runtime.h"
#include "shell/runtime/invoke.h"
#include "shell/runtime/main_thread.h"

namespace korvane::shell {

class App;

// Where events and channel messages for the page go (the web view, or the headless runner's
// output). Deliveries only enqueue; they never block the emitter.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void deliver_event(const std::string& event, const std::string& payload_json) = 0;
  virtual void deliver_channel(std::uint64_t channel_id, const std::string& message_json) = 0;
};

// A channel the page created and passed as a command argument; messages reach the page in order.
class Channel {
 public:
  Channel() = default;
  Channel(std::uint64_t id, std::weak_ptr<PageSink> sink) : id_(id), sink_(std::move(sink)) {}
  std::uint64_t id() const { return id_; }
  void send(const Json& message) const;

  // The argument form the page client writes: "__CHANNEL__:<id>".
  static base::Result<std::uint64_t> parse_argument(const Json& value);

 private:
  std::uint64_t id_ = 0;
  std::weak_ptr<PageSink> sink_;
};

// A plugin: its commands are reached as "plugin:NAME|command".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Runs once, in registration order, before any command is answered.
  virtual base::Status setup(App&) { return {}; }
  // Answers the call and returns true, or returns false without replying for an unknown command.
  virtual bool handle(App& app, Invoke& call, std::string_view command) = 0;
};

// Decides whether a call may run at all, before any argument is read.
class AccessPolicy {
 public:
  virtual ~AccessPolicy() = default;
  // Success, or the refusal the page receives ("Command {} not allowed by ACL").
  virtual base::Status check(const Invoke& call) const = 0;
};

class App {
 public:
  App(base::Runtime& runtime, MainThread& main_thread);

  base::Runtime& runtime() { return runtime_; }
  MainThread& main_thread() { return main_thread_; }

  // Managed states: one object of each type, kept for the program's lifetime.
  template <typename T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    states_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(state));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Lookup on behalf of a command argument, with the message a command answers when missing.
  template <typename T>
  base::Result<std::shared_ptr<T>> state_for(std::string_view field, std::string_view command) const {
    if (auto s = try_state<T>()) return s;
    return base::err(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        field, command));
  }

  // Events: native listeners run on the emitting thread; the page receives them in order.
  using ListenerId = std::uint64_t;
  ListenerId listen(std::string event, std::function<void(const Json&)> handler);
  void unlisten(ListenerId id);
  void emit(const std::string& event, const Json& payload);
  // Events that the page itself emits reach page listeners only, never native listeners.
  void emit_from_page(const std::string& event, const Json& payload);

  void set_page_sink(std::shared_ptr<PageSink> sink);
  Channel channel(std::uint64_t id) const;

  // Command routing.
  using InvokeHandler = std::function<bool(App&, Invoke&)>;
  void set_invoke_handler(InvokeHandler handler);
  // Without a policy every call is routed (the headless runner and tests).
  void set_access_policy(std::shared_ptr<const AccessPolicy> policy);
  void register_plugin(std::shared_ptr<Plugin> plugin);
  base::Status setup_plugins();
  // Routes one call; must run on the main thread. Unknown names are rejected with
  // "Command {} not found".
  void invoke(Invoke call);
  // Hands a call to the main thread from any thread.
  void post_invoke(Invoke call);

 private:
  base::Runtime& runtime_;
  MainThread& main_thread_;
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  struct Listener {
    ListenerId id;
    std::string event;
    std::shared_ptr<std::function<void(const Json&)>> handler;
  };
  std::vector<Listener> listeners_;
  ListenerId next_listener_ = 1;
  std::shared_ptr<PageSink> sink_;
  InvokeHandler handler_;
  std::shared_ptr<const AccessPolicy> policy_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
};

}  // namespace korvane::shell
