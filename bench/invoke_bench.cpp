// Cost of one command invocation through the runtime: routed on the main thread, answered there
// or by a task on the run time, with a JSON body or a 1 MiB raw body. The baseline later
// transports are compared against.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "lib/dispatcher.h"
#include "lib/small_commands.h"
#include "lib/test_fakes.h"
#include "shell/runtime/app.h"

using namespace korvane;
using shell::Json;

namespace {

// Answers "main" at once on the thread that routes the call and "task" from a coroutine on the
// runtime's executor; both resolve with the body's size. Other commands return false.
struct BenchPlugin final : shell::Plugin {
  std::string name() const override { return "bench"; }
  bool handle(shell::App& app, shell::Invoke& call, std::string_view command) override {
    auto size = [](const shell::Invoke& c) -> std::size_t {
      if (auto* b = std::get_if<shell::Bytes>(&c.body)) return b->size();
      return std::get<Json>(c.body).size();
    };
    if (command == "main") {
      call.resolver.resolve(size(call));
      return true;
    }
    if (command == "task") {
      // The call is moved into the coroutine, which owns it and its resolver until it resolves.
      boost::asio::co_spawn(
          app.runtime().executor(),
          [call = std::move(call), size]() -> boost::asio::awaitable<void> { call.resolver.resolve(size(call)); co_return; },
          boost::asio::detached);
      return true;
    }
    return false;
  }
};

struct World {
  World() : runtime(4, 1), app(runtime, main) {
    base::log::Config quiet;
    quiet.level = base::log::Level::Warn;
    quiet.to_stdout = false;
    // Quiet logging keeps the benchmark's own output readable.
    base::log::init(quiet);
    app.set_invoke_handler(hub::dispatch);
    app.register_plugin(std::make_shared<BenchPlugin>());
    auto services = std::make_shared<hub::HostServices>();
    auto network = std::make_shared<hub::testing::FakeNetwork>();
    // A fake network with one address, so local_ipv4_addresses has something to answer.
    network->addresses = {hub::testing::FakeNetwork::v4("eth0", {192, 168, 1, 20})};
    services->network = network;
    app.manage(services);
    loop = std::thread([this] { main.run(); });
  }
  ~World() {
    // quit() must come first, or join would wait for a loop that never ends.
    main.quit();
    loop.join();
  }
  // Blocks until the resolver fires, so each iteration is one full round trip; the reply is
  // dropped. The resolver holds the local promise by reference, which the wait keeps alive.
  void invoke(const std::string& name, const shell::Body& body) {
    std::promise<void> done;
    shell::Invoke call;
    call.command = name;
    call.body = body;
    call.resolver = shell::Resolver([&](shell::Reply) { done.set_value(); });
    app.post_invoke(std::move(call));
    done.get_future().wait();
  }
  base::Runtime runtime;
  shell::QueueMainThread main;
  shell::App app;
  std::thread loop;
};

World& world() {
  // Built by the first benchmark that runs, shared by all of them, destroyed at exit.
  static World w;
  return w;
}

void run(benchmark::State& state, const std::string& name, const shell::Body& body) {
  auto& w = world();
  for (auto _ : state) w.invoke(name, body);
  // Bytes are reported only for raw bodies: iterations × 1 MiB.
  if (auto* b = std::get_if<shell::Bytes>(&body)) state.SetBytesProcessed(state.iterations() * int64_t(b->size()));
}

const Json kArgs = Json{{"id", "abc"}, {"size", 123}};
const shell::Bytes kMiB(1 << 20, 0x5A);

void BM_MainThreadJson(benchmark::State& s) { run(s, "plugin:bench|main", kArgs); }
void BM_TaskJson(benchmark::State& s) { run(s, "plugin:bench|task", kArgs); }
void BM_MainThreadRaw1MiB(benchmark::State& s) { run(s, "plugin:bench|main", kMiB); }
void BM_TaskRaw1MiB(benchmark::State& s) { run(s, "plugin:bench|task", kMiB); }
void BM_DispatcherLocalAddresses(benchmark::State& s) { run(s, "local_ipv4_addresses", Json::object()); }
// The cost of a command that nothing handles.
void BM_NotFound(benchmark::State& s) { run(s, "no_such_command", Json::object()); }

}  // namespace

BENCHMARK(BM_MainThreadJson);
BENCHMARK(BM_TaskJson);
BENCHMARK(BM_MainThreadRaw1MiB);
BENCHMARK(BM_TaskRaw1MiB);
BENCHMARK(BM_DispatcherLocalAddresses);
BENCHMARK(BM_NotFound);
BENCHMARK_MAIN();
