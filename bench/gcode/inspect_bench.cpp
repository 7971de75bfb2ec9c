// inspect_gcode_file's reader on a 4 GiB sparse file with markers in both windows: the time per
// summary beside the bare pread of the same two windows, and the bytes each summary reads
// (/proc/self/io), which must stay within the two windows whatever the file's size.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gcode_header/summary.h"

namespace fs = std::filesystem;
using namespace korvane::hub::gcode;

namespace {

// The rchar counter from /proc/self/io, the bytes this process has taken in through read calls; 0
// when the file cannot be read or lacks the key.
std::uint64_t rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A short or failed write ends the process, since the summary check below depends on both markers
// being there.
void put(int fd, std::uint64_t offset, const std::string& text) {
  if (::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(text.size()))
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Size in bytes, 4 GiB by default; 50 rounds by default.
  const std::uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (std::uint64_t{4} << 30);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  std::string dir = (fs::temp_directory_path() / "korvane-inspect-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  const fs::path path = fs::path(dir) / "sparse.gcode";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  // ftruncate extends the file without writing, so everything between the two markers is a hole.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
  put(fd, 0, "; HEADER_BLOCK_START\n; total layer number: 321\n; HEADER_BLOCK_END\n");
  // The tail text starts 100000 bytes before the end, far from the head marker, so a correct
  // summary needs both windows.
  put(fd, size - 100000,
      "\n; estimated printing time (normal mode) = 5h 4m 3s\n; total filament used [g] = 250.5\n"
      "; CONFIG_BLOCK_START\n; printer_model = Bambu Lab X1 Carbon\n; nozzle_diameter = 0.4\n"
      "; layer_height = 0.2\n; filament_type = PLA\n; filament_colour = #FFFFFF\n; CONFIG_BLOCK_END\n");
  ::close(fd);

  // Checked once before timing, so the timed loop measures a reader that really found both
  // windows.
  auto check = read_gcode_header(path.string());
  if (!check.ok() || check->layer_count != 321u || check->printer_model != "Bambu Lab X1 Carbon") {
    std::fprintf(stderr, "unexpected summary\n");
    return 1;
  }

  // Reading /proc/self/io counts too: measured once and taken off.
  std::uint64_t probe = rchar();
  std::uint64_t read_before = rchar();
  // The bytes one read of /proc/self/io adds to rchar; one such read falls inside the measured
  // span and is taken off. Example: 1000 then 1300 gives a cost of 300.
  const std::uint64_t probe_cost = read_before - probe;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    if (!read_gcode_header(path.string()).ok()) return 1;
  double inspect = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
  // An average over the rounds, rounded down by integer division.
  std::uint64_t per_call = (rchar() - read_before - probe_cost) / rounds;

  // The reference: only the two preads, nothing decoded or scanned.
  std::vector<char> head(kHeadWindow), tail(kTailWindow);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    // Opened and closed each round, so the reference pays for open as well as the two reads.
    int f = ::open(path.c_str(), O_RDONLY);
    if (::pread(f, head.data(), head.size(), 0) < 0 ||
        ::pread(f, tail.data(), tail.size(), static_cast<off_t>(size - kTailWindow)) < 0)
      return 1;
    ::close(f);
  }
  double bare = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
  fs::remove_all(dir);

  const std::uint64_t limit = kHeadWindow + kTailWindow;
  std::printf("inspect_gcode_file on a %.1f GiB sparse file: %.3f ms per summary\n", size / double(1 << 30),
              inspect * 1e3);
  std::printf("bare pread of the two windows: %.3f ms; ratio inspect / bare reads: %.2f\n", bare * 1e3, inspect / bare);
  std::printf("bytes read per summary: %llu (the two windows: %llu)\n", static_cast<unsigned long long>(per_call),
              static_cast<unsigned long long>(limit));
  // Fails when the average bytes per summary exceed the two windows together.
  return per_call <= limit ? 0 : 1;
}
