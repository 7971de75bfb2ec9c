/*
 * Turns discovered printers into JSON and implements the presence channel and the hub's discovery
 * state. The channel is one shared slot of printer lists guarded by its wait list's mutex. The
 * sender overwrites the value and advances a version, each receiver remembers the version it last
 * took, and waiters wake when the version moves or the sender goes away. hub_discovery_new places
 * a PresenceEmitter in the HubDiscovery's start function. Each list the SSDP listener reports is
 * first emitted on the app as the presence event, then stored in the channel.
 */
#include "bambu/discovery.h"

#include "korvane-bambu/ssdp.h"

namespace korvane::hub::bambu {

using base::json::Json;
using base::json::or_null;

Json to_json(const drv::DiscoveredPrinter& p) {
  Json o = Json::object();
  o["serial"] = p.serial;
  o["modelCode"] = p.model_code;
  o["modelName"] = p.model_name;
  // Optional members become null rather than being left out, so every object has the same keys.
  o["deviceName"] = or_null(p.device_name);
  o["host"] = p.host;
  o["firmware"] = or_null(p.firmware);
  o["mode"] = std::string(drv::connect_mode_name(p.mode));
  o["bound"] = or_null(p.bound);
  o["online"] = p.online;
  o["lastSeenMs"] = p.last_seen_ms;
  return o;
}

Json to_json(const std::vector<drv::DiscoveredPrinter>& printers) {
  Json a = Json::array();
  for (const auto& p : printers) a.push_back(to_json(p));
  return a;
}

Json to_json(const drv::DiscoverySnapshot& snapshot) {
  Json o = Json::object();
  o["devices"] = to_json(snapshot.devices);
  o["error"] = or_null(snapshot.error);
  return o;
}

// ---- presence channel ----

struct PresenceChannel::Shared {
  explicit Shared(asio::any_io_executor ex) : waiters(std::make_shared<base::WaitList>(std::move(ex))) {}
  // Every Shared member after waiters is read and written only while holding waiters->mutex.
  std::shared_ptr<base::WaitList> waiters;  // its mutex guards the members below
  std::vector<drv::DiscoveredPrinter> value;
  std::uint64_t version = 0;
  bool sender_gone = false;
};

PresenceChannel::PresenceChannel(asio::any_io_executor ex) : shared_(std::make_shared<Shared>(std::move(ex))) {}

PresenceChannel::Sender::~Sender() {
  // A moved-from Sender has no Shared, so only a live sender marks the end.
  if (!shared_) return;
  std::unique_lock lock(*shared_->waiters->mutex);
  shared_->sender_gone = true;
  // Waking all waiters lets them see sender_gone and finish their wait.
  shared_->waiters->wake_all();
}

void PresenceChannel::Sender::send(std::vector<drv::DiscoveredPrinter> list) const {
  // previous is declared before the lock, so the replaced list is destroyed after the lock is
  // released, not while receivers are blocked on it.
  std::vector<drv::DiscoveredPrinter> previous;
  std::unique_lock lock(*shared_->waiters->mutex);
  previous.swap(shared_->value);
  shared_->value = std::move(list);
  // The version starts at 0 like each receiver's seen_, so the initial empty list counts as seen.
  ++shared_->version;
  shared_->waiters->wake_all();
}

bool PresenceChannel::Receiver::has_changed() const {
  std::unique_lock lock(*shared_->waiters->mutex);
  return shared_->version != seen_;
}

bool PresenceChannel::Receiver::ended() const {
  std::unique_lock lock(*shared_->waiters->mutex);
  // Both conditions are needed, so a list stored just before the sender went is still delivered
  // before the end.
  return shared_->version == seen_ && shared_->sender_gone;
}

asio::awaitable<void> PresenceChannel::Receiver::wait() const {
  std::unique_lock lock(*shared_->waiters->mutex);
  while (shared_->version == seen_ && !shared_->sender_gone) {
    co_await shared_->waiters->wait(lock);
    // The wait returns with the lock released, as the relock shows. The loop then checks both
    // conditions again before finishing.
    lock.lock();
  }
}

std::vector<drv::DiscoveredPrinter> PresenceChannel::Receiver::take() {
  std::unique_lock lock(*shared_->waiters->mutex);
  seen_ = shared_->version;
  // take copies the value and leaves it in place; each receiver tracks what it has seen through
  // its own seen_.
  return shared_->value;
}

// ---- discovery state ----

HubDiscovery::HubDiscovery(drv::DiscoverySettings settings, std::shared_ptr<platform::Opener> opener)
    : listener(settings), opener(std::move(opener)), stop_wait_(settings.receive_timeout * 3 + std::chrono::seconds(1)) {}

HubDiscovery::~HubDiscovery() { stop(); }

void HubDiscovery::stop() {
  // The wait for the thread is bounded by stop_wait_, three receive time-outs plus one second
  // (1060 ms with a 20 ms time-out), and its result is ignored.
  drv::discovery_stop(listener);
  (void)drv::discovery_wait_stopped(listener, stop_wait_);
}

namespace {

// Runs on the listener's thread, after the listener released its table.
struct PresenceEmitter {
  shell::App* app;
  std::shared_ptr<PresenceChannel::Sender> sender;

  void operator()(std::vector<drv::DiscoveredPrinter> list) const {
    // The event is emitted before the channel is updated, so a channel reader never sees a list
    // before its event.
    app->emit(kPresenceEvent, to_json(list));
    sender->send(std::move(list));
  }
};

}  // namespace

NewDiscovery hub_discovery_new(shell::App& app, drv::DiscoverySettings settings,
                               std::shared_ptr<platform::Opener> opener) {
  PresenceChannel channel(app.runtime().executor());
  // The Sender sits in a shared_ptr so that every copy of the emitter shares one sender. Receivers
  // see the end only when the last copy is destroyed.
  PresenceEmitter emitter{&app, std::make_shared<PresenceChannel::Sender>(channel.sender())};
  auto discovery = std::make_shared<HubDiscovery>(std::move(settings), std::move(opener));
  // The emitter is copied into the start function, which keeps the sender alive as long as the
  // HubDiscovery.
  discovery->start = [emitter](drv::SsdpDiscovery& listener) { drv::ssdp_listener_start(listener, emitter); };
  return NewDiscovery{std::move(discovery), channel.receiver()};
}

// Each call passes the emitter to ssdp_listener_start, whatever the listener's state; the running
// and retry checks happen past this call.
void discovery_ensure_started(HubDiscovery& discovery) { discovery.start(discovery.listener); }

}  // namespace korvane::hub::bambu
