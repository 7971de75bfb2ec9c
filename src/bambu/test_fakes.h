#pragma once
// Stand-ins for the fleet's tests: a protection whose output is the same at every write, so
// written files can be compared with golden ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/result.h"
#include "korvane-bambu/commands.h"
#include "korvane-bambu/driver.h"
#include "platform/data_protection.h"
#include "shell/runtime/app.h"

namespace korvane::hub::bambu::testing {

// A loopback UDP port that nothing held a moment ago.
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback TCP port bound without a listener while this lives: every connection attempt is
// refused at once, and nothing else can take the port meanwhile.
struct RefusingTcpPort {
  RefusingTcpPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~RefusingTcpPort() { ::close(fd); }
  RefusingTcpPort(const RefusingTcpPort&) = delete;
  RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;

  int fd;
  std::uint16_t port = 0;  // 0 when no port could be bound
};

// One datagram to a loopback port.
inline void send_udp(std::uint16_t port, const std::string& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// True when a socket without address reuse can take the port: no listener holds it.
inline bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

class FakeProtection final : public platform::DataProtection {
 public:
  static constexpr std::string_view kPrefix = "\xFFtest:";

  base::Result<std::string> protect(std::string_view plain) override {
    if (fail_protect) return base::err("no key");
    return std::string(kPrefix) + std::string(plain);
  }
  base::Result<std::string> unprotect(std::string_view data) override {
    if (!data.starts_with(kPrefix)) return base::err("not ours");
    return std::string(data.substr(kPrefix.size()));
  }
  std::string active_store() const override { return "fake"; }

  bool fail_protect = false;
};

// A session without a network: the test sets its state, reads the requests it queued and
// answers them through the driver's own reply routing. Its task only waits, so the test can see
// when dropping the handle ended it.
struct FakeSession {
  std::string serial;
  std::shared_ptr<korvane::bambu::SessionState> state;
  std::shared_ptr<korvane::bambu::RequestQueue> queue;
  std::shared_ptr<korvane::bambu::WaiterTable> waiters;
  base::TaskHandle task;
  std::chrono::milliseconds command_timeout{10'000};

  static std::shared_ptr<FakeSession> make(boost::asio::any_io_executor ex, const korvane::bambu::SessionTarget& t) {
    auto f = std::make_shared<FakeSession>();
    f->serial = t.serial;
    f->state = std::make_shared<korvane::bambu::SessionState>(korvane::bambu::new_report_state(t.serial, t.modelName));
    f->queue = std::make_shared<korvane::bambu::RequestQueue>(ex, 16, 65536);
    f->waiters = std::make_shared<korvane::bambu::WaiterTable>();
    f->task = base::TaskHandle::spawn(ex, []() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(boost::asio::use_awaitable);
    });
    return f;
  }

  korvane::bambu::DriverHandle handle() const {
    korvane::bambu::DriverHandle h;
    h.serial = serial;
    h.state = state;
    h.client = korvane::bambu::MqttRequests(queue);
    h.waiters = waiters;
    h.next_sequence_id = std::make_shared<std::atomic<std::uint64_t>>(1000);
    h.task = std::make_unique<base::TaskHandle>(task);
    h.command_timeout = command_timeout;
    return h;
  }

  // Connected with a first report: what an add waits for.
  void report(float nozzle = 21.5f) {
    std::lock_guard lock(state->mutex);
    state->connected = true;
    state->report.connection = korvane::bambu::PrinterConnection::Online;
    state->report.nozzle.current = nozzle;
    state->observed_at = 1700000000;
  }
  void set_connection(korvane::bambu::PrinterConnection c, bool connected) {
    std::lock_guard lock(state->mutex);
    state->report.connection = c;
    state->connected = connected;
  }
  bool ended() const { return task.finished(); }

  // The next request the session was given to send, once one is there.
  std::optional<nlohmann::json> next_request(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = queue->try_pop()) return nlohmann::json::parse(r->payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  // The printer's answer to a request, routed as the session routes reports.
  void answer(const nlohmann::json& request, const std::string& result, const std::string& reason = "") {
    nlohmann::json print = {{"command", request["print"]["command"]}, {"result", result},
                            {"sequence_id", request["print"]["sequence_id"]}};
    if (!reason.empty()) print["reason"] = reason;
    korvane::bambu::route_reply(nlohmann::json{{"print", print}}, serial, *waiters, *state);
  }
};

// What the page would receive: every event with its payload's exact text, in order.
class RecordingSink final : public shell::PageSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };

  void deliver_event(const std::string& event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{event, payload_json, std::chrono::steady_clock::now()});
    changed_.notify_all();
  }
  void deliver_channel(std::uint64_t, const std::string&) override {}

  std::vector<Event> events(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `count` events of that name have arrived; the last of them, or nothing.
  std::optional<Event> wait_for(const std::string& name, std::size_t count,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : events_)
        if (e.name == name && ++n == count) found = e;
      return found.has_value();
    });
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace korvane::hub::bambu::testing
