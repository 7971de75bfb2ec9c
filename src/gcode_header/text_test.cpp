/*
 * Checks windows_file_name against a table. Plain, relative, drive, drive-relative, UNC, verbatim
 * and POSIX paths give their last component, and trailing separators and "." are skipped. Bare
 * prefixes, roots, empty input and a final ".." give no name, while " .. " is kept as an ordinary
 * name.
 */
#include "gcode_header/text.h"

#include <gtest/gtest.h>

using namespace korvane::hub::gcode;

TEST(WindowsFileName, LastComponent) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: no name
  } cases[] = {
      {"x.gcode", "x.gcode"},
      {"../../x.gcode", "x.gcode"},
      {"C:\\Users\\me\\Desktop\\part.gcode", "part.gcode"},
      {"C:/Users/me/part.gcode", "part.gcode"},
      {"dir\\sub/mixed.gcode", "mixed.gcode"},
      {"folder/", "folder"},
      {"folder\\\\", "folder"},
      {"a/.", "a"},
      {"C:x.gcode", "x.gcode"},
      {"\\\\server\\share\\x.gcode", "x.gcode"},
      {"//server/share/x.gcode", "x.gcode"},
      {"\\\\?\\C:\\x.gcode", "x.gcode"},
      {"\\\\?\\UNC\\server\\share\\x.gcode", "x.gcode"},
      {"/home/me/part.gcode", "part.gcode"},
      {" .. ", " .. "},
      {"C:", nullptr},
      {"C:/", nullptr},
      {"C:\\", nullptr},
      {"/", nullptr},
      {"\\", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"..", nullptr},
      {"\\\\server\\share", nullptr},
      {"\\\\server\\share\\", nullptr},
      {"\\\\.\\COM1", nullptr},
      {"\\\\?\\C:", nullptr},
  };
  for (const auto& c : cases) {
    auto name = windows_file_name(c.path);
    if (c.name) {
      ASSERT_TRUE(name.has_value()) << c.path;
      EXPECT_EQ(*name, c.name) << c.path;
    } else {
      // The streamed message is evaluated only when EXPECT_FALSE fails, which is exactly when
      // `name` holds a value, so `*name` is read only then.
      EXPECT_FALSE(name.has_value()) << c.path << " gave " << *name;
    }
  }
}
