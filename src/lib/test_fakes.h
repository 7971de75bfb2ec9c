/*
 * Test doubles for the network interface listing, the path and URI opener, and a shell command
 * call whose reply can be awaited. The fakes are set up through their public fields: FakeNetwork
 * returns its error when one is set and otherwise its addresses, while FakeOpener records each
 * opened target unless fail is set.
 */
#pragma once
// Stand-ins for operating-system services in the application's tests.
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/network.h"
#include "platform/opener.h"
#include "shell/runtime/invoke.h"

namespace korvane::hub::testing {

class FakeNetwork final : public platform::NetworkInterfaces {
 public:
  base::Result<std::vector<platform::InterfaceAddress>> list() override {
    if (!error.empty()) return base::err(error);
    return addresses;
  }
  static platform::InterfaceAddress v4(std::string name, std::array<uint8_t, 4> a, bool up = true, bool tentative = false) {
    // Value-initialising x leaves every field that is not set below zeroed or empty, so is_ipv6 is
    // false.
    platform::InterfaceAddress x{};
    x.interface_name = std::move(name);
    x.ipv4 = a;
    x.link_up = up;
    x.tentative = tentative;
    return x;
  }
  std::vector<platform::InterfaceAddress> addresses;
  std::string error;
};

class FakeOpener final : public platform::Opener {
 public:
  base::Status open_uri(const std::string& uri) override { return record(uri); }
  base::Status open_path(const std::filesystem::path& p) override { return record(p.string()); }
  bool has_default_handler(const std::string&) override { return handler; }
  // opened returns a copy made under the lock, since opens may come from pool threads.
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex);
    return items;
  }
  std::string fail;
  bool handler = false;

 private:
  base::Status record(std::string s) {
    // A failing open records nothing.
    if (!fail.empty()) return base::err(fail);
    std::lock_guard lock(mutex);
    items.push_back(std::move(s));
    return {};
  }
  std::mutex mutex;
  std::vector<std::string> items;
};

// A call whose reply can be awaited from the test thread.
struct PendingCall {
  std::promise<shell::Reply> promise;
  // This initializer depends on promise being declared first, so the promise exists before its
  // future is taken.
  std::future<shell::Reply> future = promise.get_future();
  shell::Invoke make(std::string command, shell::Body body = shell::Json::object()) {
    shell::Invoke call;
    call.command = std::move(command);
    call.body = std::move(body);
    // The resolver captures this, so the PendingCall must outlive the call. A second reply would
    // make set_value throw.
    call.resolver = shell::Resolver([this](shell::Reply r) { promise.set_value(std::move(r)); });
    return call;
  }
};

}  // namespace korvane::hub::testing
