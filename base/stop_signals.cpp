/*
 * Turns SIGTERM and SIGINT into bytes on a non-blocking pipe that one detached thread reads. The
 * handler only writes the signal number; the thread calls ask_quit at the first byte, waits up to
 * the grace for a second one, then ends the process by raising the latest signal again under its
 * default action. The pipe exists before the handlers are installed, so no handler ever writes to
 * an unopened pipe.
 */
#include "base/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace korvane::base {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_watching{false};

// Async-signal-safe: only hands the signal's number to the watcher.
void on_signal(int sig) {
  // write may change errno, and the interrupted code may be reading it.
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &number, 1);
  errno = saved;
}

// 0 when nothing arrived within `timeout_ms` (-1: wait for ever).
int next_signal(int timeout_ms) {
  for (;;) {
    pollfd p{g_pipe[0], POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    // EINTR restarts the wait; a timeout (0) or another poll error gives 0.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    unsigned char number = 0;
    ssize_t got = ::read(g_pipe[0], &number, 1);
    if (got == 1) return number;
    // EAGAIN on the non-blocking end means the byte was gone after poll woke, so it waits again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

// Restores the default action and unblocks the signal so that kill ends the process as that signal
// would.
[[noreturn]] void end_as_default(int sig) {
  static const char text[] = "stopping on a signal: the normal exit did not end in time\n";
  (void)!::write(STDERR_FILENO, text, sizeof text - 1);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);  // not reached while the default action ends the process
}

}  // namespace

Status watch_stop_signals(std::function<void()> ask_quit, std::chrono::milliseconds grace) {
  // exchange sets the flag at the first call, so any later call fails, even if the first failed
  // further on.
  if (g_watching.exchange(true)) return err("stop signals are watched already");
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return err(std::strerror(errno));
  std::thread([ask_quit = std::move(ask_quit), grace] {
    int sig = next_signal(-1);
    if (sig == 0) return;
    if (ask_quit) ask_quit();
    // A second signal within the grace replaces the first, so the process ends by the later one.
    if (int again = next_signal(static_cast<int>(grace.count())); again != 0) sig = again;
    end_as_default(sig);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets interrupted system calls on other threads resume instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT})
    if (::sigaction(sig, &action, nullptr) != 0) return err(std::strerror(errno));
  return {};
}

}  // namespace korvane::base
