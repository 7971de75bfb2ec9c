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
