// The tunnel service against the kernel, in a network namespace of the test thread's own: a real
// TUN device, real routes, and `ip` slowed down by a wrapper. The WireGuard server is our engine
// on the namespace's loopback.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/test_support.h"
#include "plugins/vpn/platform/linux/command_text.h"
#include "plugins/vpn/platform/linux/test_peer.h"
#include "plugins/vpn/platform/linux/tunnel_service.h"

namespace korvane::plugins::vpn::linux_tunnel {
namespace {

using namespace std::chrono_literals;

// Runs `ip` from $PATH with a 30 s limit. The tests use it to set up and read the namespace
// outside the service under test.
base::ProcessResult run_ip(const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.time_limit = 30s;
  return base::run_process("ip", args, options);
}

// Moves the test thread into a new network namespace for each test and back afterwards. The handle
// to the original namespace is opened before unshare so that TearDown can return to it.
class tunnel_netns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips, rather than fails, on a host that cannot run these tests: not root, no TUN device
    // node, or no `ip`.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    struct stat st {};
    if (::stat(kTunPath, &st) != 0) GTEST_SKIP() << "no " << kTunPath;
    if (!run_ip({"-V"}).success()) GTEST_SKIP() << "ip is not installed";
    // /proc/thread-self names this thread's namespace. unshare below moves only the calling
    // thread, and setns later returns only this thread.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0) << std::strerror(errno);
    // Only this thread (and what it starts) moves to the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    // Set only after unshare succeeded, so TearDown calls setns only when the thread really left
    // its namespace.
    inside_ = true;
    // A new namespace starts with loopback down, and the peer listens on loopback, so without this
    // no handshake could reach it.
    ASSERT_TRUE(run_ip({"link", "set", "lo", "up"}).success());
  }
  void TearDown() override {
    if (inside_) {
      // Puts the thread back into the namespace opened in SetUp, so later tests and gtest itself
      // run where they began.
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (original_ >= 0) ::close(original_);
  }

  // A folder with an `ip` that hands each line of a batch on to the real one `delay` later.
  std::string slow_ip(const char* delay) {
    // The real binary is looked up only in fixed system folders, never in the wrapper's folder, so
    // the wrapper cannot end up calling itself.
    auto real = base::find_program("ip", "/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_FALSE(real.path.empty());
    // Only the route batch `-4 -force -batch -` is slowed: each line reaches the real ip after a
    // sleep of `delay` seconds, and every other command is exec'd straight through. 40 routes make
    // 80 lines, so at 0.02 s a line the batch takes about 1.6 s.
    auto script = tree_.write("slow/ip", fmt::format(R"SH(#!/bin/sh
if [ "$*" = "-4 -force -batch -" ]; then
  while IFS= read -r line; do printf '%s\n' "$line"; sleep {delay}; done | {real} "$@"
  exit $?
fi
exec {real} "$@"
)SH", fmt::arg("delay", delay), fmt::arg("real", real.path)));
    ::chmod(script.c_str(), 0755);
    // Returned as a search path holding only the wrapper, to be given to
    // ServiceSettings::ip_search_path.
    return (tree_.root() / "slow").string();
  }

  base::testing::TempTree tree_;

 private:
  // Descriptor of the thread's starting namespace. It stays -1 until SetUp opens it, and it is
  // closed only if valid.
  int original_ = -1;
  bool inside_ = false;
};

// The client side of one test: fixed keys, a peer on loopback holding the server key and the
// client's public key, and the lines the service logs.
struct Client {
  wg::SecretKey client = wg::testing::key_from_byte(0x51);
  wg::SecretKey server = wg::testing::key_from_byte(0x52);
  testing::Peer peer{server, wg::testing::public_of(client)};
  testing::Lines log;

  ServiceSettings settings() {
    ServiceSettings s;
    // 5 s for a handshake with a peer on the same host.
    s.handshake_limit = 5s;
    s.log = log.sink();
    return s;
  }
  // The configuration handed to start: `allowed` is the comma-separated route list, while address
  // and MTU are fixed.
  TunnelConfig config(std::string allowed) const {
    TunnelConfig c;
    c.endpoint = peer.endpoint();
    c.server_pubkey = testing::public_text(server);
    c.allowed_ips = std::move(allowed);
    c.address = "10.8.0.2/24";
    c.mtu = 1420;
    return c;
  }
  std::string private_key() const { return testing::key_text(client); }
};

// The items of our routes in the kernel's table, in the form they were asked for.
std::vector<std::string> kernel_routes() {
  // Reads back only routes on the service's interface, and metric_one_routes keeps those of metric
  // 1, the metric add_routes sets.
  auto table = run_ip({"-4", "route", "show", "dev", kAdapterName});
  EXPECT_TRUE(table.success()) << table.err;
  std::vector<std::string> out;
  for (const auto& net : metric_one_routes(table.out)) {
    out.push_back(fmt::format("{}/{}", ipv4_text(net.address), net.prefix));
  }
  // Sorted so that comparisons do not depend on the order in which the kernel lists routes.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> networks(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(fmt::format("10.{}.{}.0/24", 50 + i / 200, i % 200));
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // Joins with ", " as in an allowed-IPs list; the first item gets no separator.
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// 40 routes through an `ip` of 20 ms a line or more: over 1.6 s.
const std::vector<std::string> kNetworks = networks(40);

// What one start through the slowed ip produced: the items start reported, what the kernel holds
// afterwards, and the log lines.
struct RouteRun {
  std::vector<std::string> reported;   // as answered
  std::vector<std::string> in_kernel;  // sorted
  std::vector<std::string> log;
};

// Starts a real service whose `ip` comes from `search_path`, with a 1 s floor and `per_line` more
// per batch line. Everything is collected before stop, because stopping removes the interface and
// its routes.
RouteRun start_through_slow_ip(const std::string& search_path, std::chrono::microseconds per_line) {
  Client c;
  auto settings = c.settings();
  settings.ip_search_path = search_path;
  settings.ip_time_limit = 1s;
  settings.ip_time_per_batch_line = per_line;
  TunnelService service(std::move(settings));
  auto r = service.start(c.config(joined(kNetworks)), c.private_key());
  RouteRun run;
  EXPECT_TRUE(r.ok()) << r.error();
  // `*r` is empty only when a tunnel was already running; otherwise it holds the reported items in
  // request order.
  if (r.ok() && *r) run.reported = **r;
  // Read before stop(), while the interface and its routes still exist.
  run.in_kernel = kernel_routes();
  run.log = c.log.all();
  service.stop();
  return run;
}

TEST_F(tunnel_netns, a_route_run_killed_part_way_reports_what_the_kernel_holds) {
  // With no per-line allowance the limit is the 1 s floor. The 80 lines need about 1.6 s, so ip is
  // killed part-way with only some routes added.
  auto run = start_through_slow_ip(slow_ip("0.02"), 0ms);
  std::sort(run.reported.begin(), run.reported.end());
  // Both sides sorted: the reported items must be exactly what the kernel holds.
  EXPECT_EQ(run.reported, run.in_kernel);
  EXPECT_FALSE(run.in_kernel.empty());
  EXPECT_LT(run.in_kernel.size(), kNetworks.size());
  std::printf("%zu of %zu routes were in place when ip was stopped\n", run.in_kernel.size(), kNetworks.size());
  const auto summary =
      fmt::format("[vpn] ip did not finish within 1 s and was killed: {} of 40 routes are in place", run.in_kernel.size());
  EXPECT_NE(std::find(run.log.begin(), run.log.end(), summary), run.log.end());
}

TEST_F(tunnel_netns, the_route_runs_limit_grows_with_its_lines) {
  // 1 s and 250 ms for each of the 80 lines: 21 s.
  auto run = start_through_slow_ip(slow_ip("0.02"), 250ms);
  // With time to finish, the reported items keep the order of the request; only the kernel's list
  // needs sorting.
  EXPECT_EQ(run.reported, kNetworks);
  auto sorted = kNetworks;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(run.in_kernel, sorted);
}

TEST_F(tunnel_netns, an_existing_interface_of_the_adapters_name_fails_the_start_and_is_left_as_it_was) {
  // A persistent TUN made beforehand, with an address of its own and the link down.
  ASSERT_TRUE(run_ip({"tuntap", "add", "dev", kAdapterName, "mode", "tun"}).success());
  // An address of its own makes any change by the start visible in the comparison below.
  ASSERT_TRUE(run_ip({"-4", "address", "add", "192.0.2.7/24", "dev", kAdapterName}).success());
  const auto before = run_ip({"-4", "address", "show", "dev", kAdapterName}).out;
  Client c;
  auto settings = c.settings();
  settings.handshake_limit = 1s;
  TunnelService service(std::move(settings));
  auto r = service.start(c.config("10.0.0.0/24"), c.private_key());
  ASSERT_FALSE(r.ok()) << "the start took the existing interface over";
  // create refuses the existing name, so start fails before any `ip` run of the service.
  EXPECT_EQ(r.error(), "Failed to create wintun adapter (run as admin?): an interface named KorvaneVPN already exists");
  EXPECT_TRUE(c.log.has("[vpn] ERROR: Failed to create adapter: an interface named KorvaneVPN already exists"));
  EXPECT_EQ(service.status(), VpnStatus::disconnected());
  // The address is unchanged, so set_address never ran on the existing interface.
  EXPECT_EQ(run_ip({"-4", "address", "show", "dev", kAdapterName}).out, before);
  EXPECT_TRUE(kernel_routes().empty());
  const auto link = run_ip({"link", "show", "dev", kAdapterName}).out;
  // The link is still down with the default 1500 MTU, so neither link up nor set_mtu touched it.
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  // The persistent TUN outlives the service, so the test removes it itself.
  EXPECT_TRUE(run_ip({"tuntap", "del", "dev", kAdapterName, "mode", "tun"}).success());
}

}  // namespace
}  // namespace korvane::plugins::vpn::linux_tunnel
