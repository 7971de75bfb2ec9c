#include "printer_http/credentials.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/test_support.h"

using namespace korvane;
using namespace korvane::hub::printer_http;
using base::testing::TempTree;

namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  std::string file_text() { return *base::read_file(folder_ / kCredentialsFile); }
  TempTree tree_;
  std::filesystem::path folder_ = tree_.root() / "printers";
  std::shared_ptr<platform::DataProtection> protection_ =
      platform::make_data_protection({platform::make_file_key_store(tree_.root() / "local" / "data-protection.key")});
  void SetUp() override { std::filesystem::create_directories(folder_); }
};

}  // namespace

TEST_F(CredentialsTest, NothingStoredLoadsAsEmptyObject) {
  EXPECT_EQ(load_printer_credentials(folder_, *protection_), "{}");
}

TEST_F(CredentialsTest, SavedDocumentIsProtectedAndLoadsBack) {
  const std::string doc = R"({"10.0.0.5":{"apiKey":"secret-key-123"}})";
  ASSERT_TRUE(save_printer_credentials(folder_, *protection_, doc).ok());
  auto stored = file_text();
  EXPECT_EQ(stored.find("secret-key-123"), std::string::npos);
  EXPECT_TRUE(platform::is_protected(stored));
  EXPECT_EQ(load_printer_credentials(folder_, *protection_), doc);
  // A fresh protection object (a restart) reads it with the key file.
  auto again = platform::make_data_protection({platform::make_file_key_store(tree_.root() / "local" / "data-protection.key")});
  EXPECT_EQ(load_printer_credentials(folder_, *again), doc);
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / kCredentialsFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CredentialsTest, EmptyPayloadIsNotTheEmptyObject) {
  ASSERT_TRUE(save_printer_credentials(folder_, *protection_, "").ok());
  EXPECT_EQ(load_printer_credentials(folder_, *protection_), "");
}

TEST_F(CredentialsTest, PlainFileOfAnEarlierVersionLoadsThenGetsProtected) {
  const std::string doc = "{\"a\": \"пароль\"}";
  tree_.write("printers/printer-credentials.json", doc);
  EXPECT_EQ(load_printer_credentials(folder_, *protection_), doc);
  ASSERT_TRUE(save_printer_credentials(folder_, *protection_, doc).ok());
  EXPECT_EQ(file_text().find("пароль"), std::string::npos);
  EXPECT_EQ(load_printer_credentials(folder_, *protection_), doc);
}

TEST_F(CredentialsTest, UnreadableContentLoadsAsEmptyObject) {
  tree_.write("printers/printer-credentials.json", "\xc3\x28 not utf-8");
  EXPECT_EQ(load_printer_credentials(folder_, *protection_), "{}");
  ASSERT_TRUE(save_printer_credentials(folder_, *protection_, "doc").ok());
  auto stored = file_text();
  stored.back() ^= 1;  // tampered
  tree_.write("printers/printer-credentials.json", stored);
  EXPECT_EQ(load_printer_credentials(folder_, *protection_), "{}");
  // Another user's key does not open it either.
  ASSERT_TRUE(save_printer_credentials(folder_, *protection_, "doc").ok());
  auto other = platform::make_data_protection({platform::make_file_key_store(tree_.root() / "other.key")});
  EXPECT_EQ(load_printer_credentials(folder_, *other), "{}");
}

TEST_F(CredentialsTest, FailedSaveKeepsTheOldDocument) {
  if (::geteuid() == 0) {
    // Root writes through permission bits; a folder that is a file fails for anyone.
    ASSERT_TRUE(save_printer_credentials(folder_, *protection_, "old").ok());
    auto blocked = tree_.root() / "blocked";
    tree_.write("blocked", "");
    auto st = save_printer_credentials(blocked, *protection_, "new");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("Не удалось записать printer-credentials.json: ", 0), 0u) << st.error();
    EXPECT_EQ(load_printer_credentials(folder_, *protection_), "old");
    return;
  }
  ASSERT_TRUE(save_printer_credentials(folder_, *protection_, "old").ok());
  ::chmod(folder_.c_str(), 0500);
  auto st = save_printer_credentials(folder_, *protection_, "new");
  ::chmod(folder_.c_str(), 0700);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Не удалось записать printer-credentials.json: ", 0), 0u) << st.error();
  EXPECT_EQ(load_printer_credentials(folder_, *protection_), "old");
}

// Without the file's lock nothing is written: a holder of the lock may remove any temporary of
// the file as a dead writer's.
TEST_F(CredentialsTest, WithoutTheFilesLockNothingIsWritten) {
  ASSERT_TRUE(save_printer_credentials(folder_, *protection_, "old").ok());
  std::filesystem::remove(folder_ / ".printer-credentials.json.lock");
  std::filesystem::create_symlink(tree_.root() / "elsewhere", folder_ / ".printer-credentials.json.lock");
  auto st = save_printer_credentials(folder_, *protection_, "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Не удалось записать printer-credentials.json: Too many levels of symbolic links");
  EXPECT_EQ(load_printer_credentials(folder_, *protection_), "old");
}
