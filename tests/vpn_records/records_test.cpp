// The VPN plugin's local records with the real services: the key store with the Secret Service
// (run under with-keyring) and with the key file when no keyring answers, `wg pubkey` as an
// independent check of the X25519 derivation, and a sweep of every file and line a run of the VPN
// part writes for the private key. Each case runs in its own process: libsecret keeps its
// connection for the process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/process.h"
#include "base/test_support.h"
#include "plugins/vpn/credential_store.h"
#include "plugins/vpn/keys.h"
#include "plugins/vpn/registration.h"
#include "plugins/vpn/vpn_log.h"

namespace korvane::plugins::vpn {
namespace {

namespace fs = std::filesystem;

using base::testing::read_text;

bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// A key store of the real kind in a private tree: XDG folders, protection key file and all.
struct RealStore {
  explicit RealStore(const fs::path& root) : root(root) {
    env.set("XDG_DATA_HOME", (root / "local").string());
    env.set("XDG_CONFIG_HOME", (root / "roaming").string());
    protection = platform::make_user_data_protection(root / "local/tech.korvane.hub/data-protection.key");
    ctx = system_key_store_context(protection);
    ctx.print = [this](std::string_view line) { lines.emplace_back(line); };
  }
  fs::path key_file() const { return root / "local/tech.korvane.hub/.wg_private_key"; }

  fs::path root;
  base::testing::EnvOverride env;
  std::shared_ptr<platform::DataProtection> protection;
  KeyStoreContext ctx;
  std::vector<std::string> lines;
};

TEST(KeyStoreKeyring, SecretService) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus (run under with-keyring)";
  base::testing::TempTree tree;
  RealStore store(tree.root());
  auto pub = keys_generate_and_store(store.ctx);
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_EQ(store.protection->active_store(), "secret-service");
  EXPECT_NE(std::find(store.lines.begin(), store.lines.end(), "[keys] Private key also stored in OS keyring"),
            store.lines.end());

  // The keyring holds the same key, read through a store object of its own.
  auto keyring = make_secret_service_credential_store();
  ASSERT_TRUE(keyring->open().ok());
  auto secret = keyring->read(kKeyService, kKeyUser);
  ASSERT_TRUE(secret.ok()) << secret.error();
  ASSERT_TRUE(secret->has_value());
  EXPECT_EQ(public_key_from_private(**secret).value(), *pub);
  EXPECT_TRUE(platform::is_protected(read_text(store.key_file())));
  EXPECT_FALSE(fs::exists(tree.root() / "local/tech.korvane.hub/data-protection.key")) << "the keyring holds it";

  // An emptied key file heals from the keyring.
  std::ofstream(store.key_file(), std::ios::trunc) << "";
  store.lines.clear();
  EXPECT_EQ(private_key_load(store.ctx), **secret);
  EXPECT_EQ(store.lines, std::vector<std::string>{"[keys] Private key loaded from OS keyring"});
  EXPECT_TRUE(platform::is_protected(read_text(store.key_file())));

  private_key_delete(store.ctx);
  EXPECT_FALSE(fs::exists(store.key_file()));
  auto gone = keyring->read(kKeyService, kKeyUser);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  store.lines.clear();
  EXPECT_FALSE(private_key_load(store.ctx));
  EXPECT_EQ(store.lines, std::vector<std::string>{"[keys] No private key found in file or keyring"});
}

TEST(KeyStoreKeyring, KeyFileWhenNoKeyringAnswers) {
  base::testing::EnvOverride bus;
  bus.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-no-bus");
  base::testing::TempTree tree;
  RealStore store(tree.root());
  auto pub = keys_generate_and_store(store.ctx);
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_EQ(store.protection->active_store(), "key-file");
  bool init_failed = false;
  for (const auto& line : store.lines)
    init_failed |= line.rfind("[keys] Keyring init failed (non-critical): ", 0) == 0;
  EXPECT_TRUE(init_failed);
  EXPECT_TRUE(platform::is_protected(read_text(store.key_file())));
  struct stat st {};
  ASSERT_EQ(::stat(store.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tree.root() / "local/tech.korvane.hub/data-protection.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = stored_public_key(store.ctx);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, *pub);
}

TEST(PublicKeyDerivation, MatchesWgPubkey) {
  if (base::find_program("wg", "/usr/bin:/bin:/usr/sbin:/sbin").path.empty()) GTEST_SKIP() << "wg is missing (wireguard-tools)";
  for (int i = 0; i < 16; ++i) {
    auto pair = keypair_generate();
    ASSERT_TRUE(pair.ok());
    // wg reads the key on its standard input; the runner gives children /dev/null, so a pipe
    // of the test's own carries it.
    auto r = base::run_process("sh", {"-c", "printf '%s\\n' \"$1\" | wg pubkey", "sh", pair->private_key});
    ASSERT_TRUE(r.success()) << r.err;
    EXPECT_EQ(std::string(base::trim_unicode_space(r.out)), pair->public_key);
  }
  // Bytes that clamping changes: all ones.
  const std::string ones = base::base64_encode(std::string(32, '\xFF'));
  auto r = base::run_process("sh", {"-c", "printf '%s\\n' \"$1\" | wg pubkey", "sh", ones});
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(std::string(base::trim_unicode_space(r.out)), public_key_from_private(ones).value());
}

// Standard error of this process, into a file, for the length of a scope.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// Everything the VPN part does with the key and its records in one run; then every file under
// the tree and every line it printed or logged is searched for the private key.
void sweep_for_the_private_key() {
  base::testing::TempTree tree;
  const fs::path captured = tree.root() / "stderr.txt";
  const fs::path data = tree.root() / "home";
  base::testing::EnvOverride env;
  env.set("XDG_DATA_HOME", (data / "local").string());
  env.set("XDG_CONFIG_HOME", (data / "roaming").string());
  base::log::Capture logged;
  std::string private_key;
  {
    StderrToFile redirect(captured);
    auto protection = platform::make_user_data_protection(data / "local/tech.korvane.hub/data-protection.key");
    auto ctx = system_key_store_context(protection);  // prints to the real standard error
    auto pub = keys_generate_and_store(ctx);
    ASSERT_TRUE(pub.ok()) << pub.error();
    auto loaded = private_key_load(ctx);
    ASSERT_TRUE(loaded);
    private_key = *loaded;
    ASSERT_TRUE(stored_public_key(ctx).ok());
    // The file emptied: the key comes back from the keyring where there is one.
    std::ofstream(data / "local/tech.korvane.hub/.wg_private_key", std::ios::trunc) << "";
    (void)private_key_load(ctx);

    auto manager = registration_state_new(data / "roaming/tech.korvane.hub");
    auto state = manager->snapshot();
    state.public_key = *pub;
    state.private_key = private_key;  // held in memory, never written
    state.is_registered = true;
    ASSERT_TRUE(manager->update(state).ok());
    ASSERT_TRUE(manager->set_active_allowed_ips({"10.1.0.0/24"}).ok());
    vpn_log(fmt::format("[vpn] Private key length: {}", private_key.size()));
    vpn_log(fmt::format("[vpn] Server public key: {}...", pub->substr(0, 20)));
    // Generated again and deleted, as a recovery and a forced reset do.
    ASSERT_TRUE(keys_generate_and_store(ctx).ok());
    auto second = private_key_load(ctx);
    ASSERT_TRUE(second);
    private_key_delete(ctx);
    ASSERT_TRUE(keys_generate_and_store(ctx).ok());
    auto third = private_key_load(ctx);
    ASSERT_TRUE(third);
    // Every key of the run is searched for, not just the first.
    private_key += "\n" + *second + "\n" + *third;
  }

  std::vector<std::string> needles;
  std::istringstream keys(private_key);
  for (std::string key; std::getline(keys, key);) {
    needles.push_back(key);
    auto raw = base::base64_decode(key);
    ASSERT_TRUE(raw.ok());
    needles.push_back(*raw);
    needles.push_back(key.substr(0, 20));  // even a prefix of the text
  }
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree.root())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const auto content = read_text(entry.path());
    for (const auto& needle : needles)
      EXPECT_EQ(content.find(needle), std::string::npos) << entry.path() << " holds key material";
  }
  EXPECT_GE(files, 4) << "key file, protection key or none, registration state, vpn.log, standard error";
  const auto err = read_text(captured);
  EXPECT_NE(err.find("[keys] Key verified OK, public_key="), std::string::npos) << err;
  EXPECT_NE(err.find("[vpn] Private key length: 44"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(data / "local/tech.korvane.hub/vpn.log"));
  EXPECT_TRUE(fs::exists(data / "roaming/tech.korvane.hub/registration_state.json"));
  for (const auto& line : logged.lines())
    for (const auto& needle : needles) EXPECT_EQ(line.text.find(needle), std::string::npos) << line.text;
}

TEST(NoKeyMaterial, WithTheSecretService) {
  if (!have_session_bus()) GTEST_SKIP() << "no session bus (run under with-keyring)";
  sweep_for_the_private_key();
}

TEST(NoKeyMaterial, WithTheKeyFile) {
  base::testing::EnvOverride bus;
  bus.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-no-bus");
  sweep_for_the_private_key();
}

}  // namespace
}  // namespace korvane::plugins::vpn
