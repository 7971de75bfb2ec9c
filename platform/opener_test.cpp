#include "platform/opener.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace korvane::platform {
namespace {
namespace fs = std::filesystem;

// A private desktop: the recorder application is the default for "korvanetest:" URLs and for
// folders, and writes the one argument it gets to a file. GIO reads the XDG variables once per
// process, so the tree and the variables stay for the life of the process.
struct Desktop {
  Desktop() {
    const fs::path root = tree.root();
    received = root / "received";
    const fs::path recorder =
        tree.write("bin/recorder", "#!/bin/sh\nprintf '%s' \"$1\" > '" + received.string() + ".part' && mv '" +
                                       received.string() + ".part' '" + received.string() + "'\n");
    ::chmod(recorder.c_str(), 0755);
    tree.write("data/applications/korvanetest-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
               "Exec=" + recorder.string() + " %u\n"
               "MimeType=x-scheme-handler/korvanetest;inode/directory;\n");
    tree.write("config/mimeapps.list",
               "[Default Applications]\n"
               "x-scheme-handler/korvanetest=korvanetest-recorder.desktop\n"
               "inode/directory=korvanetest-recorder.desktop\n");
    fs::create_directories(root / "system-data");
    fs::create_directories(root / "system-config");

    env.set("XDG_DATA_HOME", (root / "data").string());
    env.set("XDG_DATA_DIRS", (root / "system-data").string());
    env.set("XDG_CONFIG_HOME", (root / "config").string());
    env.set("XDG_CONFIG_DIRS", (root / "system-config").string());
    env.unset("XDG_CURRENT_DESKTOP");
  }

  base::testing::TempTree tree;
  base::testing::EnvOverride env;
  fs::path received;
};

class platform_opener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static Desktop shared;
    tree = &shared.tree;
    received = shared.received;
  }

  void SetUp() override { fs::remove(received); }

  // GIO starts the application and returns; wait for what it was given.
  static std::optional<std::string> wait_for_argument() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::ifstream in(received, std::ios::binary); in) {
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  static inline base::testing::TempTree* tree = nullptr;
  static inline fs::path received;
};

TEST_F(platform_opener, knows_which_schemes_have_a_default_application) {
  auto opener = make_system_opener();
  EXPECT_TRUE(opener->has_default_handler("korvanetest"));
  EXPECT_FALSE(opener->has_default_handler("korvanenothing"));
}

TEST_F(platform_opener, hands_the_uri_unchanged_as_one_argument) {
  auto opener = make_system_opener();
  const std::string uris[] = {
      "korvanetest://x?y=1",
      // Shell words mean nothing here: no shell is involved.
      "korvanetest://x?a=$(touch pwned)&b=`id`;c='q' \"d\"",
  };
  for (const auto& uri : uris) {
    SCOPED_TRACE(uri);
    fs::remove(received);
    auto status = opener->open_uri(uri);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(wait_for_argument(), uri);
  }
  EXPECT_FALSE(fs::exists(tree->root() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(platform_opener, opens_a_folder_whose_name_needs_escaping) {
  const fs::path folder = tree->root() / "log folder #1%";
  fs::create_directories(folder);

  auto status = make_system_opener()->open_path(folder);
  ASSERT_TRUE(status.ok()) << status.error();
  // GIO gives a local file to the application as a path, whole and as one argument.
  EXPECT_EQ(wait_for_argument(), folder.string());
}

TEST_F(platform_opener, failures_carry_the_gio_message) {
  auto opener = make_system_opener();
  auto no_handler = opener->open_uri("korvanenothing://x");
  ASSERT_FALSE(no_handler.ok());
  EXPECT_FALSE(no_handler.error().empty());

  auto relative = opener->open_path("relative/folder");
  ASSERT_FALSE(relative.ok());
  EXPECT_NE(relative.error().find("relative/folder"), std::string::npos) << relative.error();
}

}  // namespace
}  // namespace korvane::platform
