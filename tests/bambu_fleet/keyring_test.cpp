// The registry with the user's real data protection: the Secret Service when a keyring answers
// (run under with-keyring), the 0600 key file when none does.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "bambu/registry.h"
#include "base/test_support.h"

namespace korvane::hub::bambu {
namespace {

namespace fs = std::filesystem;

using base::testing::read_text;

// Adds a printer with an access code through the user's data protection and checks which store
// became active. It then checks that the file holds a protected value instead of the code itself,
// and that a second Registry with a new protection object reads the code back.
void round_trip(const fs::path& key_file, const std::string& expected_store) {
  base::testing::TempTree tree;
  auto protection = platform::make_user_data_protection(key_file);
  Registry registry(tree.root(), protection);
  auto added = registry_add(registry, "01P00A391800001", "C12", std::nullopt, ControlData{"10.0.0.2", "Ab345678"});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(protection->active_store(), expected_store);
  const std::string text = read_text(registry.file());
  EXPECT_EQ(text.find("Ab345678"), std::string::npos);
  EXPECT_NE(text.find("\"accessCodeProtected\": \""), std::string::npos);

  // A fresh process-side object reads it back through the same store.
  Registry again(tree.root(), platform::make_user_data_protection(key_file));
  auto target = registry_session_target(again, "bambu:01P00A391800001");
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(target->has_value());
  EXPECT_EQ((*target)->accessCode, "Ab345678");
}

TEST(RegistryKeyring, SecretService) {
  // Without a session bus there is no keyring to test, so the case is skipped.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under with-keyring)";
  base::testing::TempTree keys;
  round_trip(keys.root() / "data-protection.key", "secret-service");
  // With the keyring holding the key, no key file is written.
  EXPECT_FALSE(fs::exists(keys.root() / "data-protection.key")) << "the keyring holds the key";
}

TEST(RegistryKeyring, KeyFileWhenNoKeyringAnswers) {
  base::testing::EnvOverride env;
  // A bus address that points at a missing socket leaves no keyring answering, so protection falls
  // back to the key file.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-no-bus");
  base::testing::TempTree keys;
  const fs::path key = keys.root() / "local/data-protection.key";
  round_trip(key, "key-file");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The permission bits must allow the owner to read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvane::hub::bambu
