/*
 * Brings a tunnel up in a fixed order and keeps it in one mutex-guarded slot. start finds, opens
 * and creates the TUN device, then sets its address (with retries) and its MTU through `ip`,
 * resolves the endpoint, starts the packet thread and waits for its handshake. Only after that
 * does it bring the link up, add every route in one `ip -batch` run and store the tunnel. Every
 * `ip` run goes through ip(), which applies the configured search path and a time limit. stop,
 * status and runtime_status read or empty the same slot under the same mutex, and the slot is
 * assigned only at the end of a start that got through every step.
 */
#include "plugins/vpn/platform/linux/tunnel_service.h"

#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "plugins/vpn/platform/linux/command_text.h"
#include "plugins/vpn/platform/linux/ipv4.h"

namespace korvane::plugins::vpn::linux_tunnel {

namespace {

// Number of `ip address replace` runs set_address makes before it gives up; address_retry_pause
// separates them.
constexpr int kAddressAttempts = 5;
constexpr std::uint16_t kPersistentKeepalive = 25;

// kTunPath cut at its last '/', used only in the not-found log line: "/dev/net/tun" gives
// "/dev/net".
std::string tun_folder() {
  std::string_view path = kTunPath;
  return std::string(path.substr(0, path.rfind('/')));
}

}  // namespace

// Absent callbacks get defaults here, so later code calls sleep, log and print without checking
// them: a real sleep, and two sinks that drop their text.
TunnelService::TunnelService(ServiceSettings settings) : settings_(std::move(settings)) {
  if (!settings_.sleep) settings_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!settings_.log) settings_.log = [](std::string_view) {};
  if (!settings_.print) settings_.print = [](std::string_view) {};
}

TunnelService::~TunnelService() {
  // Drops any tunnel still in the slot under the lock, so destroying the service ends it even
  // without stop().
  std::lock_guard lock(mutex_);
  slot_.reset();
}

void TunnelService::log(std::string_view line) const { settings_.log(line); }

std::chrono::milliseconds batch_time_limit(std::chrono::milliseconds floor, std::chrono::microseconds per_line,
                                           std::size_t lines) {
  const auto total = floor + per_line * static_cast<std::int64_t>(lines);
  return std::chrono::ceil<std::chrono::seconds>(total);
}

base::ProcessResult TunnelService::ip(const std::vector<std::string>& args, std::optional<std::string> input,
                                      std::optional<std::chrono::milliseconds> limit) const {
  base::ProcessOptions options;
  options.search_path = settings_.ip_search_path;
  // An explicit limit, which only the route batch passes, wins over the single-command limit from
  // the settings.
  options.time_limit = limit ? *limit : settings_.ip_time_limit;
  options.input = std::move(input);
  return base::run_process("ip", args, options);
}

base::Status TunnelService::set_address(const std::string& address) {
  auto parts = split_tunnel_address(address);
  // The hub's text reaches `ip` only as a parsed IPv4 address.
  if (!parse_ipv4(parts.address)) return base::err(fmt::format("Invalid tunnel address: {}", address));
  log(fmt::format("[vpn] Setting IP: {} mask {} on {}", parts.address, parts.mask, kAdapterName));
  // Up to five tries. A run that could not start and a run that exited with failure both use up an
  // attempt, and only a success returns early. The pause follows each failed try except the last,
  // so five failures mean four pauses.
  for (int attempt = 1; attempt <= kAddressAttempts; ++attempt) {
    // replace, not add, so an address the interface already holds does not fail the attempt.
    auto run = ip({"-4", "address", "replace", parts.cidr(), "dev", kAdapterName});
    if (!run.started()) {
      log(fmt::format("[vpn] netsh error attempt {}: {}", attempt, run.error));
      if (attempt == kAddressAttempts) return base::err(fmt::format("netsh failed: {}", run.error));
    } else if (!run.success()) {
      auto text = command_output_text(run);
      log(fmt::format("[vpn] netsh attempt {}: {}", attempt, text));
      if (attempt == kAddressAttempts) return base::err(fmt::format("Failed to set IP after 5 attempts: {}", text));
    } else {
      log(fmt::format("[vpn] IP set OK (attempt {})", attempt));
      return {};
    }
    settings_.sleep(settings_.address_retry_pause);
  }
  return {};
}

// MTU problems are only logged and never returned, so start goes on regardless. Afterwards `ip
// link show` is read back, and the first line naming the adapter is logged with its trailing CR
// removed and its spaces trimmed, so the log shows the MTU in effect.
void TunnelService::set_mtu(std::uint16_t mtu) {
  auto run = ip({"link", "set", "dev", kAdapterName, "mtu", std::to_string(mtu)});
  if (!run.started()) {
    log(fmt::format("[vpn] ВНИМАНИЕ: netsh для MTU не запустился: {}", run.error));
  } else if (run.success()) {
    log(fmt::format("[vpn] MTU {} выставлен на {}", mtu, kAdapterName));
  } else {
    log(fmt::format("[vpn] ВНИМАНИЕ: не удалось выставить MTU {}: {}", mtu, command_output_text(run)));
  }
  auto show = ip({"link", "show", "dev", kAdapterName});
  if (!show.started()) return;
  std::string text = base::utf8_lossy(show.out);
  std::string_view rest = text;
  // Walks the output line by line; a last line without '\n' is still checked before the break.
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(kAdapterName) != std::string_view::npos) {
      log(fmt::format("[vpn] MTU по факту: {}", base::trim_unicode_space(line)));
      return;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// Brings the link up and builds a batch with one delete and one add per valid item. The batch runs
// with -force. Each route's outcome then comes from the failed line numbers ip reported, or, when
// ip was stopped, from the kernel table read back afterwards.
base::Result<std::vector<std::string>> TunnelService::add_routes(const std::string& allowed_ips) {
  // The routes need the link up; Linux does not bring a new TUN interface up by itself.
  auto up = ip({"link", "set", "dev", kAdapterName, "up"});
  // A failed link up is only logged; the batch still runs and each route reports its own outcome.
  if (up.success()) log(fmt::format("[vpn] Link up: {}", kAdapterName));
  else log(fmt::format("[vpn] ip link up failed: {}", up.started() ? command_output_text(up) : up.error));
  struct Route {
    std::string item;
    std::string route;
    Ipv4Net net;
  };
  std::vector<Route> routes;
  std::string batch;
  for (const auto& item : split_allowed_ips(allowed_ips)) {
    // Only parsed addresses reach the batch: no blank, quote or line break of the hub's text.
    auto net = parse_allowed_ip(item);
    if (!net) {
      log(fmt::format("[vpn] Invalid allowed IP left out: {}", item));
      continue;
    }
    std::string route = item.find('/') != std::string::npos ? item : item + "/32";
    // Only routes of our own interface: a LAN route to the same network stays. Then add, never
    // replace: replace would take over an existing route of another interface.
    batch += fmt::format("route del {} dev {} metric 1\n", route, kAdapterName);
    batch += fmt::format("route add {} dev {} metric 1\n", route, kAdapterName);
    routes.push_back({item, std::move(route), *net});
  }
  std::vector<std::string> added;
  // With no valid item no batch runs. The empty list is returned, which start reports as a present
  // but empty list.
  if (routes.empty()) return added;
  // One `ip` for all routes, not one per route: thousands of routes take well under a second.
  // -force goes on past a failed line and names it, so each route keeps its own outcome.
  const auto limit = batch_time_limit(settings_.ip_time_limit, settings_.ip_time_per_batch_line, 2 * routes.size());
  auto run = ip({"-4", "-force", "-batch", "-"}, std::move(batch), limit);
  // If ip could not be started, every route is logged as failed and none is reported. This alone
  // does not fail the start.
  if (!run.started()) {
    for (const auto& r : routes) log(fmt::format("[vpn] netsh failed for {}: {}", r.route, run.error));
    return added;
  }
  // Maps the batch's failing line numbers to the reason text logged for them. Numbering starts at
  // 1, as in ip's "Command failed -:N".
  const auto failed = batch_failures(run);
  // Stopped part-way, `ip` left the routes it got through in place and said nothing of the rest:
  // what counts is what the kernel holds.
  std::optional<std::set<std::pair<std::uint32_t, std::uint8_t>>> in_place;
  // The reason given to routes that ip never reported on: the runner's error text, or the signal
  // number when that text is empty, e.g. "did not finish within 3 s and was killed".
  const std::string stopped = run.error.empty() ? fmt::format("ended by signal {}", run.signal) : run.error;
  // Any outcome but a normal exit means ip stopped part-way. From here the kernel table, not the
  // failure list, decides which routes count as added.
  if (run.outcome != base::ProcessResult::Outcome::Exited) {
    auto table = ip({"-4", "route", "show", "dev", kAdapterName});
    if (!table.success()) {
      auto why = table.started() ? command_output_text(table) : table.error;
      log(fmt::format("[vpn] ERROR: routes could not be read back after ip {}: {}", stopped, why));
      // Not knowing which routes exist fails the start; start then releases the tunnel, and the
      // interface goes with its routes.
      return base::err(fmt::format("Failed to read back the routes after ip {}: {}", stopped, why));
    }
    in_place.emplace();
    // Keyed by the parsed address and prefix, the same pair taken from each item. A host route
    // therefore matches whether or not /32 was written out.
    for (const auto& net : metric_one_routes(base::utf8_lossy(table.out))) in_place->emplace(net.address, net.prefix);
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    // Line 2i+1 deletes (its outcome is ignored), line 2i+2 adds.
    const auto f = failed.find(2 * i + 2);
    // When ip was stopped only the kernel table counts. When it exited, a route is present unless
    // its add line failed.
    const bool present = in_place ? in_place->contains({r.net.address, r.net.prefix}) : f == failed.end();
    if (present) {
      added.push_back(r.item);
      log(fmt::format("[vpn] Route added: {} via {} metric=1", r.route, kAdapterName));
    } else {
      // The reason is ip's own text for a failed add, or the stop reason for a line it never got
      // to.
      log(fmt::format("[vpn] netsh route failed for {}: {}", r.route, f != failed.end() ? f->second : stopped));
    }
  }
  // The summary appears only when ip was stopped, e.g. "1 of 4 routes are in place".
  if (in_place) {
    log(fmt::format("[vpn] ip {}: {} of {} routes are in place", stopped, added.size(), routes.size()));
  }
  return added;
}

// Logs the whole output of `ip -4 route show` after the routes are added; if ip cannot be started,
// nothing is logged.
void TunnelService::log_route_table() {
  auto run = ip({"-4", "route", "show"});
  if (!run.started()) return;
  log("[vpn] Final route table for 10.0.0.*:\n" + base::utf8_lossy(run.out));
}

StartResult TunnelService::start(const TunnelConfig& config, const std::string& private_key) {
  {
    std::lock_guard lock(mutex_);
    // Only a running tunnel blocks a start. A slot whose thread has ended is replaced at the end
    // of the new start. The answer is ok but holds no list, which tells the caller nothing was
    // started.
    if (slot_ && slot_->running->load()) {
      log("[vpn] Already running, skipping");
      return std::optional<std::vector<std::string>>();
    }
  }
  auto path = settings_.tun.find();
  if (!path.ok()) {
    log(fmt::format("[vpn] wintun.dll not found near: {}", tun_folder()));
    return base::err("wintun.dll not found");
  }
  log(fmt::format("[vpn] wintun.dll: {}", *path));
  // `device` owns the opened descriptor until tunnel_start takes it, so each early return below
  // drops it.
  auto device = settings_.tun.open(*path);
  if (!device.ok()) return base::err(fmt::format("Failed to load wintun.dll: {}", device.error()));
  // A create failure ends the start before any `ip` run, so an interface that already existed is
  // left untouched.
  if (auto created = settings_.tun.create(device->get(), kAdapterName); !created.ok()) {
    log(fmt::format("[vpn] ERROR: Failed to create adapter: {}", created.error()));
    log("[vpn] This usually means the app is not running as Administrator");
    return base::err(fmt::format("Failed to create wintun adapter (run as admin?): {}", created.error()));
  }
  log("[vpn] Adapter created");
  log("[vpn] Session started");
  // From here every failure drops the descriptor, which removes the new interface.
  if (auto st = set_address(config.address); !st.ok()) return std::move(st).take_error();
  // Never fails the start; set_mtu only logs.
  set_mtu(config.mtu);
  auto endpoint = resolve_endpoint(config.endpoint);
  if (!endpoint.ok()) return std::move(endpoint).take_error();
  log(fmt::format("[vpn] Endpoint resolved: {}", endpoint_text(*endpoint)));

  TunnelParams params;
  params.private_key = private_key;
  params.server_public_key = config.server_pubkey;
  params.interface_name = kAdapterName;
  params.endpoint = *endpoint;
  params.persistent_keepalive = kPersistentKeepalive;
  // Parses the items the same way as add_routes. Invalid ones are left out here without a log
  // line, because add_routes logs them later.
  for (const auto& item : split_allowed_ips(config.allowed_ips)) {
    if (auto net = parse_allowed_ip(item)) params.allowed_sources.push_back(*net);
  }
  auto tunnel = tunnel_start(std::move(*device), std::move(params), settings_.print);
  if (!tunnel.ok()) return std::move(tunnel).take_error();
  log("[vpn] Tunnel thread started, waiting for handshake...");
  // Waits up to handshake_limit for the packet thread to complete its first handshake.
  if (!wait_for_handshake(**tunnel, settings_.handshake_limit)) {
    log("[vpn] WARNING: Handshake not completed in 10s");
    // Without a handshake nothing can pass: the tunnel goes, and with it the interface.
    (*tunnel)->release();
    return base::err(kHandshakeFailed);
  }
  log("[vpn] Handshake OK!");
  // Routes come only after the handshake, so nothing is steered into a tunnel that cannot carry
  // it.
  auto added = add_routes(config.allowed_ips);
  if (!added.ok()) {
    // Routes nobody knows of must not stay: the interface goes, and its routes with it.
    (*tunnel)->release();
    return std::move(added).take_error();
  }
  log_route_table();

  std::lock_guard lock(mutex_);
  // Destroys any earlier slot, which here can only hold a tunnel that was no longer running,
  // before the new one takes its place.
  slot_.reset();
  slot_ = std::move(*tunnel);
  log("[vpn] ===== VPN STARTED OK =====");
  return std::optional<std::vector<std::string>>(std::move(*added));
}

void TunnelService::stop() {
  log("[vpn] Stopping VPN...");
  std::lock_guard lock(mutex_);
  // Moving out empties the slot even when there is no tunnel. A second stop therefore finds
  // nothing and only logs.
  if (auto tunnel = std::move(slot_)) tunnel->release();
  log("[vpn] VPN stopped");
}

VpnStatus TunnelService::status() {
  std::lock_guard lock(mutex_);
  // Connected only for a tunnel whose handshake completed.
  if (slot_ && slot_->running->load() && slot_->handshake_done->load()) return VpnStatus::connected();
  return VpnStatus::disconnected();
}

base::Result<TunnelRuntimeStatus> TunnelService::runtime_status() {
  std::lock_guard lock(mutex_);
  // An empty slot and a tunnel whose thread has ended give the same error.
  if (!slot_ || !slot_->running->load()) return base::err(kTunnelNotRunning);
  TunnelRuntimeStatus s;
  s.interface = slot_->interface_name;
  s.endpoint = slot_->endpoint;
  // All three figures come from the same stats() call.
  const auto figures = slot_->stats();
  s.handshake_age_sec = figures.handshake_age_sec;
  s.rx_bytes = figures.rx_bytes;
  s.tx_bytes = figures.tx_bytes;
  return s;
}

// Asks only whether the device can be found, not whether it can be opened or created. A start that
// fails in create still leaves this true.
bool TunnelService::is_available() {
  if (settings_.tun.find().ok()) return true;
  log(fmt::format("[vpn] wintun.dll not found near: {}", tun_folder()));
  return false;
}

}  // namespace korvane::plugins::vpn::linux_tunnel
