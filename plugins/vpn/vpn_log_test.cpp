/*
 * Tests vpn_log_to against a temporary tree, with a sink that records the standard-error lines.
 * The cases cover creating the folder and file with owner-only mode, appending across calls, one
 * stamp per message, byte-exact UTF-8, delivery to standard error when the file cannot be written,
 * and no lost lines under four concurrent writers.
 */
#include "plugins/vpn/vpn_log.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/test_support.h"

namespace korvane::plugins::vpn {
namespace {

namespace fs = std::filesystem;

using base::testing::read_text;

class VpnLogTest : public ::testing::Test {
 protected:
  void log(std::string_view message) {
    // The local data folder is tree/local, so messages land at the path that file() returns.
    vpn_log_to(message, base::Result<fs::path>(tree_.root() / "local"),
               [this](std::string_view line) { err_.emplace_back(line); });
  }
  fs::path file() const { return tree_.root() / "local/tech.korvane.hub/vpn.log"; }
  base::testing::TempTree tree_;
  std::vector<std::string> err_;
};

TEST_F(VpnLogTest, TheFirstMessageCreatesFolderAndFile) {
  log("[vpn] Creating adapter");
  EXPECT_EQ(err_, std::vector<std::string>{"[vpn] Creating adapter"});
  const auto text = read_text(file());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] \[vpn\] Creating adapter\n)"))) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the permission bits are compared, against the mode open passes when it creates the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VpnLogTest, LaterRunsAppendAndNothingIsCut) {
  log("[vpn] first run");
  log("[vpn] second run");
  const auto text = read_text(file());
  EXPECT_NE(text.find(" [vpn] first run\n"), std::string::npos);
  EXPECT_NE(text.find(" [vpn] second run\n"), std::string::npos);
  EXPECT_LT(text.find("first run"), text.find("second run"));
}

TEST_F(VpnLogTest, AMultiLineMessageHasOneTime) {
  log("[vpn] Route table:\nline one\nline two");
  const auto text = read_text(file());
  // Embedded line feeds are kept as they are, so only the first line of the message carries a
  // stamp.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d \[vpn\] Route table:\nline one\nline two\n)"))) << text;
}

TEST_F(VpnLogTest, CyrillicIsWrittenAsUtf8) {
  log("[vpn] MTU не установлен");
  // Searches for the raw UTF-8 bytes of the message's Cyrillic text, so any re-encoding would fail
  // the match.
  EXPECT_NE(read_text(file()).find("[vpn] MTU \xD0\xBD\xD0\xB5 \xD1\x83\xD1\x81\xD1\x82"), std::string::npos);
}

TEST_F(VpnLogTest, AnUnwritableFileStillReachesStandardError) {
  // A folder in the file's place cannot be opened for appending (also as root).
  fs::create_directories(file());
  log("[vpn] still here");
  EXPECT_EQ(err_, std::vector<std::string>{"[vpn] still here"});
  // A failed folder lookup skips the file entirely, and the message still reaches the sink.
  vpn_log_to("[vpn] no folder", base::Result<fs::path>(base::err("none")),
             [this](std::string_view line) { err_.emplace_back(line); });
  EXPECT_EQ(err_.back(), "[vpn] no folder");
}

TEST_F(VpnLogTest, ConcurrentCallersNeverLoseALine) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        vpn_log_to(fmt::format("[vpn] t{} m{}", t, i), base::Result<fs::path>(tree_.root() / "local"),
                   [](std::string_view) {});
    });
  for (auto& t : threads) t.join();
  std::istringstream lines(read_text(file()));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d\d:\d\d:\d\d \[vpn\] t\d m\d+)"))) << line;
    ++count;
  }
  // Four threads times 50 messages gives 200 lines. Each line must match the whole pattern, so two
  // writes mixed within one line would fail.
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace korvane::plugins::vpn
