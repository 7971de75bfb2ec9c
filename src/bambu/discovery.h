#pragma once
// The application's one discovery state for Bambu printers: it owns the SSDP listener, decides
// when it starts, and turns every list the listener reports into the `bambu-presence` event and
// the newest value of the presence channel that the address follow-up watches.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/json.h"
#include "korvane-bambu/discovery.h"
#include "platform/opener.h"
#include "shell/runtime/app.h"

namespace korvane::hub::bambu {

namespace asio = boost::asio;
namespace drv = korvane::bambu;

inline constexpr const char* kPresenceEvent = "bambu-presence";

// Compact, members in the order the front end knows.
base::json::Json to_json(const drv::DiscoveredPrinter& printer);
base::json::Json to_json(const std::vector<drv::DiscoveredPrinter>& printers);
base::json::Json to_json(const drv::DiscoverySnapshot& snapshot);

// A single-slot channel of printer lists: a send replaces the value and advances the version;
// a receiver sees only the newest list, never a queue of them.
class PresenceChannel {
 public:
  explicit PresenceChannel(asio::any_io_executor ex);

  struct Shared;

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~Sender();
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    void send(std::vector<drv::DiscoveredPrinter> list) const;

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // A list newer than the last one taken is waiting.
    bool has_changed() const;
    // The sender is gone and no unseen list is left.
    bool ended() const;
    // Completes when has_changed() or ended(); a cancelled wait throws operation_aborted.
    asio::awaitable<void> wait() const;
    // The newest list, marked as seen.
    std::vector<drv::DiscoveredPrinter> take();

   private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t seen_ = 0;
  };

  Sender sender() { return Sender(shared_); }
  Receiver receiver() { return Receiver(shared_); }

 private:
  std::shared_ptr<Shared> shared_;
};

class HubDiscovery {
 public:
  HubDiscovery(drv::DiscoverySettings settings, std::shared_ptr<platform::Opener> opener);
  // Tells the listener to stop and waits for its thread, which holds the presence emitter.
  ~HubDiscovery();
  HubDiscovery(const HubDiscovery&) = delete;
  HubDiscovery& operator=(const HubDiscovery&) = delete;

  // Stops the listener for good and waits (a few receive time-outs at most) for its thread.
  void stop();

  drv::SsdpDiscovery listener;
  // Starts the listener with the presence emitter; set by hub_discovery_new.
  std::function<void(drv::SsdpDiscovery&)> start;
  // The desktop's URL handlers, for the Bambu Connect hand-off.
  std::shared_ptr<platform::Opener> opener;

 private:
  std::chrono::milliseconds stop_wait_;
};

struct NewDiscovery {
  std::shared_ptr<HubDiscovery> discovery;
  PresenceChannel::Receiver receiver;
};

// The listener is not started here. The presence emitter emits on `app` from the listener's
// thread: the app must outlive the HubDiscovery.
NewDiscovery hub_discovery_new(shell::App& app, drv::DiscoverySettings settings,
                               std::shared_ptr<platform::Opener> opener);

// Starts the listener unless it runs or its last start failed less than 10 s ago; returns when
// that attempt is done; never fails.
void discovery_ensure_started(HubDiscovery& discovery);

}  // namespace korvane::hub::bambu
