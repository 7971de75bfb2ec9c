/*
 * Tests the key store against a temporary folder tree, a data protection keyed by a file in that
 * tree, and an in-memory credential store, checking what ends up in the key file, in the
 * credential entry and in the printed lines. Each KeysTest builds a context whose local data
 * folder is "local" inside the tree and whose print sink collects lines, so a test can compare the
 * exact messages. Failure flags on the fake store and substituted protections drive the fallback
 * and error paths. A two-process test runs keys_generate_and_store in child processes to show that
 * the file lock keeps each check and record on its own key. The last tests check the X25519
 * derivation and the strict decoding on their own.
 */
#include "plugins/vpn/keys.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/test_processes.h"
#include "base/test_support.h"

namespace korvane::plugins::vpn {
namespace {

namespace fs = std::filesystem;

using base::testing::read_text;

// An in-memory credential store whose failures a test switches on.
class FakeCredentials final : public CredentialStore {
 public:
  // Every call is counted, failing ones included, before the failure flag is checked.
  base::Status open() override {
    ++opens;
    if (fail_open) return base::err("no secret service");
    return {};
  }
  // A missing entry is a success holding an empty optional, which load_key treats as absent
  // without printing; only fail_read makes it print "Keyring read failed".
  base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    if (fail_read) return base::err("locked");
    auto it = entries.find(key(service, user));
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  base::Status write(std::string_view service, std::string_view user, std::string_view secret) override {
    // Counted before the failure check, so writes == 0 shows that store_key never reached the
    // credential store at all.
    ++writes;
    if (fail_write) return base::err("read-only");
    entries[key(service, user)] = std::string(secret);
    return {};
  }
  // Returns whether an entry was removed; private_key_delete ignores that value and prints only on
  // an error, so erasing nothing stays silent.
  base::Result<bool> erase(std::string_view service, std::string_view user) override {
    if (fail_erase) return base::err("busy");
    return entries.erase(key(service, user)) > 0;
  }
  // Entries are keyed "service/user"; tests use the same helper to plant a key exactly where
  // read(kKeyService, kKeyUser) looks.
  static std::string key(std::string_view s, std::string_view u) { return std::string(s) + "/" + std::string(u); }
  std::optional<std::string> entry() const {
    auto it = entries.find(key(kKeyService, kKeyUser));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }

  std::map<std::string, std::string> entries;
  bool fail_open = false, fail_read = false, fail_write = false, fail_erase = false;
  int opens = 0, writes = 0;
};

class KeysTest : public ::testing::Test {
 protected:
  KeysTest() {
    credentials_ = std::make_shared<FakeCredentials>();
    // key_file_path appends tech.korvane.hub to this folder and creates it, so the key file lands
    // at key_file() below.
    ctx_.local_data_dir = [this]() -> base::Result<fs::path> { return tree_.root() / "local"; };
    // The protection's own key lives in protection.key at the tree root, apart from the key
    // folder.
    ctx_.protection = platform::make_data_protection({platform::make_file_key_store(tree_.root() / "protection.key")});
    ctx_.credentials = credentials_;
    ctx_.print = [this](std::string_view line) { lines_.emplace_back(line); };
  }
  fs::path key_file() const { return tree_.root() / "local/tech.korvane.hub/.wg_private_key"; }
  // Writes the content as given, without protection, to stand for an earlier installation's plain
  // file or a blank one.
  void write_key_file(const std::string& content) {
    tree_.write(key_file().lexically_relative(tree_.root()), content);
  }

  base::testing::TempTree tree_;
  std::shared_ptr<FakeCredentials> credentials_;
  KeyStoreContext ctx_;
  std::vector<std::string> lines_;
};

// A well-formed 44-character base64 private key, used as stored text throughout.
const char* const kKey = "YGrvnLMbMGbSdS5F9kA9aNsvVUk3U7hCM3Hyg8cWnF8=";

TEST_F(KeysTest, KeyFilePathCreatesItsFolder) {
  auto path = key_file_path(ctx_);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, key_file());
  struct stat st {};
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The lookup's own error text is dropped; key_file_path always reports the fixed message.
  ctx_.local_data_dir = []() -> base::Result<fs::path> { return base::err("no home"); };
  EXPECT_EQ(key_file_path(ctx_).error(), "Cannot determine local data directory");
  tree_.write("file", "x");
  // A regular file as the data folder makes create_private_dirs fail, and its error follows the
  // "Failed to create app data dir: " prefix.
  ctx_.local_data_dir = [this]() -> base::Result<fs::path> { return tree_.root() / "file"; };
  EXPECT_EQ(key_file_path(ctx_).error(), "Failed to create app data dir: Not a directory");
}

TEST_F(KeysTest, StoreWritesAProtectedFileAndTheKeyring) {
  ASSERT_TRUE(private_key_store(ctx_, kKey).ok());
  const auto content = read_text(key_file());
  EXPECT_TRUE(platform::is_protected(content));
  // The file is sealed: the key text does not appear in it, and the expected mode is 0600.
  EXPECT_EQ(content.find(kKey), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(credentials_->entry(), kKey);
  EXPECT_EQ(lines_, (std::vector<std::string>{"[keys] Private key stored in file: " + key_file().string(),
                                              "[keys] Private key also stored in OS keyring"}));
  lines_.clear();
  // Loading from the file never opens the credential store, so only the file line is printed.
  EXPECT_EQ(private_key_load(ctx_), kKey);
  EXPECT_EQ(lines_, std::vector<std::string>{"[keys] Private key loaded from file"});
}

TEST_F(KeysTest, KeyringFailuresNeverFailAStore) {
  credentials_->fail_open = true;
  ASSERT_TRUE(private_key_store(ctx_, kKey).ok());
  // Keyring trouble is only printed; the file was already written, which is why the later load
  // still finds the key.
  EXPECT_EQ(lines_.back(), "[keys] Keyring init failed (non-critical): no secret service");
  credentials_->fail_open = false;
  credentials_->fail_write = true;
  ASSERT_TRUE(private_key_store(ctx_, kKey).ok());
  EXPECT_EQ(lines_.back(), "[keys] Keyring store failed (non-critical): read-only");
  EXPECT_EQ(private_key_load(ctx_), kKey);
}

TEST_F(KeysTest, AFileThatCannotBeWrittenFailsAndLeavesTheKeyringAlone) {
  // replace_file_atomic fails on a directory, and store_key returns before printing or touching
  // the credential store.
  fs::create_directories(key_file());  // a folder where the file goes
  auto st = private_key_store(ctx_, kKey);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to write key file: Is a directory");
  EXPECT_EQ(credentials_->writes, 0);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(KeysTest, WithoutAWorkingProtectionNothingIsWrittenInTheClear) {
  // The protection's key file cannot be made: its folder is a file.
  tree_.write("blocked", "x");
  // protect fails, so write_key_file returns before taking the lock or writing; the error text
  // must not carry the key.
  ctx_.protection = platform::make_data_protection({platform::make_file_key_store(tree_.root() / "blocked/key")});
  auto st = private_key_store(ctx_, kKey);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Failed to write key file: ", 0), 0u) << st.error();
  EXPECT_EQ(st.error().find(kKey), std::string::npos);
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(credentials_->entry());
}

// Unprotected content is trimmed of Unicode spaces, so newlines, leading spaces, CR and tab all
// reduce to the bare key. Each load also seals the file, and the next case writes plain content
// over it again.
TEST_F(KeysTest, PlainAndPaddedFilesLoad) {
  struct Case {
    std::string content;
    std::optional<std::string> key;
  } cases[] = {
      {std::string(kKey) + "\n", kKey},  // an earlier installation's plain text
      {std::string("  ") + kKey + "\r\n\t", kKey},
      {std::string(kKey), kKey},
  };
  for (const auto& c : cases) {
    write_key_file(c.content);
    EXPECT_EQ(private_key_load(ctx_), c.key) << c.content;
  }
}

// An earlier installation left the key in the clear: the first read seals it, and every later
// read and key check finds the sealed file.
TEST_F(KeysTest, APlainKeyFileIsSealedAtItsFirstRead) {
  write_key_file(std::string(kKey) + "\n");
  EXPECT_EQ(private_key_load(ctx_), kKey);
  const auto sealed = read_text(key_file());
  EXPECT_TRUE(platform::is_protected(sealed));
  EXPECT_EQ(sealed.find(kKey), std::string::npos);
  EXPECT_EQ(*ctx_.protection->unprotect(sealed), kKey);
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // stored_public_key goes through private_key_load, so it reads the sealed file.
  EXPECT_EQ(stored_public_key(ctx_).value(), public_key_from_private(kKey).value());
  // Sealing is skipped for protected content, so a second read leaves the bytes untouched.
  EXPECT_EQ(read_text(key_file()), sealed) << "a sealed file is read as it is";

  // Without a working protection the file stays as it was, and still loads.
  write_key_file(kKey);
  tree_.write("blocked", "x");
  ctx_.protection = platform::make_data_protection({platform::make_file_key_store(tree_.root() / "blocked/key")});
  // protect fails, so seal_plain_key_file returns early; key_text_of still accepts the unprotected
  // text, so the key loads and the file stays plain.
  EXPECT_EQ(private_key_load(ctx_), kKey);
  EXPECT_EQ(read_text(key_file()), kKey);
}

TEST_F(KeysTest, ABlankFileAsksTheKeyringAndHealsFromIt) {
  // Trimmed to empty, the file's text counts as no key, and load_key falls through to the
  // credential store, whose key write_key_file then seals into the file.
  write_key_file(" \n\n  \n");
  credentials_->entries[FakeCredentials::key(kKeyService, kKeyUser)] = kKey;
  EXPECT_EQ(private_key_load(ctx_), kKey);
  EXPECT_EQ(lines_, std::vector<std::string>{"[keys] Private key loaded from OS keyring"});
  const auto healed = read_text(key_file());
  EXPECT_TRUE(platform::is_protected(healed));
  lines_.clear();
  // After healing, the file answers first and the credential store is not read.
  EXPECT_EQ(private_key_load(ctx_), kKey);
  EXPECT_EQ(lines_, std::vector<std::string>{"[keys] Private key loaded from file"});
}

TEST_F(KeysTest, AKeyOnlyInTheKeyringIsWrittenBackToTheFile) {
  credentials_->entries[FakeCredentials::key(kKeyService, kKeyUser)] = kKey;
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(private_key_load(ctx_), kKey);
  ASSERT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(read_text(key_file()).find(kKey), std::string::npos);
  // With the keyring emptied, only the file written back at the first load can supply the key.
  credentials_->entries.clear();
  EXPECT_EQ(private_key_load(ctx_), kKey);
}

TEST_F(KeysTest, NothingStored) {
  EXPECT_FALSE(private_key_load(ctx_));
  EXPECT_EQ(lines_, std::vector<std::string>{"[keys] No private key found in file or keyring"});
  // No key is not an error: stored_public_key returns success holding an empty optional.
  auto pub = stored_public_key(ctx_);
  ASSERT_TRUE(pub.ok());
  EXPECT_FALSE(pub->has_value());
}

TEST_F(KeysTest, KeyringFailuresWhileLoadingArePrinted) {
  credentials_->fail_open = true;
  // A failed open skips the read, so only the init failure and the final line are printed.
  EXPECT_FALSE(private_key_load(ctx_));
  EXPECT_EQ(lines_, (std::vector<std::string>{"[keys] Keyring init failed: no secret service",
                                              "[keys] No private key found in file or keyring"}));
  lines_.clear();
  credentials_->fail_open = false;
  credentials_->fail_read = true;
  EXPECT_FALSE(private_key_load(ctx_));
  EXPECT_EQ(lines_, (std::vector<std::string>{"[keys] Keyring read failed: locked",
                                              "[keys] No private key found in file or keyring"}));
}

TEST_F(KeysTest, AFileOfAnotherUsersKeyCountsAsAbsent) {
  // Sealed under another protection key: the content counts as protected but unprotect fails, so
  // key_text_of gives none, and with an empty keyring nothing loads.
  auto other = platform::make_data_protection({platform::make_file_key_store(tree_.root() / "other.key")});
  auto sealed = other->protect(kKey);
  ASSERT_TRUE(sealed.ok());
  write_key_file(*sealed);
  EXPECT_FALSE(private_key_load(ctx_));
}

TEST_F(KeysTest, DeleteRemovesBothAndIsQuietWhenNothingIsThere) {
  // With no file, the unlink result is ignored, and erase of a missing entry succeeds with false,
  // so nothing is printed.
  private_key_delete(ctx_);
  EXPECT_TRUE(lines_.empty());
  ASSERT_TRUE(private_key_store(ctx_, kKey).ok());
  lines_.clear();
  private_key_delete(ctx_);
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(credentials_->entry());
  EXPECT_TRUE(lines_.empty());
  credentials_->fail_erase = true;
  private_key_delete(ctx_);
  EXPECT_EQ(lines_, std::vector<std::string>{"[keys] Keyring delete warning: busy"});
}

TEST_F(KeysTest, GenerateStoresAndVerifies) {
  auto pub = keys_generate_and_store(ctx_);
  ASSERT_TRUE(pub.ok()) << pub.error();
  // 32 bytes make ten 3-byte groups (40 characters) plus 2 bytes (4 characters with one '='), so
  // 44 characters ending in '='.
  EXPECT_EQ(pub->size(), 44u);
  EXPECT_EQ(pub->back(), '=');
  auto stored = credentials_->entry();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 44u);
  EXPECT_EQ(stored->back(), '=');
  EXPECT_EQ(public_key_from_private(*stored).value(), *pub);
  EXPECT_EQ(lines_.back(), "[keys] Key verified OK, public_key=" + pub->substr(0, 20) + "...");
  // No printed line may contain the private key; the verified line shows only 20 characters of the
  // public key.
  for (const auto& line : lines_) EXPECT_EQ(line.find(*stored), std::string::npos) << line;
  auto again = stored_public_key(ctx_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, *pub);
  // A second generation replaces the pair everywhere.
  auto second = keys_generate_and_store(ctx_);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *pub);
  EXPECT_EQ(public_key_from_private(*credentials_->entry()).value(), *second);
}

// key_file_path fails before the lock is taken, so no key is generated and the credential store is
// never written.
TEST_F(KeysTest, GenerateWithoutAKeyFolderWritesNothing) {
  tree_.write("file", "x");
  ctx_.local_data_dir = [this]() -> base::Result<fs::path> { return tree_.root() / "file"; };
  auto pub = keys_generate_and_store(ctx_);
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error(), "Failed to create app data dir: Not a directory");
  EXPECT_EQ(credentials_->writes, 0);
}

TEST_F(KeysTest, AKeyThatDoesNotReadBackFailsTheVerification) {
  // The file can be written but not read back (its protection key is replaced after the write),
  // and the keyring does not take the new key but holds an older one.
  credentials_->entries[FakeCredentials::key(kKeyService, kKeyUser)] = kKey;
  credentials_->fail_write = true;
  // protect goes to the real protection while unprotect always fails, so the file written can
  // never be read back.
  struct Forgetful final : platform::DataProtection {
    std::shared_ptr<platform::DataProtection> inner;
    base::Result<std::string> protect(std::string_view p) override { return inner->protect(p); }
    base::Result<std::string> unprotect(std::string_view) override { return base::err("key lost"); }
    std::string active_store() const override { return "forgetful"; }
  };
  auto forgetful = std::make_shared<Forgetful>();
  forgetful->inner = ctx_.protection;
  ctx_.protection = forgetful;
  // load_key cannot read the file, falls back to the keyring's older kKey and writes that back
  // into the file; it differs from the generated key, so verification fails.
  auto pub = keys_generate_and_store(ctx_);
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error(), "Key storage verification failed: stored key doesn't match");
  EXPECT_TRUE(fs::exists(key_file())) << "the newly written file stays";
}

// A credential store that, after each write, gives another process time to replace the key
// file (until the file changes, at most a while), which it may only do when nothing keeps it out.
class WaitingCredentials final : public CredentialStore {
 public:
  // Forwards every call to the inner store; only write adds the wait.
  WaitingCredentials(std::shared_ptr<CredentialStore> inner, fs::path key_file)
      : inner_(std::move(inner)), key_file_(std::move(key_file)) {}
  base::Status open() override { return inner_->open(); }
  base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    return inner_->read(service, user);
  }
  base::Status write(std::string_view service, std::string_view user, std::string_view secret) override {
    auto st = inner_->write(service, user, secret);
    const std::string written = read_text(key_file_);
    // Polls up to 100 times at 3 ms, about 300 ms at most, while the key file is unchanged.
    // store_key calls this under the lock held by keys_generate_and_store, so the other process
    // cannot replace the file and the wait stretches the time between store and check.
    for (int i = 0; i < 100 && read_text(key_file_) == written; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return st;
  }
  base::Result<bool> erase(std::string_view service, std::string_view user) override {
    return inner_->erase(service, user);
  }

 private:
  std::shared_ptr<CredentialStore> inner_;
  fs::path key_file_;
};

// Two processes making keys at once: every check reads back its own key (the other process's
// store cannot come between), and the record each call writes under the same lock names the
// key the file ends with.
TEST_F(KeysTest, TwoProcessesGeneratingAtOnceAllPassTheCheck) {
  // Made before the children start, so both children share the same protection key rather than
  // racing to create it.
  ASSERT_TRUE(keys_generate_and_store(ctx_).ok());  // the protection key, made once
  const fs::path record = tree_.root() / "record";
  auto codes = base::testing::in_child_processes(2, [&](int child) {
    KeyStoreContext ctx = ctx_;
    // Only child 0 waits, for 5 rounds, while child 1 runs 40 rounds, so child 1's stores keep
    // arriving during child 0's waits.
    if (child == 0) ctx.credentials = std::make_shared<WaitingCredentials>(ctx_.credentials, key_file());
    int code = 0;
    for (int i = 0; i < (child == 0 ? 5 : 40); ++i) {
      auto pub = keys_generate_and_store(ctx, [&](const std::string& public_key) -> base::Status {
        return base::replace_file_atomic(record.parent_path(), record.filename().string(), public_key);
      });
      // Code 1 marks a verification mismatch and 2 any other failure; a code is only ever set on a
      // failure, so one failed round keeps the child's code nonzero.
      if (!pub.ok()) code = pub.error() == "Key storage verification failed: stored key doesn't match" ? 1 : 2;
    }
    return code;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  auto stored = stored_public_key(ctx_);
  ASSERT_TRUE(stored.ok() && *stored);
  // Each record is written under the same lock as its store, so the last record names the key the
  // file ends with.
  EXPECT_EQ(**stored, read_text(record));
}

TEST_F(KeysTest, ARecordThatFailsIsTheAnswerAndTheKeyStaysStored) {
  // The record's error is returned as it is, after the key was already stored and verified.
  auto pub = keys_generate_and_store(ctx_, [](const std::string&) -> base::Status { return base::err("no record"); });
  ASSERT_FALSE(pub.ok());
  EXPECT_EQ(pub.error(), "no record");
  EXPECT_TRUE(fs::exists(key_file()));
}

TEST(PublicKey, KnownVectorAndStrictDecoding) {
  // RFC 7748 section 6.1: Alice's private key and public key.
  const std::string alice_private = base::base64_encode(std::string(
      "\x77\x07\x6d\x0a\x73\x18\xa5\x7d\x3c\x16\xc1\x72\x51\xb2\x66\x45\xdf\x4c\x2f\x87\xeb\xc0\x99\x2a\xb1\x77\xfb\xa5\x1d\xb9\x2c\x2a",
      32));
  const std::string alice_public = base::base64_encode(std::string(
      "\x85\x20\xf0\x09\x89\x30\xa7\x54\x74\x8b\x7d\xdc\xb4\x3e\xf7\x5a\x0d\xbf\x3a\x0d\x26\x38\x1a\xf4\xeb\xa4\xa9\x8e\xaa\x9b\x4e\x6a",
      32));
  EXPECT_EQ(public_key_from_private(alice_private).value(), alice_public);

  // Both decode as base64 but fail the 32-byte check.
  const std::string k31 = base::base64_encode(std::string(31, 'a'));
  const std::string k33 = base::base64_encode(std::string(33, 'a'));
  EXPECT_EQ(public_key_from_private(k31).error(), "Private key must be 32 bytes");
  EXPECT_EQ(public_key_from_private(k33).error(), "Private key must be 32 bytes");
  // Without its padding the key is 43 characters; the second string puts a space inside the key.
  const std::string no_pad = std::string(kKey).substr(0, 43);
  const std::string blank = std::string(kKey).substr(0, 10) + " " + std::string(kKey).substr(11);
  // The literal differs from kKey only in the character before the padding, and the decoder must
  // still reject it.
  for (const auto& bad : {no_pad, blank, std::string("YGrvnLMbMGbSdS5F9kA9aNsvVUk3U7hCM3Hyg8cWnF9=")})
    EXPECT_EQ(public_key_from_private(bad).error().rfind("Invalid base64 private key: ", 0), 0u) << bad;
}

TEST(PublicKey, GeneratedPairsHaveTheTextForm) {
  // keypair_generate draws its bytes from RAND_bytes, so each run gives a different pair; only the
  // text form and the derivation are checked.
  auto pair = keypair_generate();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->private_key.size(), 44u);
  EXPECT_EQ(pair->public_key.size(), 44u);
  EXPECT_EQ(pair->private_key.back(), '=');
  EXPECT_EQ(public_key_from_private(pair->private_key).value(), pair->public_key);
}

}  // namespace
}  // namespace korvane::plugins::vpn
