/*
 * Tests the start-up helpers: where debug.log goes, the banner block written on each start, the
 * local-time text, the browser-argument variable that start_process sets, and the dedicated thread
 * that builds the application context. File tests work inside a TempTree, and environment changes
 * go through EnvOverride.
 */
#include "lib/run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <stdexcept>

#include "base/file.h"
#include "base/test_support.h"

namespace korvane::hub {
namespace {

// With a roaming folder the log sits in its KorvaneHub subfolder. When the folder cannot be found,
// the path falls back to a relative KorvaneHub folder below the working directory.
TEST(Banner, DebugLogLivesInTheRoamingFolderOrBelowTheCurrentOne) {
  EXPECT_EQ(debug_log_path(std::filesystem::path("/home/u/.config")), "/home/u/.config/KorvaneHub/debug.log");
  EXPECT_EQ(debug_log_path(base::err("no home")), "./KorvaneHub/debug.log");
}

TEST(Banner, EachStartAppendsABlockOfFourLines) {
  base::testing::TempTree tree;
  auto file = tree.root() / "roaming/KorvaneHub/debug.log";
  // Two start/end pairs with different timestamps are written. Each pair appends one block, so the
  // file must hold both blocks in write order. The test itself makes none of the folders above the
  // file.
  for (const char* when : {"2026-01-02 03:04:05", "2026-01-02 03:04:09"}) {
    write_banner_start(file, when);
    write_banner_end(file);
  }
  auto text = base::read_file(file);
  ASSERT_TRUE(text.ok());
  std::string block1 = "\n=== KorvaneHub starting at 2026-01-02 03:04:05 ===\nLog file: " + file.string() +
                       "\nSetting WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS...\n"
                       "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS set; launching the desktop shell\n";
  std::string block2 = block1;
  // find hits the first occurrence of the time, which is in the header line, so only the timestamp
  // changes.
  block2.replace(block2.find("03:04:05"), 8, "03:04:09");
  EXPECT_EQ(*text, block1 + block2);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking keeps the permission bits only: the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Banner, AFileThatCannotBeOpenedIsSkipped) {
  base::testing::TempTree tree;
  // A folder where the file should be: both opens fail, nothing is written, nothing throws.
  auto file = tree.root() / "KorvaneHub/debug.log";
  // A directory at the file's path makes every open fail, and the calls must return without
  // throwing.
  std::filesystem::create_directories(file);
  write_banner_start(file, "2026-01-02 03:04:05");
  write_banner_end(file);
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(Banner, TheFourthLineNeedsTheFileToExist) {
  base::testing::TempTree tree;
  auto file = tree.root() / "debug.log";
  // Called alone, the end call appends only to an existing file, so it creates nothing.
  write_banner_end(file);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Banner, LocalTimeIsFormattedToTheSecond) {
  base::testing::EnvOverride env;
  // TZ=UTC plus tzset makes local time equal UTC, so the expected text is fixed. Both are undone
  // at the end so later tests see the default zone.
  env.set("TZ", "UTC");
  tzset();
  EXPECT_EQ(local_time_text(0), "1970-01-01 00:00:00");
  EXPECT_EQ(local_time_text(1767322800), "2026-01-02 03:00:00");
  env.unset("TZ");
  tzset();
}

TEST(Banner, StartProcessSetsTheBrowserArgumentsEvenWithoutALogFile) {
  base::testing::TempTree tree;
  base::testing::EnvOverride env;
  // The roaming folder is a file: the banner cannot be written, start-up goes on.
  auto blocker = tree.write("config", "x");
  // XDG_CONFIG_HOME names a regular file, so no roaming folder can exist below it. The variable is
  // unset first so the check sees the value start_process writes, not an inherited one.
  env.set("XDG_CONFIG_HOME", blocker.string());
  env.unset(kBrowserArgumentsVariable);
  start_process();
  const char* value = ::getenv(kBrowserArgumentsVariable);
  ASSERT_TRUE(value);
  EXPECT_EQ(std::string(value),
            "--js-flags=--max-old-space-size=512 --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,"
            "msFloatyMode,msEdgeDesignerUI --disable-gpu --disable-gpu-compositing --disable-gpu-rasterization "
            "--use-gl=swiftshader --in-process-gpu");
  // Pinning the length catches stray or missing spaces where the string literals join.
  EXPECT_EQ(std::string(value).size(), 234u);
}

TEST(ContextThread, BuildsOnItsOwnThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  auto main_id = pthread_self();
  // The builder records its own stack size and whether it runs on a thread other than the
  // caller's. The product name shows the built context is handed back.
  auto ctx = build_on_context_thread([&]() -> base::Result<AppContext> {
    pthread_attr_t attr;
    // If the attributes cannot be read, stack stays 0 and the size check fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    other_thread = !pthread_equal(pthread_self(), main_id);
    AppContext c;
    c.config.product_name = "KorvaneHub";
    return c;
  });
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_EQ(ctx.config.product_name, "KorvaneHub");
}

TEST(ContextThreadDeathTest, AFailedOrThrowingBuildEndsTheProcessWith101) {
  // The threadsafe style re-executes the test binary for each death check, which avoids forking a
  // process that already runs the context thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An error result and a thrown exception both end the process with code 101, with the cause
  // appended to the same message.
  EXPECT_EXIT(build_on_context_thread([]() -> base::Result<AppContext> { return base::err("bad constant"); }),
              ::testing::ExitedWithCode(101),
              "the generated application context panicked during its creation: bad constant");
  EXPECT_EXIT(build_on_context_thread([]() -> base::Result<AppContext> { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "the generated application context panicked during its creation: boom");
}

}  // namespace
}  // namespace korvane::hub
