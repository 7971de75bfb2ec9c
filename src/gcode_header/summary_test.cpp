// The header reader: fixture files for the slicer comment forms, generated large files with the
// block markers in and between the two windows, and the refusals of the opening steps.
#include "gcode_header/summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace fs = std::filesystem;
using namespace korvane;
using namespace korvane::hub::gcode;
using Json = nlohmann::ordered_json;

namespace {

// Resolves a fixture name inside the testdata folder under the directory that
// base::testing::source_dir() returns.
fs::path fixture(const char* name) { return base::testing::source_dir() / "src/gcode_header/testdata" / name; }

// Reads a real file through the full path-checking reader. A refusal fails the test through
// EXPECT_TRUE, yet an empty Json is still returned, so the caller's key lookups compare against
// null instead of reaching into an error result.
Json summary_of(const fs::path& path) {
  auto r = read_gcode_header(path.string());
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? gcode_header_summary_json(*r) : Json();
}

// Summarizes text held in memory, passing an empty second argument, and removes file_name and size
// so that a case compares only the keys parsed from the text.
Json summary_of_text(std::string_view text) {
  GcodeHeaderSummary s;
  summarize_gcode(text, {}, s);
  auto j = gcode_header_summary_json(s);
  j.erase("file_name");
  j.erase("size");
  return j;
}

// A file of exactly `size` bytes: filler lines with the given lines placed at offsets.
class LargeFile {
 public:
  // Builds the file from one block of whole filler lines of 26 bytes each. The block grows until
  // it reaches 1 MiB, so it ends at 40,330 lines or 1,048,580 bytes, and it is written again and
  // again until exactly `size` bytes exist.
  LargeFile(const fs::path& path, std::uint64_t size) : path_(path), size_(size) {
    std::ofstream out(path, std::ios::binary);
    std::string line = "G1 X1.000 Y1.000 E0.01000\n";
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    // The last write is cut to what remains, so the file may end in a partial filler line. For
    // 10,000,000 bytes that is nine full blocks followed by 562,780 more bytes.
    for (std::uint64_t at = 0; at < size; at += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at)));
  }
  // Writes `text` so that it starts at `offset`, on lines of its own.
  void put(std::uint64_t offset, const std::string& text) {
    // Opened without O_TRUNC, so the filler around the written text stays in place and the file
    // keeps its size.
    int fd = ::open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The framing newline goes one byte before `offset`, so the text itself begins exactly at
    // `offset` and cannot merge with the filler line before it. For the same reason `offset` must
    // be at least 1.
    std::string framed = "\n" + text + "\n";
    ASSERT_EQ(::pwrite(fd, framed.data(), framed.size(), static_cast<off_t>(offset - 1)),
              static_cast<ssize_t>(framed.size()));
    ::close(fd);
  }
  // First byte of the tail window, counted back from the end of the file by kTailWindow; the file
  // must be at least that large.
  std::uint64_t tail_start() const { return size_ - kTailWindow; }

 private:
  fs::path path_;
  std::uint64_t size_;
};

}  // namespace

// Each expected summary lists every key, with null for values that are absent or refused. For
// example, sliced_full's 93784 seconds is 1d 2h 3m 4s, or 86,400 + 7,200 + 180 + 4.
TEST(GcodeHeaderFixtures, Summaries) {
  struct Case {
    const char* file;
    // Expected JSON text. Parsing it and dumping it again removes spacing differences, while
    // ordered_json keeps the member order.
    const char* summary;
  } cases[] = {
      {"sliced_full.gcode",
       R"({"file_name":"sliced_full.gcode","size":591,"printer_model":"Bambu Lab P1S","nozzle_mm":0.4,"layer_height_mm":0.2,"filament_type":"PLA","filament_colour":"#FF8800","est_grams":12.5,"est_print_secs":93784,"layer_count":250})"},
      {"crlf_compact.gcode",
       R"({"file_name":"crlf_compact.gcode","size":369,"printer_model":"Original Prusa MK4","nozzle_mm":0.6,"layer_height_mm":0.15,"filament_type":"PETG","filament_colour":"#00AAFF","est_grams":7.5,"est_print_secs":5400,"layer_count":120})"},
      {"refused_values.gcode",
       R"({"file_name":"refused_values.gcode","size":445,"printer_model":null,"nozzle_mm":null,"layer_height_mm":null,"filament_type":null,"filament_colour":null,"est_grams":null,"est_print_secs":null,"layer_count":null})"},
      {"not_utf8.gcode",
       R"({"file_name":"not_utf8.gcode","size":153,"printer_model":"Caf\ufffd \ufffd printer","nozzle_mm":null,"layer_height_mm":null,"filament_type":"é-PLA","filament_colour":null,"est_grams":null,"est_print_secs":605,"layer_count":null})"},
      {"empty.gcode",
       R"({"file_name":"empty.gcode","size":0,"printer_model":null,"nozzle_mm":null,"layer_height_mm":null,"filament_type":null,"filament_colour":null,"est_grams":null,"est_print_secs":null,"layer_count":null})"},
      {"end_before_start.gcode",
       R"({"file_name":"end_before_start.gcode","size":71,"printer_model":"start after end","nozzle_mm":null,"layer_height_mm":null,"filament_type":null,"filament_colour":null,"est_grams":null,"est_print_secs":null,"layer_count":null})"},
      {"odd_numbers.gcode",
       R"({"file_name":"odd_numbers.gcode","size":240,"printer_model":"X1C","nozzle_mm":null,"layer_height_mm":null,"filament_type":null,"filament_colour":null,"est_grams":2.5,"est_print_secs":0,"layer_count":null})"},
  };
  // Each file goes through read_gcode_header, so file_name and size come from the file on disk.
  for (const auto& c : cases) {
    Json got = summary_of(fixture(c.file));
    // The member order is part of the answer.
    EXPECT_EQ(got.dump(), Json::parse(c.summary).dump()) << c.file;
  }
}

// Config keys such as nozzle_diameter, layer_height, filament_colour and printer_model count only
// between the block markers. They match case-sensitively and allow spaces or tabs around the
// marker and the "=". List values take their first item, so "0.4,0.4" gives 0.4. A colour needs
// six hex digits and comes out in upper case, and printer_model keeps its commas.
TEST(GcodeHeaderText, EdgeList) {
  struct Case {
    const char* text;
    // The summary key that this case checks.
    const char* key;
    // The expected value, or nullptr when the text must leave the key null.
    Json value;
  } cases[] = {
      {";CONFIG_BLOCK_START\n;nozzle_diameter = 0.4,0.4\n;CONFIG_BLOCK_END\n", "nozzle_mm", 0.4},
      {";CONFIG_BLOCK_START\n;nozzle_diameter = -1\n;CONFIG_BLOCK_END\n", "nozzle_mm", nullptr},
      {";layer_height = 0.2\n;CONFIG_BLOCK_START\n;CONFIG_BLOCK_END\n;layer_height = 0.2\n", "layer_height_mm", nullptr},
      {";CONFIG_BLOCK_START\n;layer_height=0.2\n;CONFIG_BLOCK_END\n", "layer_height_mm", 0.2},
      {";CONFIG_BLOCK_START\n;Layer_Height = 0.2\n;CONFIG_BLOCK_END\n", "layer_height_mm", nullptr},
      {";CONFIG_BLOCK_START\n;layer_height\n;CONFIG_BLOCK_END\n", "layer_height_mm", nullptr},
      {"   ;   CONFIG_BLOCK_START  \n\t; layer_height =\t0.25 \n;CONFIG_BLOCK_END\n", "layer_height_mm", 0.25},
      {";CONFIG_BLOCK_START\n;filament_colour = #ff8800;#00ff00\n", "filament_colour", "#FF8800"},
      {";CONFIG_BLOCK_START\n;filament_colour = #F80\n", "filament_colour", nullptr},
      {";CONFIG_BLOCK_START\n;filament_colour = red\n", "filament_colour", nullptr},
      {";CONFIG_BLOCK_START\n;filament_colour = #ABCDEG\n", "filament_colour", nullptr},
      {";CONFIG_BLOCK_START\n;printer_model = A, B\n", "printer_model", "A, B"},
      {";total filament used [g] = 12.5\n;filament used [g] = 3.0,4.5\n", "est_grams", 12.5},
      {";filament used [g] = 3.0,4.5\n", "est_grams", 7.5},
      {";total filament used [g] = 0\n;filament used [g] = 3.0,4.5\n", "est_grams", 7.5},
      {";total filament used [g] = 1,,2\n", "est_grams", nullptr},
      {";estimated printing time (normal mode) = 1d 2h 3m 4s\n", "est_print_secs", 93784},
      {";estimated printing time (normal mode) = 1h 30m\n", "est_print_secs", 5400},
      {";estimated printing time (normal mode) = 1h30m\n", "est_print_secs", nullptr},
      {";estimated printing time (normal mode) = 1H\n", "est_print_secs", nullptr},
      {";estimated printing time (normal mode) = 90\n", "est_print_secs", nullptr},
      {";estimated printing time (normal mode) = +5m\n", "est_print_secs", nullptr},
      {";estimated printing time (normal mode) = 1w\n", "est_print_secs", nullptr},
      {";estimated printing time (normal mode) =\n", "est_print_secs", nullptr},
      {";estimated printing time (normal mode) = 213503982334602d\n", "est_print_secs", nullptr},
      {";estimated printing time (normal mode) = 18446744073709551615s\n", "est_print_secs", 18446744073709551615ull},
      {";estimated printing time (normal mode) = 18446744073709551615s 1s\n", "est_print_secs", nullptr},
      {";total layer number: 0\n;total layers count = 250\n", "layer_count", 250},
      {";total layer number: 7\n;total layers count = 250\n", "layer_count", 7},
      {";total layer number:+12\n", "layer_count", 12},
      {";total layer number: 18446744073709551616\n;total layer number: 3\n", "layer_count", 3},
      {";total layers count=5\n", "layer_count", nullptr},
  };
  // A nonzero total filament weight wins over the per-filament list, whose items are summed (3.0 +
  // 4.5 = 7.5). The print time takes whitespace-separated lowercase d/h/m/s parts and is null once
  // the sum passes 2^64 − 1, as 213503982334602 days × 86,400 does. A layer number that is 0 or
  // too large gives way to the other layer line.
  for (const auto& c : cases) {
    Json s = summary_of_text(c.text);
    EXPECT_EQ(s[c.key], c.value) << c.text;
  }
}

TEST(GcodeHeaderText, ConfigRange) {
  struct Case {
    const char* head;
    const char* tail;
    // Expected begin and end, or nullopt when no range should be found. A start with no end runs
    // to the last line. A start in the head stops at the head's line count. An end alone begins at
    // the tail's first line, so an empty tail gives (2, 1), whose begin lies past its end.
    std::optional<std::pair<std::size_t, std::size_t>> range;
  } cases[] = {
      {"a\nb\n", "", std::nullopt},
      {";CONFIG_BLOCK_START\nx\n;CONFIG_BLOCK_END\n", "", std::make_pair(1, 2)},
      {";CONFIG_BLOCK_START\n;CONFIG_BLOCK_START\nx\n", "", std::make_pair(2, 3)},  // the last start counts
      {";CONFIG_BLOCK_START\nx\n", "y\n;CONFIG_BLOCK_END\n", std::make_pair(1, 2)},  // stops at the head's end
      {"x\n", "y\n;CONFIG_BLOCK_START\nz\n;CONFIG_BLOCK_END\n", std::make_pair(3, 4)},
      {"x\n", "y\nz\n;CONFIG_BLOCK_END\n", std::make_pair(1, 3)},  // only the end: from the tail's first line
      {"x\n;CONFIG_BLOCK_END\n", "", std::make_pair(2, 1)},       // empty for a small file
  };
  for (const auto& c : cases) {
    auto lines = gcode_lines(c.head, c.tail);
    if (!c.range) {
      EXPECT_FALSE(lines.config) << c.head;
      continue;
    }
    ASSERT_TRUE(lines.config) << c.head;
    EXPECT_EQ(lines.config->begin, c.range->first) << c.head << "|" << c.tail;
    EXPECT_EQ(lines.config->end, c.range->second) << c.head << "|" << c.tail;
  }
}

// parse_decimal takes an optional sign, digits on at least one side of the point and an optional
// exponent. Too large a value becomes HUGE_VAL and too small a value becomes 0, while spaces,
// commas, hex, inf, nan and doubled signs or points are refused.
TEST(GcodeHeaderText, Numbers) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"0.4", 0.4}, {"+1", 1.0}, {"-2.5", -2.5}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"1E-2", 0.01},
      {"2.5e+1", 25.0}, {"1e400", HUGE_VAL}, {"1e-400", 0.0}, {"0.4 ", std::nullopt}, {"0,4", std::nullopt},
      {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"--1", std::nullopt}, {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
  EXPECT_EQ(sum_f64_list("3.0,4.5"), 7.5);
  // sum_f64_list allows spaces around each item but refuses an empty one, such as the item that
  // the trailing comma in "1," leaves.
  EXPECT_EQ(sum_f64_list(" 1 , 2 "), 3.0);
  EXPECT_EQ(sum_f64_list("1,"), std::nullopt);
  // The separators here are U+3000 and U+2003, so whitespace beyond ASCII also splits the parts:
  // 1m + 2s = 62.
  EXPECT_EQ(parse_print_secs("\u30001m\u20032s"), 62u);
}

// In whole-file mode the line that crosses kWholeFileLimit is dropped. The text is limit − 10 'x'
// bytes, a newline and a 26-byte line, and the head keeps limit − 9 bytes, up to and including
// that newline.
TEST(GcodeHeaderWindows, GrownSmallFileKeepsWholeLines) {
  std::string grown(kWholeFileLimit - 10, 'x');
  grown += "\nlast line cut by the limit";
  auto w = trim_windows(grown, {}, true);
  EXPECT_EQ(w.head.size(), kWholeFileLimit - 9);
  // With no newline anywhere up to the limit, nothing of the head is kept.
  EXPECT_EQ(trim_windows(std::string(kWholeFileLimit + 1, 'x'), {}, true).head, "");
  // In window mode the head keeps text through its last newline and the tail starts after its
  // first newline, because those edge lines may be cut.
  EXPECT_EQ(trim_windows("a\nb", "c\nd", false).head, "a\n");
  EXPECT_EQ(trim_windows("a\nb", "c\nd", false).tail, "d");
  // A tail without a newline has no whole line and yields nothing.
  EXPECT_EQ(trim_windows("ab", "cd", false).tail, "");
}

// Each test builds its file in a temporary tree. At 10,000,000 bytes the file is large enough that
// these tests expect only the head and tail windows to be read.
struct GcodeHeaderLarge : ::testing::Test {
  base::testing::TempTree tree;
  fs::path path = tree.root() / "large.gcode";
  static constexpr std::uint64_t kSize = 10'000'000;
};

// The start marker lies between the windows and is never seen, so the end marker in the tail alone
// opens the block from the tail's first whole line. printer_model and layer_height in the tail
// fall inside the block, nozzle_diameter after the end does not, and size still reports the whole
// file.
TEST_F(GcodeHeaderLarge, StartBetweenTheWindowsEndInTheTail) {
  LargeFile f(path, kSize);
  f.put(1'000'000, ";CONFIG_BLOCK_START\n;printer_model = never read");
  f.put(f.tail_start() + 5000, ";printer_model = from the tail\n;layer_height = 0.16");
  f.put(kSize - 5000, ";CONFIG_BLOCK_END\n;nozzle_diameter = 0.8");
  Json s = summary_of(path);
  EXPECT_EQ(s["size"], kSize);
  EXPECT_EQ(s["printer_model"], "from the tail");
  EXPECT_EQ(s["layer_height_mm"], 0.16);
  EXPECT_EQ(s["nozzle_mm"], nullptr);  // after the end marker
}

// A start marker in the head closes the block at the end of the head window. The end marker in the
// tail therefore pairs with nothing, and the tail's printer_model stays outside the block.
TEST_F(GcodeHeaderLarge, StartInTheHeadEndsWithTheHeadWindow) {
  LargeFile f(path, kSize);
  f.put(100, "; total layer number: 42\n;CONFIG_BLOCK_START\n;filament_type = ASA");
  f.put(f.tail_start() + 5000, ";printer_model = tail, outside the block\n;estimated printing time (normal mode) = 2h");
  f.put(kSize - 500, ";CONFIG_BLOCK_END\n; total filament used [g] = 33.25");
  Json s = summary_of(path);
  EXPECT_EQ(s["filament_type"], "ASA");
  EXPECT_EQ(s["printer_model"], nullptr);
  // Text keys are read from both windows.
  EXPECT_EQ(s["layer_count"], 42);
  // 2h gives 2 × 3,600 = 7,200 seconds.
  EXPECT_EQ(s["est_print_secs"], 7200);
  EXPECT_EQ(s["est_grams"], 33.25);
}

// Both markers and the weight line sit outside the two windows: the start 100 bytes past the head
// window, and the end about 200 bytes before the tail window.
TEST_F(GcodeHeaderLarge, MarkersOutsideBothWindowsAreNotSeen) {
  LargeFile f(path, kSize);
  f.put(kHeadWindow + 100, ";CONFIG_BLOCK_START\n;printer_model = between");
  f.put(f.tail_start() - 200, ";total filament used [g] = 5\n;CONFIG_BLOCK_END");
  Json s = summary_of(path);
  EXPECT_EQ(s["printer_model"], nullptr);
  EXPECT_EQ(s["est_grams"], nullptr);
}

TEST_F(GcodeHeaderLarge, LinesCutByAWindowEdgeAreDropped) {
  LargeFile f(path, kSize);
  // The head's last line runs past 65,536 bytes; the tail's first line starts before its window.
  f.put(kHeadWindow - 10, ";total layer number: 99");
  // The text starts 5 bytes before the tail window, so its first line is cut and dropped, leaving
  // 78 as the only whole layer line.
  f.put(f.tail_start() - 5, ";total layers count = 77\n;total layers count = 78");
  Json s = summary_of(path);
  EXPECT_EQ(s["layer_count"], 78);
}

// The first line is padded to 10 bytes past the head window, so the head holds no newline and no
// whole line.
TEST_F(GcodeHeaderLarge, HeadWithoutANewlineGivesNoHeadLines) {
  {
    std::ofstream out(path, std::ios::binary);
    std::string first = ";total layer number: 5 ";
    first.resize(kHeadWindow + 10, 'x');
    out << first << "\n";
    // Sized so the layer line lands near the end. After the 25 bytes of that framed line, 15 bytes
    // remain up to kSize, and the newline padding fills them.
    std::string filler(kSize - first.size() - 1 - 40, 'y');
    out << filler << "\n;total layers count = 6\n";
    out << std::string(kSize - (first.size() + 1 + filler.size() + 25), '\n');
  }
  // Checks the size arithmetic above, since the windows are placed from the file's size.
  ASSERT_EQ(fs::file_size(path), kSize);
  Json s = summary_of(path);
  EXPECT_EQ(s["layer_count"], 6);
}

TEST_F(GcodeHeaderLarge, WholeFileUpToTheLimit) {
  // Each round rebuilds the file at the same path, and std::ofstream truncates it first.
  for (std::uint64_t size : {kWholeFileLimit, kWholeFileLimit + 1}) {
    LargeFile f(path, size);
    // The line starts 5 bytes before the head window's edge and runs past it.
    f.put(kHeadWindow - 5, ";total layer number: 11");
    Json s = summary_of(path);
    // Read whole at the limit; one byte more and the line is cut by both window edges.
    if (size == kWholeFileLimit) EXPECT_EQ(s["layer_count"], 11);
    else EXPECT_EQ(s["layer_count"], nullptr);
  }
}

// A link to a regular file is read and named after the link itself. Directories, FIFOs and devices
// are refused as not regular files. A missing target, or a path that continues through a file,
// gives the system's error text. A path ending in "..", a bare drive root and an empty path are
// refused as invalid.
TEST(GcodeHeaderOpen, Refusals) {
  base::testing::TempTree tree;
  auto file = tree.write("real.gcode", ";total layer number: 3\n");
  fs::create_directory(tree.root() / "folder");
  fs::create_symlink(file, tree.root() / "link.gcode");
  fs::create_symlink(tree.root() / "missing", tree.root() / "dangling.gcode");
  // Opening a FIFO read-only can block until a writer appears, so this case also needs the refusal
  // to come without hanging.
  ASSERT_EQ(::mkfifo((tree.root() / "fifo.gcode").c_str(), 0600), 0);
  const std::string r = tree.root().string();
  struct Case {
    std::string path;
    // The one case with an empty error is expected to succeed.
    std::string error;  // empty: succeeds
  } cases[] = {
      {r + "/link.gcode", ""},
      {r + "/folder", "Cannot read " + r + "/folder: not a regular file"},
      {r + "/fifo.gcode", "Cannot read " + r + "/fifo.gcode: not a regular file"},
      {"/dev/null", "Cannot read /dev/null: not a regular file"},
      {r + "/missing.gcode", "Cannot read " + r + "/missing.gcode: No such file or directory"},
      {r + "/dangling.gcode", "Cannot read " + r + "/dangling.gcode: No such file or directory"},
      {r + "/real.gcode/", "Cannot read " + r + "/real.gcode/: Not a directory"},
      {r + "/..", "Invalid file path: " + r + "/.."},
      {"C:\\", "Invalid file path: C:\\"},
      {"", "Invalid file path: "},
  };
  for (const auto& c : cases) {
    auto s = read_gcode_header(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.path << ": " << s.error();
      // Only the link succeeds, and it reports the link's name, not the target's.
      EXPECT_EQ(s->file_name, "link.gcode");
      EXPECT_EQ(s->layer_count, 3u);
    } else {
      ASSERT_FALSE(s.ok()) << c.path;
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

TEST(GcodeHeaderOpen, AStagedFileStillOpenForWritingCanBeRead) {
  base::testing::TempTree tree;
  auto path = tree.root() / "open.gcode";
  // O_EXCL makes sure the file is new, and the descriptor stays open while the read happens.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  std::string text = ";CONFIG_BLOCK_START\n;printer_model = A1 mini\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The read comes before the writer closes, so the written bytes must be visible through a
  // separate open without a close first.
  Json s = summary_of(path);
  EXPECT_EQ(s["printer_model"], "A1 mini");
  ::close(fd);
}
