/*
 * Runs the real helper executable through HelperPlatform. Idle queries answer without a tunnel,
 * start stops at the missing key before asking the helper to start, an oversized request fails at
 * send yet leaves the helper usable, and a missing helper path gives the spawn error.
 */
#include "plugins/vpn/platform/linux/helper_platform.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/run_here.h"
#include "plugins/vpn/platform/linux/helper_protocol.h"
#include "plugins/vpn/platform/linux/test_peer.h"

namespace korvane::plugins::vpn::linux_tunnel {
namespace {

using base::run_here;

struct Fixture {
  testing::Lines log;
  int key_loads = 0;
  // An empty optional means no key is stored; tests replace it with a key or with an error.
  base::Result<std::optional<std::string>> key = std::optional<std::string>();

  std::shared_ptr<VpnPlatform> platform() {
    HelperPlatformSettings s;
    s.log = log.sink();
    s.load_private_key = [this] {
      ++key_loads;
      return key;
    };
    return make_helper_platform(std::move(s));
  }
};

TEST(HelperPlatform, TheHelperAnswersWithoutATunnel) {
  // The helper must be built where default_helper_path looks; otherwise every check below would
  // fail with a spawn error.
  ASSERT_TRUE(std::filesystem::exists(HelperPlatformSettings::default_helper_path()));
  Fixture f;
  auto platform = f.platform();
  auto status = run_here(platform->status());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, VpnStatus::disconnected());
  // This is the expected error when no tunnel is running.
  EXPECT_EQ(run_here(platform->runtime_status()).error(), "Tunnel is not running");
  auto available = run_here(platform->is_available());
  ASSERT_TRUE(available.ok());
  // is_available should match whether the TUN device node exists on this machine.
  EXPECT_EQ(*available, std::filesystem::exists("/dev/net/tun"));
  ASSERT_TRUE(run_here(platform->stop()).ok());
  EXPECT_TRUE(f.log.has("[vpn] Stopping VPN..."));
  EXPECT_TRUE(f.log.has("[vpn] VPN stopped"));
}

TEST(HelperPlatform, StartWithoutAKeyFailsBeforeTheHelperIsAskedToStart) {
  Fixture f;
  auto platform = f.platform();
  TunnelConfig config{"127.0.0.1:51820", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg=", "10.0.0.0/24", "10.8.0.2/24",
                      std::nullopt, 1420, false};
  EXPECT_EQ(run_here(platform->start(config)).error(), "No private key found. Generate keys first.");
  // The key is loaded once; the missing key ends start before any start request is sent.
  EXPECT_EQ(f.key_loads, 1);
  // Only the banner lines appear: the key error comes before any line about the key.
  EXPECT_EQ(f.log.all(), (std::vector<std::string>{
                             "[vpn] ===== VPN START =====",
                             "[vpn] Config: endpoint=127.0.0.1:51820, address=10.8.0.2/24, allowed_ips=10.0.0.0/24, "
                             "pubkey=ABCDEFGHIJKLMNOPQRST...",
                         }));
  // A key store error passes through unchanged.
  f.key = base::err("Не удалось прочитать ключ");
  EXPECT_EQ(run_here(platform->start(config)).error(), "Не удалось прочитать ключ");
}

TEST(HelperPlatform, ARequestTheHelperCannotTakeAnswersItsTrueReason) {
  // Far over anything a hub reply can carry: refused before the helper sees any of it, and the
  // helper still serves what comes next.
  Fixture f;
  f.key = std::optional<std::string>("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg=");
  auto platform = f.platform();
  std::string allowed;
  while (allowed.size() <= kMaxHelperMessage) allowed += "10.0.0.0/24,";
  TunnelConfig config{"127.0.0.1:51820", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefg=", allowed, "10.8.0.2/24",
                      std::nullopt, 1420, false};
  auto r = run_here(platform->start(config));
  ASSERT_FALSE(r.ok());
  // The send error carries the size and the limit; the test pins the limit at 8388608 bytes.
  EXPECT_EQ(r.error().rfind("Failed to send to the VPN helper: the message of ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(" bytes is over the limit of 8388608 bytes"), std::string::npos) << r.error();
  // The helper still answers afterwards, so the refused send did not end the channel.
  auto status = run_here(platform->status());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, VpnStatus::disconnected());
}

TEST(HelperPlatform, AMissingHelperIsAnError) {
  HelperPlatformSettings s;
  s.helper = "/nonexistent/korvane-vpn-helper";
  auto platform = make_helper_platform(std::move(s));
  auto status = run_here(platform->status());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().rfind("Failed to start the VPN helper /nonexistent/korvane-vpn-helper: ", 0), 0u)
      << status.error();
}

}  // namespace
}  // namespace korvane::plugins::vpn::linux_tunnel
