#include "base/stop_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

enum class Main { quits_when_asked, held };

// A child whose main thread either ends when asked or is held for good; its pid once it watches.
pid_t child(Main main, std::chrono::milliseconds grace) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    return pid;
  }
  static std::atomic<bool> asked{false};
  auto st = korvane::base::watch_stop_signals([] { asked = true; }, grace);
  if (!st.ok()) ::_exit(3);
  (void)!::write(ready[1], "r", 1);
  for (;;) {
    if (main == Main::quits_when_asked && asked) ::_exit(0);
    std::this_thread::sleep_for(10ms);
  }
}

// The exit status, or -1 when the child is still there after `limit`.
int wait_ended(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(StopSignals, TheFirstSignalAsksForTheNormalExit) {
  for (int sig : {SIGTERM, SIGINT}) {
    pid_t pid = child(Main::quits_when_asked, 60s);
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
    int status = wait_ended(pid, 20s);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A main thread held by a call that never ends: the signal still ends the process, once the
// (production) grace is over.
TEST(StopSignals, AHeldMainThreadEndsAfterTheGrace) {
  pid_t pid = child(Main::held, korvane::base::kStopGrace);
  ASSERT_GT(pid, 0);
  const auto sent = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int status = wait_ended(pid, 30s);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, korvane::base::kStopGrace - 100ms);
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(StopSignals, ASecondSignalEndsAtOnce) {
  pid_t pid = child(Main::held, std::chrono::hours(1));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  std::this_thread::sleep_for(100ms);
  ::kill(pid, SIGINT);
  int status = wait_ended(pid, 20s);
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
