// The identity commands through the plugin, with shell scripts standing in for scutil and
// ifconfig. Each stand-in records its arguments and what its standard input is.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/runtime.h"
#include "base/test_support.h"
#include "plugins/device/plugin.h"
#include "shell/runtime/main_thread.h"
#include "shell/runtime/test_support.h"

namespace korvane::plugins::device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using shell::Reply;

using base::testing::read_text;

// Single-quoted for sh; the test's own paths only.
std::string quoted(const std::string& s) {
  // Builds a shell word from s by wrapping it in single quotes and turning each embedded quote
  // into '\'' (close the quote, add an escaped quote, reopen it). For example, a'b becomes
  // 'a'\''b'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each test gets its own temporary tree. The bin folder is created up front so the default search
// path always names an existing folder, even before a test writes any script into it.
class ToolsTest : public ::testing::Test {
 protected:
  ToolsTest() { fs::create_directories(bin()); }

  fs::path bin() const { return tree_.root() / "bin"; }
  // The file a script writes on each run. A test can check that this file does not exist to show
  // that the tool never ran.
  fs::path record(const std::string& tool) const { return tree_.root() / ("ran-" + tool); }

  // A stand-in that records "argv|stdin" and then runs `body`.
  void tool(const std::string& name, const std::string& body, const fs::path& dir = {}) {
    // An empty dir puts the script in bin(). Another folder lets a test place a second script with
    // the same name later on the search path.
    const auto folder = dir.empty() ? bin() : dir;
    fs::create_directories(folder);
    const auto path = folder / name;
    // The printf writes two lines: all arguments joined by spaces, then the target of the script's
    // descriptor 0 as read through /proc/self/fd/0. Because of the ">", each run replaces the
    // file, so it holds the last run only.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$*\" \"$(readlink /proc/self/fd/0)\" > " << quoted(record(name).string()) << "\n"
                        << body;
    // Without the execute bit the search would pass over the file, so the script would not run.
    fs::permissions(path, fs::perms::owner_all);
  }
  void printing(const std::string& name, const std::string& output, int code = 0) {
    // The output goes into a binary file that the script cats. Bytes such as \r or invalid UTF-8
    // then reach the plugin unchanged, without being quoted into the script text.
    const auto data = tree_.root() / ("out-" + name);
    std::ofstream(data, std::ios::binary) << output;
    tool(name, "cat " + quoted(data.string()) + "\nexit " + std::to_string(code) + "\n");
  }

  // A fresh runtime, app and plugin are built for every call, so the search path and time limit
  // apply to that call alone. The default path puts bin first and then /usr/bin:/bin, so sh, cat
  // and sleep can still be found.
  Reply call(const std::string& command, std::chrono::milliseconds limit = 5s,
             std::optional<std::string> search_path = std::nullopt) {
    base::Runtime rt{1, 1};
    shell::QueueMainThread main;
    shell::App app{rt, main};
    DevicePluginSettings settings;
    settings.app_data_dir = [this]() -> base::Result<fs::path> { return tree_.root() / "app"; };
    settings.tools.search_path = search_path ? *search_path : bin().string() + ":/usr/bin:/bin";
    settings.tools.time_limit = limit;
    app.register_plugin(make_device_plugin(settings));
    EXPECT_TRUE(app.setup_plugins().ok());
    // Blocks until the plugin replies to the command "plugin:device|<command>".
    auto reply = shell::testing::invoke_and_wait(app, "plugin:device|" + command);
    rt.shutdown();
    return reply;
  }

  // Turns a reply into one string for comparison. A failure becomes "failure: " plus its message,
  // and a JSON string comes back without quotes (Studio, not "Studio"). Any other JSON value is
  // dumped as text.
  static std::string answer(const Reply& r) {
    if (r.kind == Reply::Kind::Failure) return "failure: " + r.message;
    return r.json.is_string() ? r.json.get<std::string>() : r.json.dump();
  }

  base::testing::TempTree tree_;
};

// The ether line ends in a space and a \r\n. The expected MAC in the tests has neither, so both
// must be trimmed.
const char* const kIfconfig =
    "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
    "\toptions=400<CHANNEL_IO>\n"
    "\tether a4:83:e7:01:02:03 \r\n"
    "\tinet 192.168.1.20 netmask 0xffffff00 broadcast 192.168.1.255\n";

TEST_F(ToolsTest, TheStandInsFirstOnThePathAnswer) {
  printing("scutil", "Studio\n");
  printing("ifconfig", kIfconfig);
  // Later on the path and never to be run.
  tool("scutil", "echo Wrong\n", tree_.root() / "later");
  // bin comes before "later", so the scutil in bin is the one found.
  const std::string path = bin().string() + ":" + (tree_.root() / "later").string();
  EXPECT_EQ(answer(call("pc_name", 5s, path)), "Studio");
  // The record shows the arguments the plugin passed, and that the tool's standard input was
  // /dev/null.
  EXPECT_EQ(read_text(record("scutil")), "--get ComputerName\n/dev/null\n");
  EXPECT_EQ(answer(call("mac_address", 5s, path)), "a4:83:e7:01:02:03");
  EXPECT_EQ(read_text(record("ifconfig")), "en0\n/dev/null\n");
  // A fixed expected value for this scutil name and this ifconfig output.
  EXPECT_EQ(answer(call("fingerprint", 5s, path)), "3d84be6af41f73b148e463ce56be9db7beebf24853346425f00ec10c2459aee2");
}

TEST_F(ToolsTest, TheEdgeCasesOfTheirOutput) {
  struct Case {
    const char* name;
    std::string scutil;
    int scutil_code;
    std::string ifconfig;
    int ifconfig_code;
    const char* command;
    std::string expected;
  } cases[] = {
      {"tab, ether and a carriage return", "Studio\n", 0, "\tether a4:83:e7:01:02:03 \r\n", 0, "mac_address",
       "a4:83:e7:01:02:03"},
      {"upper-case ETHER", "Studio\n", 0, "\tETHER a4:83:e7:01:02:03\n", 0, "mac_address",
       "failure: Could not find ether line in ifconfig output"},
      {"ether in the middle", "Studio\n", 0, "\tmedia: ether a4:83:e7:01:02:03\n", 0, "mac_address",
       "failure: Could not find ether line in ifconfig output"},
      {"ifconfig exit 1 with output", "Studio\n", 0, kIfconfig, 1, "mac_address",
       "failure: ifconfig returned non-zero exit code"},
      {"scutil exit 1 with a name", "Studio\n", 1, kIfconfig, 0, "pc_name",
       "failure: scutil returned non-zero exit code"},
      {"scutil prints only a line feed", "\n", 0, kIfconfig, 0, "pc_name", ""},
      {"the empty name hashes the MAC alone", "\n", 0, kIfconfig, 0, "fingerprint",
       "f8331ceef1a382cf2a06c797378ec4c5c2d4888e6d1be5edac7cd7eb40319dd8"},
      {"invalid UTF-8 in the name", "St\xFFudio \n", 0, kIfconfig, 0, "pc_name", "St\xEF\xBF\xBDudio"},
      {"fingerprint passes on the MAC failure", "Studio\n", 0, "no such interface\n", 0, "fingerprint",
       "failure: Could not find ether line in ifconfig output"},
  };
  // Each case rewrites both scripts before its call, so it sees only its own outputs and exit
  // codes. The streamed name identifies the failing case. The cases show that "ether" must match
  // in lower case and must start the line after the tab, that a non-zero exit fails even when the
  // output is valid, and that the invalid byte becomes EF BF BD while the trailing space is
  // dropped.
  for (const auto& c : cases) {
    printing("scutil", c.scutil, c.scutil_code);
    printing("ifconfig", c.ifconfig, c.ifconfig_code);
    EXPECT_EQ(answer(call(c.command)), c.expected) << c.name;
  }
}

TEST_F(ToolsTest, AFailedNameStopsTheFingerprintBeforeIfconfig) {
  printing("scutil", "Studio\n", 1);
  printing("ifconfig", kIfconfig);
  EXPECT_EQ(answer(call("fingerprint")), "failure: scutil returned non-zero exit code");
  // This fixture never ran ifconfig, so a missing record proves the fingerprint stopped at the
  // failed scutil.
  EXPECT_FALSE(fs::exists(record("ifconfig")));
}

TEST_F(ToolsTest, AToolThatNeverExitsMeetsTheTimeLimit) {
  // Here sleep runs as a background child that the shell waits on; the second script below instead
  // execs sleep in place of the shell. Both must end at the limit, and the 20 s bound shows the
  // call did not wait out the 300 s sleep.
  tool("scutil", "sleep 300 &\nwait\n");
  printing("ifconfig", kIfconfig);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(call("pc_name", 300ms)), "failure: Failed to run scutil: did not finish within 300 ms and was killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  tool("ifconfig", "exec sleep 300\n");
  EXPECT_EQ(answer(call("mac_address", 300ms)),
            "failure: Failed to run ifconfig: did not finish within 300 ms and was killed");
}

// The production limit in real time, with the tools found through $PATH as the program has it.
TEST_F(ToolsTest, TheProductionLimitIsFiveSeconds) {
  tool("scutil", "exec sleep 300\n");
  base::testing::EnvOverride env;
  env.set("PATH", bin().string() + ":/usr/bin:/bin");
  // The time limit comes from the defaults, not from this test. The tools are found through the
  // PATH set just above.
  auto settings = default_device_plugin_settings();
  settings.app_data_dir = [this]() -> base::Result<fs::path> { return tree_.root() / "app"; };
  const auto start = std::chrono::steady_clock::now();
  // pc_name is called directly on the tool settings, without building an app.
  auto r = pc_name(settings.tools);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to run scutil: did not finish within 5 s and was killed");
  // Together with the next check, this brackets the run between the five-second limit and 15 s.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 15s);
}

TEST_F(ToolsTest, WithoutTheToolsTheCommandsFailWithTheStartFailure) {
  // This folder is never created, so neither tool can be found on this path.
  const std::string empty = (tree_.root() / "empty").string();
  EXPECT_EQ(answer(call("pc_name", 5s, empty)), "failure: Failed to run scutil: No such file or directory");
  EXPECT_EQ(answer(call("mac_address", 5s, empty)), "failure: Failed to run ifconfig: No such file or directory");
  EXPECT_EQ(answer(call("fingerprint", 5s, empty)), "failure: Failed to run scutil: No such file or directory");
  // ifconfig present, scutil absent: the fingerprint still fails on the name.
  printing("ifconfig", kIfconfig);
  // The path is bin alone, which holds an ifconfig script but no scutil.
  EXPECT_EQ(answer(call("fingerprint", 5s, bin().string())), "failure: Failed to run scutil: No such file or directory");
  EXPECT_FALSE(fs::exists(record("ifconfig")));
}

TEST_F(ToolsTest, ThisMachinesOwnPathHasNoScutil) {
  const char* path = ::getenv("PATH");
  // An empty path from find_program means not found. The test runs only when the machine's real
  // PATH has no scutil.
  if (!base::find_program("scutil", path ? path : "").path.empty()) GTEST_SKIP() << "this machine has a scutil";
  EXPECT_EQ(answer(call("pc_name", 5s, std::string(path ? path : ""))),
            "failure: Failed to run scutil: No such file or directory");
}

}  // namespace
}  // namespace korvane::plugins::device
