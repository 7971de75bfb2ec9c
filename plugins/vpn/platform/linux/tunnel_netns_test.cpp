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

base::ProcessResult run_ip(const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.time_limit = 30s;
  return base::run_process("ip", args, options);
}

class tunnel_netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    struct stat st {};
    if (::stat(kTunPath, &st) != 0) GTEST_SKIP() << "no " << kTunPath;
    if (!run_ip({"-V"}).success()) GTEST_SKIP() << "ip is not installed";
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0) << std::strerror(errno);
    // Only this thread (and what it starts) moves to the new namespace.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    inside_ = true;
    ASSERT_TRUE(run_ip({"link", "set", "lo", "up"}).success());
  }
  void TearDown() override {
    if (inside_) {
      EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (original_ >= 0) ::close(original_);
  }

  // A folder with an `ip` that hands each line of a batch on to the real one `delay` later.
  std::string slow_ip(const char* delay) {
    auto real = base::find_program("ip", "/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_FALSE(real.path.empty());
    auto script = tree_.write("slow/ip", fmt::format(R"SH(#!/bin/sh
if [ "$*" = "-4 -force -batch -" ]; then
  while IFS= read -r line; do printf '%s\n' "$line"; sleep {delay}; done | {real} "$@"
  exit $?
fi
exec {real} "$@"
)SH", fmt::arg("delay", delay), fmt::arg("real", real.path)));
    ::chmod(script.c_str(), 0755);
    return (tree_.root() / "slow").string();
  }

  base::testing::TempTree tree_;

 private:
  int original_ = -1;
  bool inside_ = false;
};

struct Client {
  wg::SecretKey client = wg::testing::key_from_byte(0x51);
  wg::SecretKey server = wg::testing::key_from_byte(0x52);
  testing::Peer peer{server, wg::testing::public_of(client)};
  testing::Lines log;

  ServiceSettings settings() {
    ServiceSettings s;
    s.handshake_limit = 5s;
    s.log = log.sink();
    return s;
  }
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
  auto table = run_ip({"-4", "route", "show", "dev", kAdapterName});
  EXPECT_TRUE(table.success()) << table.err;
  std::vector<std::string> out;
  for (const auto& net : metric_one_routes(table.out)) {
    out.push_back(fmt::format("{}/{}", ipv4_text(net.address), net.prefix));
  }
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
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

TEST_F(tunnel_netns, a_route_run_killed_part_way_reports_what_the_kernel_holds) {
  // 40 routes at 20 ms a line or more take over 1.6 s, over the limit of 1 s.
  Client c;
  auto settings = c.settings();
  settings.ip_search_path = slow_ip("0.02");
  settings.ip_time_limit = 1s;
  settings.ip_time_per_batch_line = 0ms;
  TunnelService service(std::move(settings));
  const auto all = networks(40);
  auto r = service.start(c.config(joined(all)), c.private_key());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  auto reported = **r;
  std::sort(reported.begin(), reported.end());
  const auto in_kernel = kernel_routes();
  EXPECT_EQ(reported, in_kernel);
  EXPECT_FALSE(in_kernel.empty());
  EXPECT_LT(in_kernel.size(), all.size());
  std::printf("%zu of %zu routes were in place when ip was stopped\n", in_kernel.size(), all.size());
  EXPECT_TRUE(c.log.has(fmt::format("[vpn] ip did not finish within 1 s and was killed: {} of 40 routes are in place",
                                    in_kernel.size())));
  service.stop();
}

TEST_F(tunnel_netns, the_route_runs_limit_grows_with_its_lines) {
  // The same slow `ip`: a limit of 1 s and 250 ms a line is 21 s.
  Client c;
  auto settings = c.settings();
  settings.ip_search_path = slow_ip("0.02");
  settings.ip_time_limit = 1s;
  settings.ip_time_per_batch_line = 250ms;
  TunnelService service(std::move(settings));
  const auto all = networks(40);
  auto r = service.start(c.config(joined(all)), c.private_key());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, all);
  auto sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(kernel_routes(), sorted);
  service.stop();
}

TEST_F(tunnel_netns, an_existing_interface_of_the_adapters_name_fails_the_start_and_is_left_as_it_was) {
  // A persistent TUN made beforehand, with an address of its own and the link down.
  ASSERT_TRUE(run_ip({"tuntap", "add", "dev", kAdapterName, "mode", "tun"}).success());
  ASSERT_TRUE(run_ip({"-4", "address", "add", "192.0.2.7/24", "dev", kAdapterName}).success());
  const auto before = run_ip({"-4", "address", "show", "dev", kAdapterName}).out;
  Client c;
  auto settings = c.settings();
  settings.handshake_limit = 1s;
  TunnelService service(std::move(settings));
  auto r = service.start(c.config("10.0.0.0/24"), c.private_key());
  ASSERT_FALSE(r.ok()) << "the start took the existing interface over";
  EXPECT_EQ(r.error(), "Failed to create wintun adapter (run as admin?): an interface named KorvaneVPN already exists");
  EXPECT_TRUE(c.log.has("[vpn] ERROR: Failed to create adapter: an interface named KorvaneVPN already exists"));
  EXPECT_EQ(service.status(), VpnStatus::disconnected());
  EXPECT_EQ(run_ip({"-4", "address", "show", "dev", kAdapterName}).out, before);
  EXPECT_TRUE(kernel_routes().empty());
  const auto link = run_ip({"link", "show", "dev", kAdapterName}).out;
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  EXPECT_TRUE(run_ip({"tuntap", "del", "dev", kAdapterName, "mode", "tun"}).success());
}

}  // namespace
}  // namespace korvane::plugins::vpn::linux_tunnel
