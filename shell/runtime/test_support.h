#pragma once
// Helpers for tests of commands: one call through the application, its reply awaited on the
// test's own thread (the run time answers it on one of its threads).
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "shell/runtime/app.h"

namespace korvane::shell::testing {

// A reply that never comes fails the test after 30 s rather than hanging it; the promise is
// shared so a late reply still has somewhere to go.
inline Reply invoke_and_wait(App& app, std::string command, Body body = Json::object(), std::string window = "main") {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  Invoke call;
  call.command = std::move(command);
  call.body = std::move(body);
  call.window = std::move(window);
  call.resolver = Resolver([promise](Reply r) { promise->set_value(std::move(r)); });
  app.invoke(std::move(call));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return Reply::failure("test: no reply within 30 s");
  return future.get();
}

}  // namespace korvane::shell::testing
