// The user's data protection and the VPN's credential store against a Secret Service that never
// answers (run inside with-stalled-keyring, one test per process: the first unanswered call
// marks the service for the whole process).
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "platform/data_protection.h"
#include "platform/secret_call.h"
#include "plugins/vpn/credential_store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <typename F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// No answer within the limit: a clear error, no key put in the file store in its place (the data
// it would seal stays as it was), and every later call fails at once.
TEST(SecretStall, ProtectionFailsWithinTheLimitAndNothingTakesTheKeyringsPlace) {
  korvane::platform::set_secret_call_limit(1s);
  korvane::base::testing::TempTree tree;
  const auto key_file = tree.root() / "keys" / "data-protection.key";
  auto protection = korvane::platform::make_user_data_protection(key_file);
  korvane::base::Result<std::string> sealed = korvane::base::err("not run");
  const auto first = timed([&] { sealed = protection->protect("access code"); });
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), "Secret Service: no answer within 1 s");
  EXPECT_GE(first, 900ms);
  EXPECT_LT(first, 10s);
  EXPECT_FALSE(fs::exists(key_file));
  const auto again = timed([&] { sealed = protection->protect("access code"); });
  EXPECT_EQ(sealed.error(), "Secret Service: no answer within 1 s");
  EXPECT_LT(again, 500ms);
  // Data sealed under the keyring's key cannot be opened now; the caller keeps it as it is.
  auto opened = protection->unprotect(std::string("\xFFKVP\x01\x01") + std::string(40, 'x'));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Secret Service: no answer within 1 s");
}

TEST(SecretStall, CredentialStoreCallsFailWithinTheLimit) {
  korvane::platform::set_secret_call_limit(1500ms);
  auto store = korvane::plugins::vpn::make_secret_service_credential_store();
  korvane::base::Status opened;
  const auto took = timed([&] { opened = store->open(); });
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Secret Service: no answer within 1500 ms");
  EXPECT_LT(took, 10s);
  const auto rest = timed([&] {
    EXPECT_FALSE(store->read("tech.korvane.hub.vpn", "wireguard_private_key").ok());
    EXPECT_FALSE(store->write("tech.korvane.hub.vpn", "wireguard_private_key", "secret").ok());
    EXPECT_FALSE(store->erase("tech.korvane.hub.vpn", "wireguard_private_key").ok());
  });
  EXPECT_LT(rest, 1s);
}

// The production limit, in real time.
TEST(SecretStall, TheProductionLimitIsTwentyFiveSeconds) {
  korvane::base::testing::TempTree tree;
  auto protection = korvane::platform::make_user_data_protection(tree.root() / "k.key");
  korvane::base::Result<std::string> sealed = korvane::base::err("not run");
  const auto took = timed([&] { sealed = protection->protect("x"); });
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), "Secret Service: no answer within 25 s");
  EXPECT_GE(took, 24s);
  EXPECT_LT(took, 60s);
}

}  // namespace
