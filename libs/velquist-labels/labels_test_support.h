#pragma once
// Shared pieces of the store's tests: sample records, file helpers and the independent
// strict JSON check.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velquist-labels/records.h"

namespace korvane::velquist::testing {

inline Source moonraker_source(std::string recording = "42") {
  Source s;
  s.kind = "moonraker";
  s.printerId = "p1";
  s.recordingId = std::move(recording);
  s.version = "3";
  s.title = "Benchy";
  return s;
}

inline Source file_source(std::string sha256) {
  Source s;
  s.kind = "file";
  s.recordingId = "clip.mp4";
  s.title = "clip";
  s.sha256 = std::move(sha256);
  return s;
}

inline Review clean_review() {
  Review r;
  r.verdict = "clean";
  r.duration = 30;
  return r;
}

inline Review defect_review() {
  Review r;
  r.verdict = "defect";
  r.duration = 600;
  Defect d;
  d.start = 12.25;
  d.end = 30;
  d.kind = "stringing";
  d.point = DefectPoint{20.5, 0.5, 0.25};
  r.defects.push_back(d);
  r.note = "слой / сдвиг";
  r.printerModel = "P1S";
  r.material = "PLA";
  r.camera = "top";
  r.cameraPosition = CameraPosition{50, 25};
  return r;
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_all(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Through ctest the source folder comes from the environment: a compiler cache with a base
// folder makes __FILE__ relative to the build folder, which is not where the tests run.
inline std::filesystem::path testdata(const std::string& name) {
  const char* source = std::getenv("KORVANE_SOURCE_DIR");
  std::filesystem::path here = source ? std::filesystem::path(source) / "libs" / "velquist-labels"
                                      : std::filesystem::path(__FILE__).parent_path();
  return here / "testdata" / name;
}

// Runs the Python strict reader over the paths; answers its exit status and output.
inline int strict_json_check(const std::vector<std::string>& args, std::string& output) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const std::string script = testdata("strict_json_check.py").string();
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    std::vector<std::string> argv_s = {python, script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korvane::velquist::testing
