#pragma once
// Helpers for tests: a temporary folder tree, environment overrides that are undone at the end
// of the test, runs of command-line tools and peer processes that listen on a port.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/temp_tree.h"

namespace korvane::base::testing {

// The source tree, as CTest passes it. Run by hand without it, the calling test fails with a
// message that says so (and gets an empty path) instead of reading from nowhere.
inline std::filesystem::path source_dir() {
  const char* dir = ::getenv("KORVANE_SOURCE_DIR");
  if (dir && *dir) return dir;
  ADD_FAILURE() << "KORVANE_SOURCE_DIR is not set: run the tests through ctest, or set it to the source tree";
  return {};
}

// The whole content of a file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every byte of an open descriptor from offset 0 (its position is left alone).
inline std::vector<std::uint8_t> read_fd(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    at += n;
  }
  return out;
}

// Every file write of this process fails with "File too large" past `bytes` while it lives (a
// full disk, even for root); SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// While it lives (or until lift()), this process can open `spare` more descriptors and no more:
// new ones take the lowest free number, and the limit is set that far above it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int spare) {
    int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + spare);
    set_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~DescriptorLimit() { lift(); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool set() const { return set_; }
  void lift() {
    if (set_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    set_ = false;
  }

 private:
  rlimit saved_{};
  bool set_ = false;
};

class EnvOverride {
 public:
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs argv (looked up on $PATH, no shell) and answers its exit code (127 when it cannot start,
// -1 when a signal ended it); its standard output goes to `out` when given.
inline int run_tool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  auto r = run_process(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (out) *out = r.out;
  if (!r.started()) return 127;
  return r.outcome == ProcessResult::Outcome::Exited ? r.exit_code : -1;
}

inline bool have_tool(const std::string& name) {
  return !find_program(name, ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin").path.empty();
}

// A peer process whose first line on standard output is the port it listens on; `stop_signal`
// ends it when this object goes away. port() is 0 when it did not start or printed no port.
class ListeningChild {
 public:
  explicit ListeningChild(const std::vector<std::string>& argv, int stop_signal = SIGKILL) : signal_(stop_signal) {
    // Everything that allocates happens before the fork: other threads may hold the heap lock.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipefd[1], 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string line;
    char c;
    while (::read(pipefd[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipefd[0]);
    port_ = line.empty() ? 0 : std::atoi(line.c_str());
  }
  ~ListeningChild() {
    if (pid_ > 0) {
      ::kill(pid_, signal_);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;
  int port() const { return port_; }

 private:
  int signal_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvane::base::testing
