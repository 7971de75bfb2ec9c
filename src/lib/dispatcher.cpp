#include "lib/dispatcher.h"

#include <array>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "lib/small_commands.h"
#include "shell/runtime/args.h"

namespace korvane::hub {

namespace {

namespace asio = boost::asio;
using shell::App;
using shell::Invoke;
using shell::Reply;

base::Result<std::shared_ptr<HostServices>> host_services(const App& app, const Invoke& call) {
  return app.state_for<HostServices>("services", call.command);
}

// Main-thread arms reply synchronously; task arms run on the run time.
using MainArm = Reply (*)(App&, const Invoke&);
using TaskArm = asio::awaitable<Reply> (*)(App&, const Invoke&);

struct Arm {
  std::string_view name;
  MainArm main = nullptr;
  TaskArm task = nullptr;
};

Reply open_logs_folder_arm(App& app, const Invoke& call) {
  auto services = host_services(app, call);
  if (!services.ok()) return Reply::failure(services.error());
  auto st = open_logs_folder(*(*services)->opener);
  if (!st.ok()) return Reply::failure(st.error());
  return Reply::ok(nullptr);
}

Reply local_ipv4_addresses_arm(App& app, const Invoke& call) {
  auto services = host_services(app, call);
  if (!services.ok()) return Reply::failure(services.error());
  return Reply::ok(local_ipv4_addresses(*(*services)->network));
}

asio::awaitable<Reply> power_on_battery_arm(App& app, const Invoke& call) {
  auto services = host_services(app, call);
  if (!services.ok()) co_return Reply::failure(services.error());
  // Named, not a temporary: g++ 12 destroys a lambda temporary inside a co_await twice.
  auto read = [root = (*services)->power_supply_root] { return power_on_battery(root); };
  bool on_battery = co_await app.runtime().spawn_blocking(std::move(read));
  co_return Reply::ok(on_battery);
}

// Each subsystem adds its commands here as their operations exist.
constexpr std::array kArms{
    Arm{"open_logs_folder", open_logs_folder_arm, nullptr},
    Arm{"local_ipv4_addresses", local_ipv4_addresses_arm, nullptr},
    Arm{"power_on_battery", nullptr, power_on_battery_arm},
};

}  // namespace

bool dispatch(App& app, Invoke& call) {
  const Arm* arm = nullptr;
  for (const auto& a : kArms) {
    if (a.name == call.command) {
      arm = &a;
      break;
    }
  }
  if (!arm) return false;
  if (arm->main) {
    call.resolver.send(arm->main(app, call));
    return true;
  }
  asio::co_spawn(
      app.runtime().executor(),
      [&app, task = arm->task, call = std::move(call)]() -> asio::awaitable<void> {
        try {
          Reply reply = co_await task(app, call);
          call.resolver.send(std::move(reply));
        } catch (const std::exception& e) {
          // A broken invariant ends this command only.
          base::log::error("korvane_hub_lib", "command {} failed: {}", call.command, e.what());
          call.resolver.reject(e.what());
        }
      },
      asio::detached);
  return true;
}

}  // namespace korvane::hub
