/*
 * Tests download_file_name against a table of header values and the names they propose, and checks
 * which bytes is_plain_header_text lets through.
 */
#include "file_transfer/file_name.h"

#include <gtest/gtest.h>

using korvane::hub::transfer::download_file_name;
using korvane::hub::transfer::is_plain_header_text;

namespace {

struct NameCase {
  const char* header;
  const char* proposed;
};

// No header at all proposes "download", as an empty one does.
TEST(DownloadFileName, NoHeaderProposesDownload) { EXPECT_EQ(download_file_name(std::nullopt), "download"); }

// "%2F" decodes to a slash before the last component is taken, so "dir%2Ffile.txt" gives
// "file.txt"; a "%" without two hex digits stays, "+" is no space, and "%FF" is no valid UTF-8, so
// it becomes EF BF BD.
TEST(DownloadFileName, Table) {
  const NameCase cases[] = {
      {"report.pdf", "report.pdf"},
      {"", "download"},
      // "Отчёт.pdf" percent-encoded as UTF-8, upper and lower case hex digits.
      {"%D0%9E%D1%82%D1%87%D1%91%D1%82.pdf", "Отчёт.pdf"},
      {"%d0%9e%d1%82%d1%87%d1%91%d1%82.pdf", "Отчёт.pdf"},
      {"100%.txt", "100%.txt"},
      {"a%zz.txt", "a%zz.txt"},
      {"a%4", "a%4"},
      {"a+b.txt", "a+b.txt"},
      {"%41%42.bin", "AB.bin"},
      {"dir/sub/file.gcode", "file.gcode"},
      {"dir\\sub\\file.gcode", "file.gcode"},
      {"dir%2Ffile.txt", "file.txt"},
      {"C:\\Users\\x\\plan.3mf", "plan.3mf"},
      {"C:", "download"},
      {"folder/", "folder"},
      {"folder/.", "folder"},
      {"a/..", "download"},
      {"..", "download"},
      {"/", "download"},
      {"%FF.bin", "\xEF\xBF\xBD.bin"},
      {"tab\there.txt", "tab\there.txt"},
  };
  // Streams the header into any failure so the failing row is named.
  for (const auto& c : cases) EXPECT_EQ(download_file_name(std::string_view(c.header)), c.proposed) << c.header;
}

TEST(PlainHeaderText, OnlyVisibleAsciiAndTab) {
  EXPECT_TRUE(is_plain_header_text(""));
  // "%20" passes as three visible characters: this check does no decoding.
  EXPECT_TRUE(is_plain_header_text("a b\t~%20"));
  EXPECT_FALSE(is_plain_header_text("\x7F"));
  EXPECT_FALSE(is_plain_header_text("a\x01" "b"));
  EXPECT_FALSE(is_plain_header_text("line\nbreak"));
  // Any byte of 0x80 and above fails, so UTF-8 text must arrive percent-encoded.
  EXPECT_FALSE(is_plain_header_text("Отчёт.pdf"));
}

}  // namespace
