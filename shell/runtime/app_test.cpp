/*
 * Tests the application object: plugin command prefixes, type-keyed managed states, event delivery
 * to the page versus native listeners, resolver reply rules and the access policy's place before
 * routing. A recording sink stands in for the page, and a fixture invokes commands and waits for
 * their single reply.
 */
#include "shell/runtime/app.h"

#include <future>

#include <gtest/gtest.h>

using namespace korvane;
using shell::Json;

namespace {

// Records each delivery as one line, "event payload" or "channel id message", so order and exact
// serialized JSON can be compared.
struct RecordingSink : shell::PageSink {
  void deliver_event(const std::string& e, const std::string& p) override {
    // Locked because deliveries may come from whichever thread emits.
    std::lock_guard lock(m);
    events.push_back(e + " " + p);
  }
  void deliver_channel(std::uint64_t id, const std::string& msg) override {
    std::lock_guard lock(m);
    events.push_back("channel " + std::to_string(id) + " " + msg);
  }
  std::mutex m;
  std::vector<std::string> events;
};

struct EchoPlugin : shell::Plugin {
  std::string name() const override { return "echo"; }
  bool handle(shell::App&, shell::Invoke& call, std::string_view command) override {
    // Returning false for any other command lets App answer "not found" for it.
    if (command != "ping") return false;
    call.resolver.resolve("pong");
    return true;
  }
};

struct Fixture {
  base::Runtime rt{1, 1};
  shell::QueueMainThread main;
  shell::App app{rt, main};
  // Blocks on the future, so it relies on the call being answered before or during app.invoke; a
  // reply that never comes would hang the test.
  shell::Reply invoke(std::string name) {
    std::promise<shell::Reply> p;
    shell::Invoke call;
    call.command = std::move(name);
    // The lambda captures the promise by reference, which stays valid only because get() waits
    // here before p leaves scope.
    call.resolver = shell::Resolver([&](shell::Reply r) { p.set_value(std::move(r)); });
    app.invoke(std::move(call));
    return p.get_future().get();
  }
};

}  // namespace

TEST(App, PluginCommandsArePrefixed) {
  Fixture f;
  f.app.register_plugin(std::make_shared<EchoPlugin>());
  EXPECT_EQ(f.invoke("plugin:echo|ping").json, Json("pong"));
  // A known plugin with an unknown command and an unknown plugin both give the same not found
  // message as an unprefixed name.
  EXPECT_EQ(f.invoke("plugin:echo|pong").message, "Command plugin:echo|pong not found");
  EXPECT_EQ(f.invoke("plugin:other|ping").message, "Command plugin:other|ping not found");
  EXPECT_EQ(f.invoke("ping").message, "Command ping not found");
}

TEST(App, ManagedStatesByType) {
  Fixture f;
  struct Store {
    int value = 7;
  };
  EXPECT_EQ(f.app.try_state<Store>(), nullptr);
  // The field and command names are copied verbatim into the message.
  EXPECT_EQ(f.app.state_for<Store>("store", "velquist_labels_list").error(),
            "state not managed for field `store` on command `velquist_labels_list`. You must call `.manage()` before "
            "using this command");
  f.app.manage(std::make_shared<Store>());
  EXPECT_EQ(f.app.try_state<Store>()->value, 7);
}

TEST(App, EventsReachThePageAndNativeListenersButPageEventsStayOnThePage) {
  Fixture f;
  auto sink = std::make_shared<RecordingSink>();
  f.app.set_page_sink(sink);
  std::vector<Json> native;
  f.app.listen("deep-link://new-url", [&](const Json& p) { native.push_back(p); });
  // Emitted natively: the page sink and the native listener both get it.
  f.app.emit("deep-link://new-url", Json::array({"korvanehub://callback?code=x"}));
  // Emitted from the page: recorded by the sink, but the native list must stay at one entry.
  f.app.emit_from_page("deep-link://new-url", Json::array({"korvanehub://callback?code=forged"}));
  // Sent through a channel created after the sink was set, so it reaches the same recording sink.
  f.app.channel(3).send(Json{{"sent", 10}});
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0][0], "korvanehub://callback?code=x");
  // Payloads appear as compact dumps, e.g. {"sent":10} with no spaces.
  EXPECT_EQ(sink->events, (std::vector<std::string>{
                              R"(deep-link://new-url ["korvanehub://callback?code=x"])",
                              R"(deep-link://new-url ["korvanehub://callback?code=forged"])",
                              R"(channel 3 {"sent":10})"}));
}

TEST(Resolver, OneReplyOnlyAndADroppedResolverStillAnswers) {
  std::vector<shell::Reply> replies;
  {
    shell::Resolver r([&](shell::Reply x) { replies.push_back(std::move(x)); });
    r.resolve(1);
    // Ignored, since the resolver already answered with 1.
    r.reject("late");
  }
  {
    // Destroyed without answering, which must still produce a Failure reply.
    shell::Resolver dropped([&](shell::Reply x) { replies.push_back(std::move(x)); });
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].json, Json(1));
  EXPECT_EQ(replies[1].kind, shell::Reply::Kind::Failure);
}

TEST(App, AccessPolicyDecidesBeforeRouting) {
  struct DenyDialog : shell::AccessPolicy {
    base::Status check(const shell::Invoke& call) const override {
      if (call.command == "plugin:echo|ping" && call.window == "main") return {};
      return base::err(fmt::format("Command {} not allowed by ACL", call.command));
    }
  };
  Fixture f;
  f.app.register_plugin(std::make_shared<EchoPlugin>());
  f.app.set_access_policy(std::make_shared<DenyDialog>());
  EXPECT_EQ(f.invoke("plugin:echo|ping").json, Json("pong"));
  // The dialog plugin is not registered, yet the answer is the ACL refusal rather than not found,
  // showing the policy runs before plugin lookup.
  EXPECT_EQ(f.invoke("plugin:dialog|save").message, "Command plugin:dialog|save not allowed by ACL");
}
