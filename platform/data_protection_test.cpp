/*
 * Tests the data protection layer: key file round trips and file modes, refusal of altered, cut,
 * plain or foreign data, the fall back from an unreachable store and reading by the tag in the
 * data, a key file written only once, and a kept key never waiting on a blocked store. Two test
 * stores take the keyring's place: one whose calls always fail and one whose calls block until
 * released. The last test forks and runs its own binary again under dbus-run-session with a fresh
 * home, and that child does the checks against a real keyring.
 */
#include "platform/data_protection.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/test_support.h"

using namespace korvane;
using base::testing::TempTree;

namespace {

// A store that is never reachable (a session without a Secret Service).
class UnreachableStore final : public platform::KeyStore {
 public:
  // Same tag and name as the Secret Service store, so data it would own carries tag 1 and
  // active_store() would report "secret-service".
  std::uint8_t tag() const override { return 1; }
  std::string name() const override { return "secret-service"; }
  // Both calls fail, so make_data_protection must move on to the next store in its list.
  base::Result<std::optional<platform::ProtectionKey>> load() override { return base::err("no session bus"); }
  base::Result<platform::ProtectionKey> create(const platform::ProtectionKey&) override { return base::err("no session bus"); }
};

// A store whose calls do not answer until released, as a keyring waiting on a prompt.
class HeldStore final : public platform::KeyStore {
 public:
  std::uint8_t tag() const override { return 1; }
  std::string name() const override { return "secret-service"; }
  // Counts the call and wakes wait_until_asked() before blocking, so the test knows a caller is
  // stuck inside the store before it starts the callers that must not wait.
  base::Result<std::optional<platform::ProtectionKey>> load() override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    // Answers an error once released, so the blocked unprotect() ends with a failure.
    return base::err("released");
  }
  base::Result<platform::ProtectionKey> create(const platform::ProtectionKey&) override {
    // create() blocks the same way as load() and passes on its error, so a protect() that reaches
    // this store is held too.
    auto loaded = load();
    return std::move(loaded).take_error();
  }
  bool wait_until_asked() {
    std::unique_lock lock(mutex_);
    // Gives up after ten seconds and answers false, so the test fails instead of hanging when the
    // store is never asked.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return asked_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool released_ = false;
};

// Asks the shell's `command -v` whether `tool` can be found; std::system answers 0 only when it
// is.
bool on_path(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

TEST(DataProtection, KeyFileRoundTripAndMarker) {
  TempTree tree;
  auto key_file = tree.root() / "local" / "app" / "data-protection.key";
  auto p = platform::make_data_protection({platform::make_file_key_store(key_file)});
  // Empty text, a short JSON text, non-ASCII UTF-8 and a 100000-byte text each must round trip.
  for (std::string plain : {std::string(), std::string("{}"), std::string("Привет, принтер"), std::string(100000, 'x')}) {
    auto sealed = p->protect(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_TRUE(platform::is_protected(*sealed));
    EXPECT_EQ(static_cast<unsigned char>((*sealed)[0]), 0xFF);
    if (!plain.empty()) {
      // The sealed bytes must not contain the plain text as it stands; skipped for empty text,
      // which find() always reports at position 0.
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = p->unprotect(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_EQ(p->active_store(), "key-file");
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Plain UTF-8 text never carries the marker.
  EXPECT_FALSE(platform::is_protected("{\"a\":1}"));
  // A zero first byte is not the marker, so this is not taken as protected.
  EXPECT_FALSE(platform::is_protected(std::string("\0KVP", 4)));
}

TEST(DataProtection, TamperedOrForeignDataIsRefused) {
  TempTree tree;
  auto p = platform::make_data_protection({platform::make_file_key_store(tree.root() / "a.key")});
  auto sealed = *p->protect("secret");
  // Flipping one bit in the store tag at byte 5, at byte 7, in the middle or in the last byte must
  // each make unprotect() fail.
  for (std::size_t i : {std::size_t{5}, std::size_t{7}, sealed.size() / 2, sealed.size() - 1}) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(p->unprotect(bad).ok()) << i;
  }
  // Cut to 20 bytes, the data is too short to open.
  EXPECT_FALSE(p->unprotect(sealed.substr(0, 20)).ok());
  // Text without the marker is refused, not passed through.
  EXPECT_FALSE(p->unprotect("plain").ok());
  auto other = platform::make_data_protection({platform::make_file_key_store(tree.root() / "b.key")});
  // A second key file holds a different fresh key, so data sealed under a.key does not open with
  // b.key.
  EXPECT_FALSE(other->unprotect(sealed).ok());
  // The same key file after a restart opens it.
  auto again = platform::make_data_protection({platform::make_file_key_store(tree.root() / "a.key")});
  EXPECT_EQ(again->unprotect(sealed).value(), "secret");
}

TEST(DataProtection, FallsBackToTheKeyFileAndReadsByTheStoreInTheData) {
  TempTree tree;
  auto file_store = platform::make_file_key_store(tree.root() / "k.key");
  auto p = platform::make_data_protection({std::make_shared<UnreachableStore>(), file_store});
  auto sealed = p->protect("doc");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_EQ(p->active_store(), "key-file");
  // Byte 5 holds the tag of the store that sealed the data; 2 is the key file's.
  EXPECT_EQ(static_cast<unsigned char>((*sealed)[5]), 2);
  EXPECT_EQ(p->unprotect(*sealed).value(), "doc");
  auto none = platform::make_data_protection({std::make_shared<UnreachableStore>()});
  auto failed = none->protect("doc");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "no session bus");
  // Data tagged for the key file cannot be read when that store is not in the list.
  EXPECT_FALSE(none->unprotect(*sealed).ok());
}

TEST(DataProtection, KeyFileIsMadeOnce) {
  TempTree tree;
  auto path = tree.root() / "k.key";
  auto a = platform::make_file_key_store(path);
  platform::ProtectionKey k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  EXPECT_EQ(a->create(k1).value(), k1);
  // A key already in the file wins over the new key offered to create().
  EXPECT_EQ(a->create(k2).value(), k1);  // an existing key is kept
  tree.write("short.key", "abc");
  auto damaged = platform::make_file_key_store(tree.root() / "short.key");
  // A key file of 3 bytes instead of 32 is an error, not an empty store.
  EXPECT_FALSE(damaged->load().ok());
}

// A caller whose key is already kept never waits on a store that another caller is still asking
// (the main thread must not wait on the keyring behind someone else's call).
TEST(DataProtection, AKeptKeyNeverWaitsOnAStoreBeingAsked) {
  TempTree tree;
  auto held = std::make_shared<HeldStore>();
  // The key file comes first, so protect() keeps its key and never asks the held store.
  auto p = platform::make_data_protection({platform::make_file_key_store(tree.root() / "k.key"), held});
  auto sealed = p->protect("doc");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  auto asking = std::async(std::launch::async, [&] {
    // Marker, then tag 1 at byte 5, so this unprotect() has to ask the held store and stays
    // blocked until release().
    return p->unprotect(std::string("\xFFKVP\x01\x01") + std::string(40, 'x')).ok();
  });
  ASSERT_TRUE(held->wait_until_asked());
  auto opening = std::async(std::launch::async, [&] { return p->unprotect(*sealed); });
  auto resealing = std::async(std::launch::async, [&] { return p->protect("again").ok(); });
  // Both waits run while the held store is still blocked; release() comes only after, so a caller
  // that did wait would show up here as a timeout.
  const bool opened_meanwhile = opening.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool sealed_meanwhile = resealing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held->release();
  EXPECT_TRUE(opened_meanwhile);
  EXPECT_TRUE(sealed_meanwhile);
  EXPECT_EQ(opening.get().value(), "doc");
  EXPECT_TRUE(resealing.get());
  // The released store answers an error, so the blocked call fails.
  EXPECT_FALSE(asking.get());
}

// The Secret Service through a private D-Bus session with gnome-keyring. The test runs itself
// again inside dbus-run-session; the child does the checks.
TEST(DataProtection, SecretServiceInAKeyringSession) {
  // Only the re-executed child, marked by this variable, runs the real checks.
  if (const char* child = ::getenv("KORVANE_KEYRING_CHILD"); child && std::string(child) == "1") {
    TempTree tree;
    auto key_file = tree.root() / "data-protection.key";
    auto secret = platform::make_secret_service_key_store();
    auto p = platform::make_user_data_protection(key_file);
    auto sealed = p->protect("in the keyring");
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(p->active_store(), "secret-service");
    EXPECT_EQ(static_cast<unsigned char>((*sealed)[5]), 1);
    // The keyring answered, so the key file is never written.
    EXPECT_FALSE(std::filesystem::exists(key_file));
    auto stored = secret->load();
    ASSERT_TRUE(stored.ok()) << stored.error();
    ASSERT_TRUE(stored->has_value());
    // A second process of the same user reads the key from the keyring.
    auto again = platform::make_user_data_protection(key_file);
    EXPECT_EQ(again->unprotect(*sealed).value(), "in the keyring");
    return;
  }
  if (!on_path("dbus-run-session") || !on_path("dbus-send") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "no dbus-run-session, dbus-send or gnome-keyring";
  TempTree home;
  char self[4096];
  // readlink does not end the text with a NUL, hence one byte kept free and the NUL set by hand.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child gets a fresh home and XDG folders and no session bus address, so it cannot reach the
  // user's own keyring, then replaces itself with dbus-run-session; 127 is the exit code if exec
  // fails.
  if (pid == 0) {
    ::setenv("HOME", home.root().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.root() / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.root().c_str(), 1);
    ::setenv("KORVANE_KEYRING_CHILD", "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    // The keyring has ended before the session does, so the home can go at once.
    ::execlp("dbus-run-session", "dbus-run-session", "--", KORVANE_WITH_KEYRING, "--on-this-bus", self,
             "--gtest_filter=DataProtection.SecretServiceInAKeyringSession", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Any failed check in the child gives a nonzero exit code.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the keyring session's checks failed (see its output above)";
}
