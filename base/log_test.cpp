#include "base/log.h"
#include "base/test_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace korvane::base;

TEST(Log, TargetLevelsFilterByPrefix) {
  log::Config config;
  config.to_stdout = false;
  config.level = log::Level::Debug;
  config.target_levels = {{"korvane_bambu::mqtt", log::Level::Warn}};
  log::init(config);
  log::Capture cap;
  log::debug("korvane_bambu::mqtt::packet", "hidden {}", 1);
  log::warn("korvane_bambu::mqtt", "shown {}", 2);
  log::debug("korvane_bambu::mqttx", "other target {}", 3);
  log::write(log::Level::Info, "korvane_hub_lib::bambu", "Принтер подключён", {{"serial", "01S00A"}});
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "shown 2");
  EXPECT_EQ(lines[1].text, "other target 3");
  EXPECT_EQ(lines[2].text, "Принтер подключён serial=01S00A");
  log::shutdown();
}

TEST(Log, FileRotatesAndKeepsEveryFile) {
  korvane::base::testing::TempTree tree;
  const fs::path& dir = tree.root();
  log::Config config;
  config.to_stdout = false;
  config.folder = dir;
  config.file_name = "KorvaneHub";
  config.max_file_bytes = 40000;
  log::init(config);
  for (int i = 0; i < 1000; ++i) log::info("korvane_hub_lib", "line {:04} {}", i, std::string(60, 'x'));
  log::shutdown();

  std::uintmax_t total_lines = 0;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_LE(fs::file_size(e.path()), 40000u) << e.path();
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      ++total_lines;
      EXPECT_NE(line.find("[korvane_hub_lib][INFO] line "), std::string::npos) << line;
    }
  }
  EXPECT_GE(files, 3);
  EXPECT_EQ(total_lines, 1000u);
  EXPECT_TRUE(fs::exists(dir / "KorvaneHub.log"));
}

namespace {
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
}  // namespace

// Each line must be in the file as soon as it is written: a hub stopped by a signal or a crash
// must not leave an empty log behind.
TEST(Log, LinesReachTheFileWithoutAFlush) {
  korvane::base::testing::TempTree tree;
  log::Config config;
  config.to_stdout = false;
  config.folder = tree.root() / "logs";
  config.file_name = "KorvaneHub";
  log::init(config);
  log::info("korvane_hub_lib", "Setting up application");
  log::debug("korvane_hub_lib", "second line");
  std::string text = read_all(tree.root() / "logs" / "KorvaneHub.log");
  EXPECT_NE(text.find("[korvane_hub_lib][INFO] Setting up application"), std::string::npos) << text;
  EXPECT_NE(text.find("[korvane_hub_lib][DEBUG] second line"), std::string::npos) << text;
  log::shutdown();
}

// A user deleting the logs folder while the hub runs must not bring the hub down; the folder
// comes back at the next rotation (or within a second) and later lines reach it.
TEST(Log, SurvivesTheFolderBeingDeleted) {
  korvane::base::testing::TempTree tree;
  const fs::path dir = tree.root() / "logs";
  log::Config config;
  config.to_stdout = false;
  config.folder = dir;
  config.file_name = "KorvaneHub";
  config.max_file_bytes = 200;
  log::init(config);
  for (int i = 0; i < 5; ++i) log::info("korvane_hub_lib", "before {}", i);
  fs::remove_all(dir);
  for (int i = 0; i < 20; ++i) log::info("korvane_hub_lib", "after {} {}", i, std::string(40, 'y'));
  ASSERT_TRUE(fs::exists(dir / "KorvaneHub.log"));
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) all += read_all(e.path());
  EXPECT_NE(all.find("after 19 "), std::string::npos);

  // Without a rotation to trigger it, the unlinked file is noticed within a second.
  log::Config big = config;
  big.max_file_bytes = 1 << 20;
  log::init(big);
  log::info("korvane_hub_lib", "first");
  fs::remove_all(dir);
  ::usleep(1100 * 1000);
  log::info("korvane_hub_lib", "noticed");
  EXPECT_NE(read_all(dir / "KorvaneHub.log").find("noticed"), std::string::npos);
  log::shutdown();
}
