#pragma once
// Tests of what two processes do to one file at once.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace korvane::base::testing {

// Runs `body(i)` for every i below `count` in child processes at once and waits for them all:
// the exit codes in that order (the body's return value; -1 for a child that did not exit).
inline std::vector<int> in_child_processes(int count, const std::function<int(int)>& body) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body(i));
    children.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : children) {
    int status = 0;
    const bool exited = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    codes.push_back(exited ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

}  // namespace korvane::base::testing
