/*
 * Checks that the start-up script carries the origin check, the frozen key object and its fixed
 * property with no placeholder left, that keys are 64 lowercase hex characters and differ between
 * calls, and how extension_glob turns an extension into a case-insensitive pattern.
 */
#include "shell/gtk/start_script.h"

#include <gtest/gtest.h>

#include "shell/gtk/dialogs.h"

namespace korvane::shell::gtk {
namespace {

TEST(StartScript, HandsOutTheKeyOnOurOriginOnly) {
  auto text = start_script("0123abcd", "korvane://localhost", "korvane-ipc://localhost/");
  EXPECT_NE(text.find(R"(location.protocol !== "korvane:" || location.host !== "localhost")"), std::string::npos);
  EXPECT_NE(text.find(R"(Object.freeze({ secret: "0123abcd", rawEndpoint: "korvane-ipc://localhost/" }))"),
            std::string::npos);
  EXPECT_NE(text.find(R"(const fixed = { writable: false, configurable: false, enumerable: false };)"),
            std::string::npos);
  EXPECT_NE(text.find(R"(defineProperty(window, "__KORVANE_IPC__", { value: ipc, ...fixed }))"), std::string::npos);
  // No '@' left means every placeholder was filled.
  EXPECT_EQ(text.find('@'), std::string::npos);
}

TEST(StartScript, KeysAreFreshAndLong) {
  auto a = new_channel_secret();
  auto b = new_channel_secret();
  EXPECT_EQ(a.size(), 64u);
  // Two draws in a row must differ.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(FileFilters, ExtensionsMatchInAnyCase) {
  EXPECT_EQ(extension_glob("gcode"), "*.[gG][cC][oO][dD][eE]");
  // Letters become bracketed lower and upper case pairs; digits stay as they are.
  EXPECT_EQ(extension_glob("3mf"), "*.3[mM][fF]");
  // A non-letter such as '*' is bracketed on its own, so the pattern matches it literally.
  EXPECT_EQ(extension_glob("a*"), "*.[aA][*]");
}

}  // namespace
}  // namespace korvane::shell::gtk
