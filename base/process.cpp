/*
 * Starts a program with `posix_spawn` and collects its output in one `poll` loop. A name without a
 * '/' is first resolved with `find_program`. Standard output and standard error come back through
 * non-blocking pipes, and the optional input goes in through a socket pair. File actions wire
 * these to descriptors 0–2, and attributes put the child in its own process group with default
 * signals. The parent closes the child's ends, then feeds input, drains both pipes, and waits for
 * exit through a pidfd or a 20 ms WNOHANG check. It kills the group when the deadline passes. `Fd`
 * owners close every descriptor on each early return.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

// Passed to `posix_spawn` so the child inherits the caller's environment.
extern char** environ;

namespace korvane::base {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// Owns one descriptor and closes it on destruction or `reset`. It can only be move-assigned, which
// lets an empty `Fd` later take a descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string limit_text(std::chrono::milliseconds limit) {
  // 5000 ms reads "5 s"; 1500 ms reads "1500 ms".
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// Reads what is there; false at end of file or on an error.
bool drain(int fd, std::string& into) {
  // The descriptor must be non-blocking: EAGAIN means "nothing more for now" and returns true,
  // while 0 (end of file) or another error returns false.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The pidfd becomes readable when the child exits. On -1 the loop falls back to periodic
  // `waitpid`.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Only a normal exit or a signal changes the outcome.
void record_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.outcome = ProcessResult::Outcome::Exited;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.outcome = ProcessResult::Outcome::Signaled;
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

ProgramLookup find_program(std::string_view name, std::string_view search_path) {
  // An empty name is reported as ENOENT.
  if (name.empty()) return {{}, ENOENT};
  // EACCES is kept when a regular file was found but was not executable. It is reported only if no
  // later folder holds an executable one.
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = search_path.find(':', start);
    // "/usr/bin::/bin" yields "/usr/bin", "" and "/bin"; the empty entry becomes "./name".
    std::string_view dir = search_path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string candidate = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
    if (dir.empty()) candidate = "./" + candidate;
    struct stat st {};
    // S_ISREG skips a directory with the same name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return {candidate, 0};
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return {{}, error};
}

ProcessResult run_process(std::string_view program, const std::vector<std::string>& args, const ProcessOptions& options) {
  ProcessResult result;
  std::string path;
  // A name with a '/' is used as written; a bad path shows up as the `posix_spawn` error.
  if (program.find('/') != std::string_view::npos) {
    path = std::string(program);
  } else {
    std::string search;
    if (options.search_path) search = *options.search_path;
    else if (const char* env = ::getenv("PATH")) search = env;
    else search = kDefaultSearchPath;
    auto found = find_program(program, search);
    if (found.path.empty()) {
      // The outcome stays at its StartFailed default.
      result.error = std::strerror(found.error);
      return result;
    }
    path = std::move(found.path);
  }

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's ends out of other children, and O_NONBLOCK is what `drain` relies
  // on.
  if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  // F_SETFL only clears O_NONBLOCK; close-on-exec is a descriptor flag and stays. The dup2 onto 1
  // and 2 gives the child copies without it.
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // The child's ends block like ordinary output.
  ::fcntl(out_write.get(), F_SETFL, 0);
  ::fcntl(err_write.get(), F_SETFL, 0);

  // The input goes through a socket rather than a pipe: a send to a child that stopped reading
  // fails with EPIPE instead of raising SIGPIPE in the caller.
  Fd in_write, in_read;
  if (options.input) {
    int in_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
      result.error = std::strerror(errno);
      return result;
    }
    // Slot 0 is the parent's sending end and slot 1 the child's reading end. Each end is then shut
    // down in the direction it does not use.
    in_write = Fd(in_pair[0]);
    in_read = Fd(in_pair[1]);
    ::shutdown(in_write.get(), SHUT_RD);
    ::shutdown(in_read.get(), SHUT_WR);
  }
  // A view into `options.input` that shrinks as bytes are sent.
  std::string_view input_left = options.input ? std::string_view(*options.input) : std::string_view();

  SpawnAttributes spawn;
  // With input, the child's end of the socket becomes descriptor 0; without it, /dev/null is
  // opened there.
  if (options.input) posix_spawn_file_actions_adddup2(&spawn.actions, in_read.get(), 0);
  else posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), 2);
  // Nothing else of ours reaches the child, even a descriptor opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  // Its own process group, so a time-out also ends what it started; default signal handling
  // and no blocked signals, whatever the caller's thread had.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Group 0 makes the child's pid its group id, which is what `kill(-pid, ...)` reaches.
  posix_spawnattr_setpgroup(&spawn.attr, 0);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // argv[0] is the name as given, not the resolved path. The copies supply the mutable char* that
  // argv needs.
  std::string argv0(program);
  argv.push_back(argv0.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // `posix_spawn` returns its error number rather than setting errno; the outcome stays
  // StartFailed.
  int rc = ::posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  if (rc != 0) {
    result.error = std::strerror(rc);
    return result;
  }
  // Once the parent drops the child's ends, end of file arrives when the child and its descendants
  // close theirs.
  out_write.reset();
  err_write.reset();
  in_read.reset();
  // With empty input, the child sees end of input at once.
  if (in_write.get() >= 0 && input_left.empty()) in_write.reset();

  Fd pidfd(open_pidfd(pid));
  const auto deadline = options.time_limit ? std::optional<Clock::time_point>(Clock::now() + *options.time_limit) : std::nullopt;
  bool out_open = true, err_open = true, exited = false;
  int status = 0;
  // Retries on EINTR. Once the child is reaped, `exited` stops any further `waitpid` on a pid that
  // may be reused.
  auto reap = [&](int flags) {
    if (exited) return;
    pid_t r;
    do r = ::waitpid(pid, &status, flags);
    while (r < 0 && errno == EINTR);
    if (r == pid) exited = true;
  };

  // The loop runs until both pipes reach end of file and the child is reaped. A descendant holding
  // a pipe open keeps it going until the deadline, if any.
  while (out_open || err_open || !exited) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        // The group also holds what the child started; the child itself only while unreaped.
        ::kill(-pid, SIGKILL);
        // The pid itself is signaled only while unreaped, since after that it may belong to
        // another process.
        if (!exited) ::kill(pid, SIGKILL);
        // Blocks until the killed child is reaped; output read so far stays in the result.
        reap(0);
        result.outcome = ProcessResult::Outcome::TimedOut;
        result.error = fmt::format("did not finish within {} and was killed", limit_text(*options.time_limit));
        return result;
      }
      // The extra millisecond keeps poll from waking just before the deadline and spinning, so 250
      // ms left waits 251 ms. Waits are capped at one minute and recomputed each pass.
      wait_ms = static_cast<int>(std::min<long long>(left + 1, 60000));
    }
    pollfd fds[4];
    nfds_t n = 0;
    int out_at = -1, err_at = -1, pid_at = -1, in_at = -1;
    if (in_write.get() >= 0) {
      in_at = static_cast<int>(n);
      fds[n++] = {in_write.get(), POLLOUT, 0};
    }
    if (out_open) {
      out_at = static_cast<int>(n);
      fds[n++] = {out_read.get(), POLLIN, 0};
    }
    if (err_open) {
      err_at = static_cast<int>(n);
      fds[n++] = {err_read.get(), POLLIN, 0};
    }
    if (!exited) {
      if (pidfd.get() >= 0) {
        pid_at = static_cast<int>(n);
        fds[n++] = {pidfd.get(), POLLIN, 0};
      } else {
        // No process descriptor on this kernel: look at the child now and then.
        reap(WNOHANG);
        // Without a pidfd, the child is checked at least every 20 ms.
        if (!exited && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;
      }
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      result.error = std::strerror(errno);
      ::kill(-pid, SIGKILL);
      if (!exited) ::kill(pid, SIGKILL);
      reap(0);
      result.outcome = ProcessResult::Outcome::StartFailed;
      return result;
    }
    // On EINTR or a time-out, the loop goes round again so the deadline is checked at the top.
    if (ready <= 0) continue;
    if (in_at >= 0 && fds[in_at].revents) {
      // MSG_NOSIGNAL turns a closed reader into EPIPE, and MSG_DONTWAIT allows partial sends; the
      // rest waits for the next POLLOUT.
      ssize_t sent = ::send(in_write.get(), input_left.data(), input_left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) input_left.remove_prefix(static_cast<std::size_t>(sent));
      // All of it given, or the child closed its input: either way the input ends here.
      if (input_left.empty() || (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        in_write.reset();
      }
    }
    // Once a pipe reports end of file, it leaves the poll set.
    if (out_at >= 0 && fds[out_at].revents) out_open = drain(out_read.get(), result.out);
    if (err_at >= 0 && fds[err_at].revents) err_open = drain(err_read.get(), result.err);
    // A readable pidfd means the child has exited, so `waitpid` will not block.
    if (pid_at >= 0 && fds[pid_at].revents) reap(WNOHANG);
  }
  // `status` holds what `waitpid` returned when the child was reaped.
  record_status(status, result);
  return result;
}

}  // namespace korvane::base
