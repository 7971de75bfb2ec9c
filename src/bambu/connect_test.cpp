/*
 * Tests the import URL, byte-for-byte agreement of percent_encode with node's encodeURIComponent,
 * the order of the hand-off's checks and the handler query. Each test uses an Opener that records
 * every call.
 */
#include "bambu/connect.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/test_support.h"

namespace korvane::hub::bambu {
namespace {

namespace fs = std::filesystem;

// Records each URI even when refusing it, so the open_failed case shows an attempted open. It also
// records every scheme asked about.
class RecordingOpener final : public platform::Opener {
 public:
  base::Status open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (refuse) return base::err("refused");
    return {};
  }
  base::Status open_path(const fs::path&) override { return base::err("unused"); }
  bool has_default_handler(const std::string& scheme) override {
    asked.push_back(scheme);
    return installed;
  }

  bool installed = true;
  bool refuse = false;
  std::vector<std::string> opened;
  std::vector<std::string> asked;
};

TEST(BambuConnect, TheImportUrl) {
  EXPECT_EQ(bambu_connect_url("C:\\Jobs\\A B.gcode.3mf", "A B.gcode.3mf"),
            "bambu-connect://import-file?path=C%3A%5CJobs%5CA%20B.gcode.3mf&name=A%20B.gcode.3mf&version=1.0.0");
  EXPECT_EQ(percent_encode("Деталь 'v2'~(1)*!.gcode.3mf"),
            "%D0%94%D0%B5%D1%82%D0%B0%D0%BB%D1%8C%20'v2'~(1)*!.gcode.3mf");
}

// Every byte value, and texts with characters of every UTF-8 length, against the browser's own
// encoder as Node ships it.
TEST(BambuConnect, PercentEncodingMatchesEncodeUriComponent) {
  // Needs node on the PATH; without it the test is skipped, not failed.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  std::vector<std::string> texts;
  // Every byte from 1 to 127, each followed by an x.
  for (int c = 1; c < 0x80; ++c) texts.push_back(std::string(1, static_cast<char>(c)) + "x");
  texts.push_back("/home/user/Печать/Деталь №1 (v2) [final]; #3 & more?.gcode.3mf");
  // Characters of four, three and two UTF-8 bytes, plus DEL.
  texts.push_back("emoji \xF0\x9F\x98\x80 and \xE2\x82\xAC and \xC3\xA9 \x7F");
  texts.push_back("\"quotes\" 'apostrophe' `grave` {curly} |bar| ^caret^ \\back\\ @at +plus =eq ,comma $dollar %pct");
  base::testing::TempTree tree;
  // The texts reach node through a JSON file, so none of them pass through shell quoting. Only the
  // file path is quoted in the command.
  const fs::path input = tree.write("texts.json", base::json::dump(base::json::Json(texts)));
  const std::string command = "node -e 'const t = JSON.parse(require(\"fs\").readFileSync(process.argv[1], \"utf8\"));"
                              " process.stdout.write(JSON.stringify(t.map(encodeURIComponent)))' '" +
                              input.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) output.append(buf.data(), n);
  auto expected = base::json::parse_strict(output);
  ASSERT_TRUE(expected.ok()) << output;
  // The sizes must match before indexing the expected array by position.
  ASSERT_EQ(expected->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(percent_encode(texts[i]), (*expected)[i].get<std::string>()) << texts[i];
}

struct HandoffCase {
  const char* what;
  std::string path;
  bool installed;
  bool refuse;
  // An empty code means the hand-off must succeed.
  std::string code;  // empty: success
};

TEST(BambuConnect, HandoffChecksInOrder) {
  base::testing::TempTree tree;
  const fs::path root = tree.root();
  tree.write("Part.GCODE.3MF", "x");
  tree.write(".gcode.3mf", "x");
  tree.write("plain.3mf", "x");
  tree.write("plain.gcode", "x");
  tree.write("Печать/Деталь 1.gcode.3mf", "x");
  fs::create_directories(root / "folder.gcode.3mf");
  // The link's target is a regular file with an upper-case suffix.
  fs::create_symlink(root / "Part.GCODE.3MF", root / "link.gcode.3mf");
  const std::string cwd = fs::current_path();
  // Inside root, the relative "Part.GCODE.3MF" names a real file, so the first case fails only for
  // being relative. The old directory is restored at the end.
  fs::current_path(root);

  // Each failing case passes every earlier check, which pins the order. For example, a missing
  // file with no handler still gives not_a_file, so the file check precedes the handler check.
  const HandoffCase cases[] = {
      {"relative path of an existing file", "Part.GCODE.3MF", true, false, "not_a_file"},
      {"missing file", (root / "none.gcode.3mf").string(), false, false, "not_a_file"},
      {"directory", (root / "folder.gcode.3mf").string(), true, false, "not_a_file"},
      {".3mf alone", (root / "plain.3mf").string(), false, false, "not_sliced"},
      {".gcode alone", (root / "plain.gcode").string(), true, false, "not_sliced"},
      {"handler missing", (root / "Part.GCODE.3MF").string(), false, false, "not_installed"},
      {"desktop refuses", (root / "Part.GCODE.3MF").string(), true, true, "open_failed"},
      {"upper-case suffix", (root / "Part.GCODE.3MF").string(), true, false, ""},
      {"suffix only", (root / ".gcode.3mf").string(), true, false, ""},
      {"link to a file", (root / "link.gcode.3mf").string(), true, false, ""},
      {"Cyrillic", (root / "Печать/Деталь 1.gcode.3mf").string(), true, false, ""},
  };
  // A fresh opener and log capture per case keep calls and log lines from leaking between cases.
  for (const auto& c : cases) {
    RecordingOpener opener;
    opener.installed = c.installed;
    opener.refuse = c.refuse;
    base::log::Capture capture;
    auto st = bambu_connect_handoff(opener, c.path);
    if (c.code.empty()) {
      ASSERT_TRUE(st.ok()) << c.what << ": " << st.error();
      ASSERT_EQ(opener.opened.size(), 1u) << c.what;
      // The URL carries the path as given, and the name is that path's last component.
      EXPECT_EQ(opener.opened[0], bambu_connect_url(c.path, fs::path(c.path).filename().string())) << c.what;
      const auto lines = capture.lines();
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0].level, base::log::Level::Info);
      EXPECT_EQ(lines[0].target, kConnectTarget);
      EXPECT_EQ(lines[0].text, "Отправка в Bambu Connect");
    } else {
      EXPECT_EQ(st.error(), c.code) << c.what;
      EXPECT_TRUE(capture.lines().empty()) << c.what;
      // Only open_failed may have attempted an open; every earlier failure must stop before the
      // opener is called.
      if (c.code != "open_failed") {
        EXPECT_TRUE(opener.opened.empty()) << c.what;
      }
    }
  }
  fs::current_path(cwd);
}

// Each status call asks the opener once, with the bambu-connect scheme.
TEST(BambuConnect, HandlerStatus) {
  RecordingOpener opener;
  EXPECT_EQ(bambu_connect_handler_status(opener), "installed");
  opener.installed = false;
  EXPECT_EQ(bambu_connect_handler_status(opener), "missing");
  EXPECT_EQ(opener.asked, (std::vector<std::string>{"bambu-connect", "bambu-connect"}));
}

}  // namespace
}  // namespace korvane::hub::bambu
