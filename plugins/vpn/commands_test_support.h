/*
 * Provides the fixtures the command tests share. MemoryCredentials keeps secrets in a map under a
 * mutex, keyed "service/user". FakeHub and FakePlatform record each call and return queued or
 * preset results, and a Gate can pause them mid-call until the test opens it. Rig builds a
 * VpnContext over a temporary tree on its own runtime, so prints and status events land in its
 * locked vectors for the tests to inspect.
 */
#pragma once
// Stand-ins for the hub, the tunnel platform and the credential store, and a VpnContext over a
// temporary home, shared by the command tests.
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.h"
#include "base/runtime.h"
#include "base/test_support.h"
#include "plugins/vpn/quick_connect.h"

namespace korvane::plugins::vpn::testing {

namespace asio = boost::asio;

class MemoryCredentials final : public CredentialStore {
 public:
  // Opening never fails.
  base::Status open() override { return {}; }
  // A missing entry is an empty optional, not an error.
  base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    std::lock_guard lock(m);
    auto it = entries.find(std::string(service) + "/" + std::string(user));
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  base::Status write(std::string_view service, std::string_view user, std::string_view secret) override {
    std::lock_guard lock(m);
    entries[std::string(service) + "/" + std::string(user)] = std::string(secret);
    return {};
  }
  base::Result<bool> erase(std::string_view service, std::string_view user) override {
    std::lock_guard lock(m);
    // The result is true only when an entry with that key existed.
    return entries.erase(std::string(service) + "/" + std::string(user)) > 0;
  }
  std::mutex m;
  std::map<std::string, std::string> entries;
};

// A gate a stand-in waits at; the test sees it reached and opens it.
struct Gate {
  explicit Gate(asio::any_io_executor ex) : open(std::move(ex)) {}
  base::AsyncEvent open;
  std::promise<void> reached_promise;
  std::future<void> reached = reached_promise.get_future();
  std::atomic<bool> armed{true};
  // Only the first pass fulfils the promise, since armed is swapped to false. A later pass
  // therefore does not set the promise twice, and every pass waits for open.
  asio::awaitable<void> pass() {
    if (armed.exchange(false)) reached_promise.set_value();
    co_await open.wait();
  }
};

// Its address and routes are the values the change-line tests expect in the logged Some(...)
// forms.
inline ServerConfig sample_config() {
  ServerConfig c;
  c.server_endpoint = "192.0.2.1:51820";
  c.server_pubkey = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";
  c.allowed_ips = {"10.1.0.0/16", "10.2.0.0/16"};
  c.address = "100.64.0.7/32";
  c.mtu = 1380;
  return c;
}

struct HubCall {
  std::string op;  // "register" or "fetch"
  std::string token, host, mac, key;
};

// calls_for captures this, so the hub must outlive the context's HubCalls. Rig declares hub before
// ctx, which makes ctx destroyed first.
struct FakeHub {
  std::mutex m;
  std::vector<HubCall> calls;
  // Answers in order; the last one stays.
  std::deque<VpnResult<ServerConfig>> register_answers{sample_config()};
  std::deque<VpnResult<ServerConfig>> fetch_answers{sample_config()};
  std::shared_ptr<Gate> fetch_gate;

  // The last answer is never popped, so once the queue runs down every later call repeats it.
  static VpnResult<ServerConfig> next(std::deque<VpnResult<ServerConfig>>& answers) {
    auto a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
  std::vector<std::string> ops() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }
  HubCalls calls_for() {
    HubCalls h;
    h.register_device = [this](std::string token, std::string host, std::string mac,
                               std::string key) -> asio::awaitable<VpnResult<ServerConfig>> {
      std::lock_guard lock(m);
      calls.push_back({"register", token, host, mac, key});
      co_return next(register_answers);
    };
    h.fetch_vpn_config = [this](std::string token, std::string mac) -> asio::awaitable<VpnResult<ServerConfig>> {
      {
        std::lock_guard lock(m);
        calls.push_back({"fetch", token, "", mac, ""});
      }
      if (fetch_gate) co_await fetch_gate->pass();
      std::lock_guard lock(m);
      co_return next(fetch_answers);
    };
    return h;
  }
};

class FakePlatform final : public VpnPlatform {
 public:
  // Records the config first, then runs on_start, then waits at the gate. Only after that does it
  // fail with start_error or mark the tunnel running and return start_routes.
  asio::awaitable<StartResult> start(TunnelConfig config) override {
    {
      std::lock_guard lock(m);
      started.push_back(config);
    }
    if (on_start) on_start();
    if (start_gate) co_await start_gate->pass();
    if (!start_error.empty()) co_return base::err(start_error);
    running = true;
    co_return start_routes;
  }
  asio::awaitable<base::Status> stop() override {
    // stops is counted even when stop_error makes the call fail.
    ++stops;
    running = false;
    if (!stop_error.empty()) co_return base::err(stop_error);
    co_return base::Status();
  }
  asio::awaitable<base::Result<VpnStatus>> status() override {
    co_return running ? VpnStatus::connected() : VpnStatus::disconnected();
  }
  asio::awaitable<base::Result<TunnelRuntimeStatus>> runtime_status() override {
    // Without a running tunnel there is only the not-running error, never a status.
    if (!running) co_return base::err(kTunnelNotRunning);
    TunnelRuntimeStatus s;
    s.interface = "KorvaneVPN";
    s.handshake_age_sec = 3;
    s.endpoint = "192.0.2.1:51820";
    co_return s;
  }
  asio::awaitable<base::Result<bool>> is_available() override { co_return true; }

  std::mutex m;
  std::vector<TunnelConfig> started;
  std::optional<std::vector<std::string>> start_routes = std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"};
  std::string start_error;
  std::string stop_error;
  std::function<void()> on_start;
  std::shared_ptr<Gate> start_gate;
  std::atomic<bool> running{false};
  std::atomic<int> stops{0};
};

// The tests search the printed lines for this token to show it is never logged.
inline constexpr const char* kToken = "header.payload.signature-0123";

struct Rig {
  base::testing::TempTree tree;
  base::Runtime rt{2, 2};
  FakeHub hub;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
  VpnContext ctx;
  std::mutex m;
  std::vector<VpnStatus> events;
  std::vector<std::string> lines;

  // Everything the context reaches is inside the temporary tree or the Rig's fakes. Name, MAC and
  // clock are fixed, so logged and stored values are predictable.
  Rig() {
    ctx.manager = registration_state_new(app_dir());
    // The key store's local folder is a function, so a test can swap it for one that fails.
    ctx.keys.local_data_dir = [this]() -> base::Result<std::filesystem::path> { return tree.root() / "local"; };
    ctx.keys.protection =
        platform::make_data_protection({platform::make_file_key_store(tree.root() / "protection.key")});
    ctx.keys.credentials = credentials;
    ctx.keys.print = [this](std::string_view line) { record(line); };
    ctx.hub = hub.calls_for();
    ctx.platform = platform;
    ctx.op_lock = std::make_shared<VpnOpLock>(rt.executor());
    // Each Rig gets its own locks on its own executor, and a test can build a second set to act as
    // another process.
    ctx.record_lock = std::make_shared<RecordLock>(rt.executor());
    ctx.emit = [this](const VpnStatus& s) {
      std::lock_guard lock(m);
      events.push_back(s);
    };
    ctx.pc_name = [] { return std::string("studio-pc"); };
    ctx.mac_address = [] { return std::string("52:54:00:12:34:56"); };
    ctx.now = [] { return std::chrono::sys_days{std::chrono::December / 15 / 2026} + std::chrono::hours(10); };
    ctx.print = [this](std::string_view line) { record(line); };
  }
  // Shutting the runtime down in the destructor body, before any member is destroyed, keeps
  // pending coroutines from reaching destroyed fakes.
  ~Rig() { rt.shutdown(); }

  std::filesystem::path app_dir() const { return tree.root() / "config/tech.korvane.hub"; }
  // The record sits in the app folder under kRegistrationFile, beside the lock file that the lock
  // test replaces.
  std::filesystem::path record_file() const { return app_dir() / kRegistrationFile; }

  void record(std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  }
  std::vector<VpnStatus> events_copy() {
    std::lock_guard lock(m);
    return events;
  }
  // Matches a substring of any recorded line, so a test can check part of a message.
  bool has_line(std::string_view text) {
    std::lock_guard lock(m);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // co_spawn keeps the callable for the whole run: a lambda coroutine reads its captures
  // through the lambda object, which must outlive this call.
  template <typename F>
  std::future<shell::Reply> spawn(F make) {
    return asio::co_spawn(rt.executor(), std::move(make), asio::use_future);
  }
  shell::Reply connect(std::optional<std::string> token = std::string(kToken), bool existing = false) {
    // Captures by reference, which is sound only because get() blocks until the command ends.
    return spawn([&] { return vpn_quick_connect(ctx, token, existing); }).get();
  }

  // A registered record whose key pair is in the key store.
  RegistrationState registered() {
    // A new key pair is generated and stored before the record names its public key, so the key
    // store and the record agree.
    auto key = keys_generate_and_store(ctx.keys);
    EXPECT_TRUE(key.ok());
    RegistrationState s;
    s.is_registered = true;
    s.registered_at = "2026-01-02T03:04:05+00:00";
    s.pc_name = "old-name";
    s.mac_address = "52:54:00:aa:bb:cc";
    s.public_key = *key;
    s.server_config = sample_config();
    EXPECT_TRUE(registration_state_update(*ctx.manager, s).ok());
    return s;
  }
};

}  // namespace korvane::plugins::vpn::testing
