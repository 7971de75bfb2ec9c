/*
 * Tests run_process and two text helpers. Each fixture test writes small shell scripts into its
 * own temporary tree and builds ProcessOptions whose search path lists folders of that tree. The
 * scripts then report, on their output, what they received: arguments, standard input, open
 * descriptors and ignored signals. The tests cover start failures, time limits and signals, plus
 * the UTF-8 repair done by utf8_lossy and the trimming done by trim_unicode_space.
 */
#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace korvane::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = ProcessResult::Outcome;

// Each test gets a fresh TempTree, so the scripts and files of one test never meet another's.
class ProcessTest : public ::testing::Test {
 protected:
  // An executable script `name` in folder `dir` of the temporary tree.
  fs::path script(const std::string& dir, const std::string& name, const std::string& body) {
    auto path = tree_.write(fs::path(dir) / name, "#!/bin/sh\n" + body);
    // Without the execute bit, exec fails with "Permission denied", as the "plain" case further
    // down relies on.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  ProcessOptions in(const std::string& dirs) {
    ProcessOptions o;
    std::string path;
    std::istringstream s(dirs);
    // A list such as "first:second" becomes "<root>/first:<root>/second": the separator goes only
    // between entries and the order is kept, which the search-order test depends on.
    for (std::string d; std::getline(s, d, ':');) path += (path.empty() ? "" : ":") + (tree_.root() / d).string();
    o.search_path = path;
    return o;
  }
  // A file that cannot be opened yields an empty string, which the time-limit test treats as "no
  // pid written".
  std::string read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  testing::TempTree tree_;
};

TEST_F(ProcessTest, CollectsBothStreamsAndTheExitCode) {
  script("bin", "tool", "printf 'out text'\nprintf 'err text' >&2\nexit 3\n");
  auto r = run_process("tool", {}, in("bin"));
  EXPECT_EQ(r.outcome, Outcome::Exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.out, "out text");
  EXPECT_EQ(r.err, "err text");
}

TEST_F(ProcessTest, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  // Each argument on a line of its own, with its length, so nothing split or expanded goes unseen.
  script("bin", "args", "for a in \"$@\"; do printf '%s|%s\\n' \"${#a}\" \"$a\"; done\nprintf '0=%s\\n' \"$0\"\n");
  // A shell would split the first argument, run the second, treat ';' as a separator, strip the
  // quotes, expand '*' and drop the empty string. The script prints each argument's length, so
  // even the empty one shows up as "0|".
  const std::vector<std::string> args = {"two words", "$(touch pwned)", "a;b", "'q'", "*", ""};
  auto r = run_process("args", args, in("bin"));
  ASSERT_TRUE(r.success()) << r.error;
  std::string expected;
  for (const auto& a : args) expected += std::to_string(a.size()) + "|" + a + "\n";
  // Only the prefix is compared, because the last line prints $0, a path the test does not
  // predict.
  EXPECT_EQ(r.out.substr(0, expected.size()), expected);
  // The relative name is checked in the current directory, where a shell running the argument
  // would have created it.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(ProcessTest, StandardInputIsDevNull) {
  // readlink names what descriptor 0 points at. cat must then see end of input at once, so the
  // output holds only that one line.
  script("bin", "stdin", "readlink /proc/self/fd/0\ncat\n");
  auto r = run_process("stdin", {}, in("bin"));
  ASSERT_TRUE(r.success()) << r.error;
  EXPECT_EQ(r.out, "/dev/null\n");
}

TEST_F(ProcessTest, GivenInputReachesStandardInputWhole) {
  // Far more than a socket buffer holds, while the child also writes: feeding and reading run
  // at the same time.
  script("bin", "echoer", "cat\n");
  std::string input;
  for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
  auto o = in("bin");
  o.input = input;
  o.time_limit = 60s;
  auto r = run_process("echoer", {}, o);
  ASSERT_TRUE(r.success()) << r.error;
  EXPECT_EQ(r.out.size(), input.size());
  // Plain == keeps a failure from printing two multi-megabyte strings.
  EXPECT_TRUE(r.out == input);

  o.input = std::string();
  // Empty input still lets cat reach end of input and finish with nothing written.
  auto empty = run_process("echoer", {}, o);
  ASSERT_TRUE(empty.success()) << empty.error;
  EXPECT_EQ(empty.out, "");
}

TEST_F(ProcessTest, AChildThatStopsReadingItsInputIsNoError) {
  // The caller is not killed by SIGPIPE and gets the child's result.
  script("bin", "first", "read line\necho \"$line\"\nexit 4\n");
  auto o = in("bin");
  // The child reads one line and exits, so most of the 8 MiB that follows meets a closed pipe.
  o.input = "first\n" + std::string(8 * 1024 * 1024, 'x');
  o.time_limit = 60s;
  auto r = run_process("first", {}, o);
  EXPECT_EQ(r.outcome, Outcome::Exited);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "first\n");
}

TEST_F(ProcessTest, ReadsBothPipesAtOnce) {
  // Far more than a pipe holds on standard error before anything on standard output: reading
  // one pipe after the other would stall the child for ever.
  script("bin", "loud", "head -c 3000000 /dev/zero >&2\nhead -c 2000000 /dev/zero\nhead -c 1000000 /dev/zero >&2\n");
  ProcessOptions o = in("bin");
  o.time_limit = 60s;
  auto r = run_process("loud", {}, o);
  ASSERT_TRUE(r.success()) << r.error;
  EXPECT_EQ(r.out.size(), 2000000u);
  // 3,000,000 + 1,000,000 bytes went to standard error.
  EXPECT_EQ(r.err.size(), 4000000u);
}

TEST_F(ProcessTest, TheFirstFolderOfTheSearchPathWins) {
  script("first", "tool", "echo first\n");
  script("second", "tool", "echo second\n");
  script("second", "other", "echo other\n");
  EXPECT_EQ(run_process("tool", {}, in("first:second")).out, "first\n");
  EXPECT_EQ(run_process("tool", {}, in("second:first")).out, "second\n");
  // A name found only in a later folder is still found.
  EXPECT_EQ(run_process("other", {}, in("first:second")).out, "other\n");
}

TEST_F(ProcessTest, DefaultSearchPathIsTheEnvironment) {
  script("envbin", "only-here", "echo found\n");
  testing::EnvOverride env;
  env.set("PATH", (tree_.root() / "envbin").string() + ":/usr/bin:/bin");
  auto r = run_process("only-here", {});
  ASSERT_TRUE(r.success()) << r.error;
  EXPECT_EQ(r.out, "found\n");
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemText) {
  tree_.write("bin/plain", "#!/bin/sh\necho never\n");  // not executable
  // Read and write bits only, so the search finds the file but exec refuses it.
  fs::permissions(tree_.root() / "bin/plain", fs::perms::owner_read | fs::perms::owner_write);
  // A folder that has the program's name is passed over, and with no other candidate the lookup
  // reports no such file.
  fs::create_directories(tree_.root() / "bin/folder");
  // Marked executable but without a #! line, and the kernel cannot run its contents, so exec fails
  // with a format error.
  tree_.write("bin/noshebang", "\x7f" "ELF garbage");
  fs::permissions(tree_.root() / "bin/noshebang", fs::perms::owner_all);
  struct Case {
    const char* program;
    const char* error;
  } cases[] = {
      {"missing", "No such file or directory"},
      {"plain", "Permission denied"},
      {"folder", "No such file or directory"},
      {"noshebang", "Exec format error"},
  };
  for (const auto& c : cases) {
    auto r = run_process(c.program, {}, in("bin"));
    EXPECT_EQ(r.outcome, Outcome::StartFailed) << c.program;
    EXPECT_FALSE(r.started()) << c.program;
    EXPECT_EQ(r.error, c.error) << c.program;
  }
  // No options are given and the program is a path into a folder that does not exist.
  auto r = run_process((tree_.root() / "nowhere/tool").string(), {});
  EXPECT_EQ(r.outcome, Outcome::StartFailed);
  EXPECT_EQ(r.error, "No such file or directory");
}

TEST_F(ProcessTest, AProgramGivenAsAPathIsNotLookedUp) {
  auto path = script("elsewhere", "tool", "echo direct\n");
  // The name contains a slash, so the "bin" search path plays no part; the script lives in
  // "elsewhere".
  auto r = run_process(path.string(), {}, in("bin"));
  ASSERT_TRUE(r.success()) << r.error;
  EXPECT_EQ(r.out, "direct\n");
}

TEST_F(ProcessTest, TheTimeLimitKillsTheChildAndWhatItStarted) {
  const auto pid_file = tree_.root() / "grandchild.pid";
  // The script prints partial output, starts a background sleep, records that child's pid and
  // waits for it, so only a kill of everything it started ends it early.
  script("bin", "hang", "printf partial\nsleep 300 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  ProcessOptions o = in("bin");
  o.time_limit = 1500ms;  // room for a loaded machine to start the script
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process("hang", {}, o);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, Outcome::TimedOut);
  EXPECT_EQ(r.error, "did not finish within 1500 ms and was killed");
  EXPECT_EQ(r.out, "partial");
  EXPECT_GE(took, 1500ms);
  // The lower bound shows the limit was honored; the upper bound shows the test did not wait for
  // the 300 s sleep.
  EXPECT_LT(took, 20s);
  const std::string pid_text = read(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the script was killed before it started its child";
  const pid_t grandchild = std::stoi(pid_text);
  // Killed; its parent is gone, so init reaps it shortly.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Gone means kill(pid, 0) fails or /proc shows state Z (dead, not yet reaped). 200 tries of 10
    // ms allow about 2 s.
    gone = ::kill(grandchild, 0) != 0 ||
           read(fs::path("/proc") / std::to_string(grandchild) / "stat").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ProcessTest, AChildThatClosesItsOutputIsStillTimed) {
  // Both output pipes close long before the child ends, so the timeout cannot hang on the pipes'
  // end.
  script("bin", "quiet", "exec >&- 2>&-\nexec sleep 300\n");
  ProcessOptions o = in("bin");
  o.time_limit = 200ms;
  auto r = run_process("quiet", {}, o);
  EXPECT_EQ(r.outcome, Outcome::TimedOut);
}

TEST_F(ProcessTest, ALimitGivenInSecondsIsNamedSo) {
  script("bin", "hang", "exec sleep 300\n");
  ProcessOptions o = in("bin");
  o.time_limit = 1s;
  auto r = run_process("hang", {}, o);
  EXPECT_EQ(r.outcome, Outcome::TimedOut);
  // A whole number of seconds is written in s; 1500 ms above stays in ms.
  EXPECT_EQ(r.error, "did not finish within 1 s and was killed");
}

TEST_F(ProcessTest, ASignalIsReportedAsSuch) {
  // $$ is the shell itself; SIGTERM's default action ends it, and run_process reports the signal
  // number.
  script("bin", "die", "kill -TERM $$\n");
  auto r = run_process("die", {}, in("bin"));
  EXPECT_EQ(r.outcome, Outcome::Signaled);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.success());
}

TEST_F(ProcessTest, NoDescriptorOfTheCallerLeaks) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  // The shell looks for the caller's descriptor number among its own, under /proc/$$/fd.
  script("bin", "fds", "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo clean; fi\n");
  auto r = run_process("fds", {}, in("bin"));
  ::close(fd);
  EXPECT_EQ(r.out, "clean\n");
}

TEST_F(ProcessTest, IgnoredSignalsAreNotInherited) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  script("bin", "sig", "grep SigIgn /proc/self/status\n");
  auto r = run_process("sig", {}, in("bin"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_EQ(r.out.rfind("SigIgn:\t", 0), 0u) << r.out;
  // The hex mask follows the 8 characters "SigIgn:\t". Signal n is bit n-1, so SIGPIPE (13) is bit
  // 12.
  const auto mask = std::stoull(r.out.substr(8), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

// The last case carries an embedded NUL, which comes through unchanged: the function goes by
// length, not a terminator.
TEST(Utf8Lossy, ReplacesEachIllFormedSubpartOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"Студия", "Студия"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                         // cut short at the end
      {"\xE2\x82", "\xEF\xBF\xBD"},                     // a valid prefix is one replacement
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong: two bad bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// White space inside the text, as in "a b", is kept; text made only of white space becomes empty.
TEST(TrimUnicodeSpace, BothEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Studio \r\n", "Studio"},
      {"\t\v\f a b \n", "a b"},
      {"\xC2\xA0" "x" "\xE2\x80\x83\xE3\x80\x80", "x"},  // no-break, em and ideographic spaces
      {"\xC2\x85" "x" "\xE2\x80\xA8", "x"},               // next line, line separator
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},           // a zero-width space is not white space
      {" \n ", ""},
      {"", ""},
      {"Студия ", "Студия"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvane::base
