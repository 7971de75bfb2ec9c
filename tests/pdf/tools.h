#pragma once
// Running the PDF tools (argv only, no shell) and reading their raster output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace korvane::pdf_tests {

struct Ran {
  int exit_code = -1;
  std::string out;  // standard output
};

// Standard error is passed through to the test's own.
inline Ran run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Ran ran;
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return ran;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    ran.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

// A binary PGM (P5, 8 bits), as pdftoppm -gray writes it.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  int at(int x, int y) const { return pixels.at(static_cast<std::size_t>(y) * width + x); }
};

inline Grey parse_pgm(const std::string& data) {
  Grey g;
  std::size_t pos = 0;
  auto token = [&]() {
    while (pos < data.size() && (std::isspace(static_cast<unsigned char>(data[pos])) || data[pos] == '#')) {
      if (data[pos] == '#') while (pos < data.size() && data[pos] != '\n') ++pos;
      else ++pos;
    }
    std::size_t start = pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    return data.substr(start, pos - start);
  };
  if (token() != "P5") throw std::runtime_error("not a binary PGM");
  g.width = std::stoi(token());
  g.height = std::stoi(token());
  if (std::stoi(token()) != 255) throw std::runtime_error("not an 8-bit PGM");
  ++pos;  // the one white-space byte after the header
  g.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  if (g.pixels.size() != static_cast<std::size_t>(g.width) * g.height) throw std::runtime_error("short PGM");
  return g;
}

// A binary PPM (P6, 8 bits), as pdftoppm writes it without -gray.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  int at(int x, int y, int channel) const { return pixels.at((static_cast<std::size_t>(y) * width + x) * 3 + channel); }
};

inline Rgb parse_ppm(const std::string& data) {
  if (data.rfind("P6", 0) != 0) throw std::runtime_error("not a binary PPM");
  Rgb rgb;
  int max = 0;
  std::istringstream header(data.substr(2, 64));
  header >> rgb.width >> rgb.height >> max;
  if (!header || max != 255) throw std::runtime_error("not an 8-bit PPM");
  // The one white-space byte after the maximum ends the header.
  const auto start = 2 + static_cast<std::size_t>(header.tellg()) + 1;
  rgb.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(start), data.end());
  if (rgb.pixels.size() != static_cast<std::size_t>(rgb.width) * rgb.height * 3) throw std::runtime_error("short PPM");
  return rgb;
}

}  // namespace korvane::pdf_tests
