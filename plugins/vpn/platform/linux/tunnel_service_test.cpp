/*
 * Tests TunnelService without touching the kernel. A shell script in a temporary folder is run as
 * `ip`: it records each call and batch line and answers according to marker files. The TUN device
 * is one end of a device pair in the test process, and a test peer with its own endpoint answers
 * handshakes. A Rig owns the folder, keys, peer, sinks and recorded pauses, and its settings()
 * wires them into ServiceSettings, recording sleep instead of sleeping. Each test starts a
 * service, then checks the recorded calls, the log, the returned routes, the status and whether
 * the device end closed.
 */
#include "plugins/vpn/platform/linux/tunnel_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/test_support.h"
#include "plugins/vpn/platform/linux/test_peer.h"

namespace korvane::plugins::vpn::linux_tunnel {
namespace {

using namespace std::chrono_literals;
using testing::DevicePair;
using testing::Lines;
using testing::Peer;

// A recording `ip`: every run appends its arguments to `calls`, and a batch each of its lines,
// indented; `fail_address` holds how many address attempts fail; each line of `fail_exact` is
// a whole argument list or batch line that fails (with RTNETLINK text unless `silent` exists;
// a failed batch line is then named as `ip -force` names it); `link show` prints an adapter line.
// A route a batch adds goes to `kernel`, which `route show dev KorvaneVPN` prints (failing when
// `fail_show` exists); after the line number in `stall_after` the batch hangs.
constexpr const char* kFakeIp = R"SH(#!/bin/sh
d="$(dirname "$0")"
printf '%s\n' "$*" >> "$d/calls"
if [ "$*" = "-4 -force -batch -" ]; then
  n=0
  rc=0
  while IFS= read -r line; do
    n=$((n+1))
    printf '  %s\n' "$line" >> "$d/calls"
    if [ -f "$d/fail_exact" ] && grep -qxF -- "$line" "$d/fail_exact"; then
      [ -f "$d/silent" ] || echo "RTNETLINK answers: File exists" >&2
      echo "Command failed -:$n" >&2
      rc=1
    else
      case "$line" in
        "route add "*) set -- $line; echo "${3%/32} scope link metric 1" >> "$d/kernel" ;;
      esac
    fi
    if [ -f "$d/stall_after" ] && [ "$n" -ge "$(cat "$d/stall_after")" ]; then sleep 60; fi
  done
  exit $rc
fi
if [ "$*" = "-4 route show dev KorvaneVPN" ]; then
  if [ -f "$d/fail_show" ]; then echo "Cannot find device \"KorvaneVPN\"" >&2; exit 1; fi
  echo "10.8.0.0/24 proto kernel scope link src 10.8.0.2"
  [ -f "$d/kernel" ] && cat "$d/kernel"
  exit 0
fi
if [ -f "$d/fail_address" ] && [ "$1 $2 $3" = "-4 address replace" ]; then
  n=$(cat "$d/fail_address")
  if [ "$n" -gt 0 ]; then
    echo $((n-1)) > "$d/fail_address"
    echo "RTNETLINK answers: Operation not permitted" >&2
    exit 2
  fi
fi
if [ -f "$d/fail_exact" ] && grep -qxF -- "$*" "$d/fail_exact"; then
  [ -f "$d/silent" ] || echo "RTNETLINK answers: File exists" >&2
  exit 1
fi
if [ "$*" = "link show dev KorvaneVPN" ]; then
  printf '9: eth0: <UP> mtu 1500\n5: KorvaneVPN: <POINTOPOINT,NOARP>  mtu 1420  qdisc noop\r\n    link/none\n'
fi
exit 0
)SH";

// Everything one service under test uses. Each test makes its own Rig, so marker files and
// recorded calls never mix between tests.
struct Rig {
  base::testing::TempTree tree;
  wg::SecretKey client = wg::testing::key_from_byte(0x41);
  wg::SecretKey server = wg::testing::key_from_byte(0x42);
  // Made in the constructor because its key depends on the constructor's argument.
  std::unique_ptr<Peer> peer;
  Lines log;
  Lines print;
  // Every pause the service asked for, in order; nothing actually sleeps.
  std::vector<std::chrono::milliseconds> pauses;
  // open moves tunnel_end into the service; the rig keeps the pair so a test can check when that
  // end closes.
  std::shared_ptr<DevicePair> device = std::make_shared<DevicePair>();
  // Counts open calls; a second start while a tunnel runs must not open again.
  int opened = 0;
  // When not empty, create fails with this text.
  std::string create_error;
  // When false, find fails and start stops before open.
  bool tun_present = true;

  // Installs the fake as bin/ip, executable. With `false` the peer holds a key other than the one
  // the config names as the server's, so no handshake can complete.
  explicit Rig(bool peer_has_the_right_key = true) {
    auto script = tree.write("bin/ip", kFakeIp);
    ::chmod(script.c_str(), 0755);
    peer = std::make_unique<Peer>(peer_has_the_right_key ? server : wg::testing::key_from_byte(0x43),
                                  wg::testing::public_of(client));
  }

  ServiceSettings settings() {
    ServiceSettings s;
    // find hands back kTunPath unless tun_present is cleared.
    s.tun.find = [this]() -> base::Result<std::string> {
      if (!tun_present) return base::err("No such file or directory");
      return std::string(kTunPath);
    };
    // Moves the pair's tunnel end to the service and counts the call.
    s.tun.open = [this](const std::string&) -> base::Result<Fd> {
      ++opened;
      return std::move(device->tunnel_end);
    };
    // Checks the adapter name, and fails only when create_error is set.
    s.tun.create = [this](int, std::string_view name) -> base::Status {
      EXPECT_EQ(name, "KorvaneVPN");
      if (!create_error.empty()) return base::err(create_error);
      return {};
    };
    // Only the fake's folder is searched, so the real `ip` is never run.
    s.ip_search_path = (tree.root() / "bin").string();
    s.handshake_limit = 3s;
    // Records each pause, which lets the retry test count pauses without waiting.
    s.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    s.log = log.sink();
    s.print = print.sink();
    return s;
  }

  // With the route batch's limit: `floor` and `per_line` for each of its lines.
  ServiceSettings settings(std::chrono::milliseconds floor, std::chrono::microseconds per_line) {
    auto s = settings();
    s.ip_time_limit = floor;
    s.ip_time_per_batch_line = per_line;
    return s;
  }

  // The default holds one network and one bare address, which add_routes turns into a /32 route.
  TunnelConfig config(std::string allowed = "10.0.0.0/24, 10.1.2.3") const {
    TunnelConfig c;
    c.endpoint = peer->endpoint();
    c.server_pubkey = testing::public_text(server);
    c.allowed_ips = std::move(allowed);
    c.address = "10.8.0.2/24";
    c.mtu = 1420;
    return c;
  }
  std::string private_key() const { return testing::key_text(client); }

  // Marker files go beside the fake, where it looks for them.
  void file(const char* name, const std::string& content) { tree.write("bin/" + std::string(name), content); }
  // One entry per recorded line; if ip never ran there is no file and the list is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(tree.root() / "bin/calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// Follows a whole successful start through to stop: the exact `ip` calls in order, every log line,
// the status, a second start, and two stops.
TEST(TunnelService, StartSetsUpTheInterfaceThenStopTakesItDown) {
  Rig rig;
  TunnelService service(rig.settings());
  auto r = service.start(rig.config(), rig.private_key());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (std::vector<std::string>{"10.0.0.0/24", "10.1.2.3"}));
  // The service's order: address, MTU and its read-back, link up, one batch with a delete before
  // each add, then the table log.
  EXPECT_EQ(rig.calls(), (std::vector<std::string>{
                             "-4 address replace 10.8.0.2/24 dev KorvaneVPN",
                             "link set dev KorvaneVPN mtu 1420",
                             "link show dev KorvaneVPN",
                             "link set dev KorvaneVPN up",
                             "-4 -force -batch -",
                             "  route del 10.0.0.0/24 dev KorvaneVPN metric 1",
                             "  route add 10.0.0.0/24 dev KorvaneVPN metric 1",
                             "  route del 10.1.2.3/32 dev KorvaneVPN metric 1",
                             "  route add 10.1.2.3/32 dev KorvaneVPN metric 1",
                             "-4 route show",
                         }));
  auto lines = rig.log.all();
  // The "MTU по факту" line is the fake's second line, because the first names eth0; its trailing
  // \r is dropped. The table log is empty because the fake prints nothing for `-4 route show`.
  std::vector<std::string> expected = {
      "[vpn] wintun.dll: /dev/net/tun",
      "[vpn] Adapter created",
      "[vpn] Session started",
      "[vpn] Setting IP: 10.8.0.2 mask 255.255.255.0 on KorvaneVPN",
      "[vpn] IP set OK (attempt 1)",
      "[vpn] MTU 1420 выставлен на KorvaneVPN",
      "[vpn] MTU по факту: 5: KorvaneVPN: <POINTOPOINT,NOARP>  mtu 1420  qdisc noop",
      "[vpn] Endpoint resolved: " + rig.peer->endpoint(),
      "[vpn] Tunnel thread started, waiting for handshake...",
      "[vpn] Handshake OK!",
      "[vpn] Link up: KorvaneVPN",
      "[vpn] Route added: 10.0.0.0/24 via KorvaneVPN metric=1",
      "[vpn] Route added: 10.1.2.3/32 via KorvaneVPN metric=1",
      "[vpn] Final route table for 10.0.0.*:\n",
      "[vpn] ===== VPN STARTED OK =====",
  };
  EXPECT_EQ(lines, expected);
  // The private key text never appears in any log line.
  for (const auto& l : lines) EXPECT_EQ(l.find(rig.private_key()), std::string::npos);

  EXPECT_EQ(service.status(), VpnStatus::connected());
  auto rt = service.runtime_status();
  ASSERT_TRUE(rt.ok());
  // A connected tunnel must report a handshake age of zero or more.
  EXPECT_GE(rt->handshake_age_sec, 0) << "the runtime status contradicts the status";
  EXPECT_EQ(rt->interface, "KorvaneVPN");
  EXPECT_EQ(rt->endpoint, rig.peer->endpoint());
  EXPECT_FALSE(rt->raw);

  // A second start while it runs changes nothing.
  auto again = service.start(rig.config(), rig.private_key());
  ASSERT_TRUE(again.ok());
  // An ok result without a list means "already running".
  EXPECT_FALSE(*again);
  EXPECT_TRUE(rig.log.has("[vpn] Already running, skipping"));
  // The running tunnel's device was the only one opened.
  EXPECT_EQ(rig.opened, 1);

  service.stop();
  EXPECT_EQ(rig.log.all().back(), "[vpn] VPN stopped");
  // stop releases the tunnel, and its device end closes shortly after.
  EXPECT_TRUE(rig.device->closed_within(500ms));
  EXPECT_EQ(service.status(), VpnStatus::disconnected());
  EXPECT_EQ(service.runtime_status().error(), "Tunnel is not running");
  service.stop();  // twice is harmless
}

TEST(TunnelService, AddressAttemptsRetryFiveTimesWithPauses) {
  Rig ok_on_fifth;
  // The fake fails the first four address runs, counting the file down, so the fifth succeeds
  // after four pauses of 500 ms.
  ok_on_fifth.file("fail_address", "4\n");
  TunnelService service(ok_on_fifth.settings());
  ASSERT_TRUE(service.start(ok_on_fifth.config(), ok_on_fifth.private_key()).ok());
  for (int n = 1; n <= 4; ++n) {
    EXPECT_TRUE(ok_on_fifth.log.has(fmt::format("[vpn] netsh attempt {}: RTNETLINK answers: Operation not permitted", n)));
  }
  EXPECT_TRUE(ok_on_fifth.log.has("[vpn] IP set OK (attempt 5)"));
  EXPECT_EQ(ok_on_fifth.pauses, std::vector<std::chrono::milliseconds>(4, 500ms));
  service.stop();

  Rig never;
  // All five attempts fail; there are four pauses because none follows the last. The only calls
  // are the five address runs.
  never.file("fail_address", "5\n");
  TunnelService failing(never.settings());
  auto r = failing.start(never.config(), never.private_key());
  EXPECT_EQ(r.error(), "Failed to set IP after 5 attempts: RTNETLINK answers: Operation not permitted");
  EXPECT_EQ(never.pauses.size(), 4u);
  EXPECT_EQ(never.calls().size(), 5u);  // no MTU, no routes
  // The device end closes because start returned before the tunnel reached the slot.
  EXPECT_TRUE(never.device->closed_within(200ms));
  EXPECT_EQ(failing.status(), VpnStatus::disconnected());
}

TEST(TunnelService, MissingIpFailsAfterFiveAttempts) {
  Rig rig;
  auto settings = rig.settings();
  // A search path without `ip` means no attempt can start, which exercises the not-started error
  // after five attempts.
  settings.ip_search_path = (rig.tree.root() / "empty").string();
  TunnelService service(std::move(settings));
  auto r = service.start(rig.config(), rig.private_key());
  EXPECT_EQ(r.error(), "netsh failed: No such file or directory");
  EXPECT_TRUE(rig.log.has("[vpn] netsh error attempt 5: No such file or directory"));
  EXPECT_TRUE(rig.device->closed_within(200ms));
}

TEST(TunnelService, HubValuesAreParsedBeforeTheyReachIp) {
  Rig rig;
  TunnelService service(rig.settings());
  auto config = rig.config();
  // A space and extra words make the address fail to parse, so no `ip` runs at all.
  config.address = "10.8.0.2 dev lo/24";
  EXPECT_EQ(service.start(config, rig.private_key()).error(), "Invalid tunnel address: 10.8.0.2 dev lo/24");
  EXPECT_TRUE(rig.calls().empty());
  EXPECT_TRUE(rig.device->closed_within(200ms));

  Rig routes;
  TunnelService with_routes(routes.settings());
  // Blank and empty items, a /33 prefix and "-n" are all left out, and the two valid items remain
  // in their order.
  auto r = with_routes.start(routes.config(" ,10.0.0.0/33, 10.2.0.0/16,, -n,10.3.0.0/16"), routes.private_key());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(**r, (std::vector<std::string>{"10.2.0.0/16", "10.3.0.0/16"}));
  EXPECT_TRUE(routes.log.has("[vpn] Invalid allowed IP left out: 10.0.0.0/33"));
  EXPECT_TRUE(routes.log.has("[vpn] Invalid allowed IP left out: -n"));
  // No rejected text reached any argument or batch line.
  for (const auto& call : routes.calls()) {
    EXPECT_EQ(call.find("/33"), std::string::npos) << call;
    EXPECT_EQ(call.find("-n"), std::string::npos) << call;
  }
  with_routes.stop();
}

TEST(TunnelService, AFailedRouteIsLeftOutAndTheStartGoesOn) {
  Rig rig;
  // A failed delete is no failure (there was nothing to delete); a failed add is, for its route.
  rig.file("fail_exact",
           "route del 10.1.2.3/32 dev KorvaneVPN metric 1\n"
           "route add 10.0.0.0/24 dev KorvaneVPN metric 1\n");
  TunnelService service(rig.settings());
  auto r = service.start(rig.config("10.0.0.0/24, 10.1.2.3, 10.4.0.0/16"), rig.private_key());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(**r, (std::vector<std::string>{"10.1.2.3", "10.4.0.0/16"}));
  EXPECT_TRUE(rig.log.has("[vpn] netsh route failed for 10.0.0.0/24: RTNETLINK answers: File exists"));
  EXPECT_TRUE(rig.log.has("[vpn] Route added: 10.1.2.3/32 via KorvaneVPN metric=1"));
  EXPECT_TRUE(rig.log.has("[vpn] Route added: 10.4.0.0/16 via KorvaneVPN metric=1"));
  EXPECT_FALSE(rig.log.has("[vpn] Route added: 10.0.0.0/24 via KorvaneVPN metric=1"));
  service.stop();

  Rig silent;
  // With `silent` the fake writes only its "Command failed" line, so the reason logged is the
  // exit-code text.
  silent.file("fail_exact", "route add 10.1.2.3/32 dev KorvaneVPN metric 1\n");
  silent.file("silent", "");
  TunnelService quiet(silent.settings());
  auto q = quiet.start(silent.config(), silent.private_key());
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(**q, (std::vector<std::string>{"10.0.0.0/24"}));
  EXPECT_TRUE(silent.log.has("[vpn] netsh route failed for 10.1.2.3/32: код возврата Some(1), вывода нет"));
  quiet.stop();

  Rig empty;
  TunnelService no_routes(empty.settings());
  // An empty list skips the batch entirely, and start still answers with a present, empty list.
  auto e = no_routes.start(empty.config(""), empty.private_key());
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(*e);  // an empty list, not an absent one
  EXPECT_TRUE((*e)->empty());
  for (const auto& call : empty.calls()) EXPECT_EQ(call.find("batch"), std::string::npos) << call;
  no_routes.stop();
}

TEST(TunnelService, ManyRoutesGoThroughOneIpRunInTheirOrder) {
  Rig rig;
  std::string allowed;
  std::vector<std::string> items;
  // Few enough for the shell fake; the thousands are for the benchmark and the namespace test.
  for (int i = 0; i < 40; ++i) {
    items.push_back(fmt::format("10.{}.{}.0/24", 100 + i / 25, i % 25));
    allowed += (allowed.empty() ? "" : ", ") + items.back();
  }
  rig.file("fail_exact", "route add 10.100.7.0/24 dev KorvaneVPN metric 1\n");
  TunnelService service(rig.settings());
  auto r = service.start(rig.config(allowed), rig.private_key());
  ASSERT_TRUE(r.ok()) << r.error();
  auto expected = items;
  // Route 7 is the only one left out, and the rest keep their order.
  expected.erase(expected.begin() + 7);
  EXPECT_EQ(**r, expected);
  auto calls = rig.calls();
  // All 40 routes went through one ip run.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "-4 -force -batch -"), 1);
  std::vector<std::string> route_lines;
  for (const auto& line : rig.log.all()) {
    if (line.find("Route added") != std::string::npos || line.find("route failed") != std::string::npos)
      route_lines.push_back(line);
  }
  // One outcome line per item, in input order; route 7's line is the failure.
  ASSERT_EQ(route_lines.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(route_lines[i], i == 7 ? "[vpn] netsh route failed for 10.100.7.0/24: RTNETLINK answers: File exists"
                                     : fmt::format("[vpn] Route added: {} via KorvaneVPN metric=1", items[i]));
  }
  service.stop();
}

TEST(TunnelService, TheRouteBatchLimitGrowsWithItsLines) {
  struct Case {
    std::chrono::milliseconds floor;
    std::chrono::microseconds per_line;
    std::size_t lines;
    std::chrono::milliseconds limit;
  };
  for (const auto& c : std::vector<Case>{
           {15s, 1ms, 0, 15s},
           {15s, 1ms, 2, 16s},             // whole seconds, rounded up
           {15s, 1ms, 8000, 23s},          // 4,000 routes
           {15s, 1ms, 168000, 183s},       // about the most a hub reply of 1 MiB holds
           {15s, 0ms, 168000, 15s},
           {200ms, 50ms, 12, 1s},
       }) {
    // Each case is floor + per_line × lines rounded up to whole seconds; e.g. 15 s + 1 ms × 8000 =
    // 23 s.
    EXPECT_EQ(batch_time_limit(c.floor, c.per_line, c.lines), c.limit) << c.lines;
  }
}

// Keeps the per-route outcome lines and the stop summary, in log order.
std::vector<std::string> route_lines_of(const Lines& log) {
  std::vector<std::string> out;
  for (const auto& line : log.all()) {
    if (line.find("Route added") != std::string::npos || line.find("route failed") != std::string::npos ||
        line.find("routes are in place") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

TEST(TunnelService, ARouteBatchStoppedPartWayReportsTheRoutesTheKernelHolds) {
  // Lines 1 to 4 go through (the first add is refused), then `ip` hangs until its limit: one
  // second and a quarter second for each of its eight lines.
  Rig rig;
  rig.file("fail_exact", "route add 10.0.0.0/24 dev KorvaneVPN metric 1\n");
  rig.file("stall_after", "4\n");
  TunnelService service(rig.settings(1s, 250ms));
  auto r = service.start(rig.config("10.0.0.0/24, 10.1.2.3, 10.4.0.0/16, 10.5.0.0/16"), rig.private_key());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  // Route 0 keeps ip's own refusal text. Routes 2 and 3 get the stop reason, because ip never
  // reported on their lines.
  EXPECT_EQ(**r, (std::vector<std::string>{"10.1.2.3"}));
  EXPECT_EQ(route_lines_of(rig.log), (std::vector<std::string>{
                                         "[vpn] netsh route failed for 10.0.0.0/24: RTNETLINK answers: File exists",
                                         "[vpn] Route added: 10.1.2.3/32 via KorvaneVPN metric=1",
                                         "[vpn] netsh route failed for 10.4.0.0/16: did not finish within 3 s and was killed",
                                         "[vpn] netsh route failed for 10.5.0.0/16: did not finish within 3 s and was killed",
                                         "[vpn] ip did not finish within 3 s and was killed: 1 of 4 routes are in place",
                                     }));
  auto calls = rig.calls();
  // The stopped batch led to a read-back of the interface's routes.
  auto show = std::find(calls.begin(), calls.end(), "-4 route show dev KorvaneVPN");
  EXPECT_NE(show, calls.end());
  // The last add never reached the fake.
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "  route add 10.5.0.0/16 dev KorvaneVPN metric 1"), calls.end());
  // A killed batch does not fail the start; the tunnel runs with the routes that are in place.
  EXPECT_EQ(service.status(), VpnStatus::connected());
  service.stop();
}

TEST(TunnelService, RoutesThatCannotBeReadBackFailTheStartAndGoWithTheInterface) {
  Rig rig;
  rig.file("stall_after", "2\n");
  rig.file("fail_show", "");
  // 1 s floor and no per-line allowance, so the limit is 1 s.
  TunnelService service(rig.settings(1s, 0ms));
  auto r = service.start(rig.config(), rig.private_key());
  EXPECT_EQ(r.error(), "Failed to read back the routes after ip did not finish within 1 s and was killed: "
                       "Cannot find device \"KorvaneVPN\"");
  EXPECT_TRUE(rig.log.has("[vpn] ERROR: routes could not be read back after ip did not finish within 1 s and was "
                          "killed: Cannot find device \"KorvaneVPN\""));
  EXPECT_FALSE(rig.log.has("[vpn] ===== VPN STARTED OK ====="));
  // The failed read-back releases the tunnel, which closes the device end.
  EXPECT_TRUE(rig.device->closed_within(500ms));
  EXPECT_EQ(service.status(), VpnStatus::disconnected());
}

TEST(TunnelService, MtuProblemsAreWarningsOnly) {
  Rig rig;
  // The MTU command fails silently; only a warning is logged, and the read-back line still
  // appears.
  rig.file("fail_exact", "link set dev KorvaneVPN mtu 1420\n");
  rig.file("silent", "");
  TunnelService service(rig.settings());
  ASSERT_TRUE(service.start(rig.config(), rig.private_key()).ok());
  EXPECT_TRUE(rig.log.has("[vpn] ВНИМАНИЕ: не удалось выставить MTU 1420: код возврата Some(1), вывода нет"));
  EXPECT_TRUE(rig.log.has("[vpn] MTU по факту: 5: KorvaneVPN: <POINTOPOINT,NOARP>  mtu 1420  qdisc noop"));
  service.stop();
}

TEST(TunnelService, NoHandshakeFailsTheStartAndLeavesNothingBehind) {
  // The peer's key is not the one the config names, so the handshake cannot complete within 400
  // ms.
  Rig rig(/*peer_has_the_right_key=*/false);
  auto settings = rig.settings();
  settings.handshake_limit = 400ms;
  TunnelService service(std::move(settings));
  auto r = service.start(rig.config(), rig.private_key());
  EXPECT_EQ(r.error(), "Handshake not completed in 10s");
  EXPECT_TRUE(rig.log.has("[vpn] WARNING: Handshake not completed in 10s"));
  EXPECT_FALSE(rig.log.has("[vpn] ===== VPN STARTED OK ====="));
  // Nothing after the handshake ran: no batch and no route add.
  for (const auto& call : rig.calls()) EXPECT_EQ(call.find("route add"), std::string::npos) << call;
  for (const auto& call : rig.calls()) EXPECT_EQ(call.find("batch"), std::string::npos) << call;
  EXPECT_TRUE(rig.device->closed_within(500ms));
  EXPECT_EQ(service.status(), VpnStatus::disconnected());
  EXPECT_EQ(service.runtime_status().error(), "Tunnel is not running");
}

TEST(TunnelService, DeviceAndEndpointFailures) {
  {
    Rig rig;
    // find fails, so nothing is opened; is_available, which uses find too, also answers false.
    rig.tun_present = false;
    TunnelService service(rig.settings());
    EXPECT_EQ(service.start(rig.config(), rig.private_key()).error(), "wintun.dll not found");
    EXPECT_TRUE(rig.log.has("[vpn] wintun.dll not found near: /dev/net"));
    EXPECT_FALSE(service.is_available());
    EXPECT_EQ(rig.opened, 0);
  }
  {
    Rig rig;
    // create fails; is_available still answers true, because it asks only find.
    rig.create_error = "Operation not permitted";
    TunnelService service(rig.settings());
    EXPECT_EQ(service.start(rig.config(), rig.private_key()).error(),
              "Failed to create wintun adapter (run as admin?): Operation not permitted");
    EXPECT_TRUE(rig.log.has("[vpn] ERROR: Failed to create adapter: Operation not permitted"));
    EXPECT_TRUE(rig.log.has("[vpn] This usually means the app is not running as Administrator"));
    EXPECT_TRUE(service.is_available());
  }
  {
    Rig rig;
    TunnelService service(rig.settings());
    auto config = rig.config();
    // An endpoint that cannot be resolved fails the start after the address and MTU are set, and
    // the device end closes.
    config.endpoint = "vpn.invalid";
    EXPECT_EQ(service.start(config, rig.private_key()).error(), "Failed to resolve 'vpn.invalid': invalid socket address");
    EXPECT_TRUE(rig.device->closed_within(200ms));
  }
  {
    Rig rig;
    TunnelService service(rig.settings());
    // A private key cut to 43 characters is rejected with the decoder's padding error.
    EXPECT_EQ(service.start(rig.config(), rig.private_key().substr(0, 43)).error(),
              "Invalid private key base64: Invalid padding");
  }
}

TEST(TunnelService, StopWithoutATunnelLogsBothLines) {
  Rig rig;
  TunnelService service(rig.settings());
  service.stop();
  // Both lines are logged even with an empty slot, and nothing else.
  EXPECT_EQ(rig.log.all(), (std::vector<std::string>{"[vpn] Stopping VPN...", "[vpn] VPN stopped"}));
  EXPECT_EQ(service.status(), VpnStatus::disconnected());
}

}  // namespace
}  // namespace korvane::plugins::vpn::linux_tunnel
