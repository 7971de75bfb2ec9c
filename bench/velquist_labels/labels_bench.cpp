// labels_list and labels_save run on the main thread and block the window while they run.
// The listing is measured over 10,000 recordings of 5 revisions each, beside the bare file
// system work of the same listing (open, enumerate, read the newest file of each folder, no
// parsing), and the ratio is printed; the save is one whole revision write with its fsyncs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "velquist-labels/records.h"
#include "velquist-labels/revision_files.h"
#include "velquist-labels/store.h"

namespace fs = std::filesystem;
using namespace korvane::velquist;

namespace {

// Populating writes 10,000 × 5 = 50,000 revision files under one account folder.
constexpr int kRecordings = 10000;
constexpr int kRevisions = 5;
const std::string kAccount = R"(["https://id.example","bench-user"])";

// Set by main before any benchmark runs; every benchmark builds its paths from it.
fs::path g_root;

// Deterministic: only i % 5 changes, shifting each defect's first coordinate.
Review sample_review(int i) {
  Review r;
  r.verdict = "defect";
  r.duration = 1800.5;
  for (int d = 0; d < 3; ++d)
    r.defects.push_back(Defect{10.0 * d + i % 5, 10.0 * d + 5.25, "stringing", DefectPoint{10.0 * d + 5, 0.5, 0.25}});
  r.note = "first layer lifted at the corner";
  r.printerModel = "P1S";
  r.material = "PETG";
  r.camera = "chamber";
  r.cameraPosition = CameraPosition{50, 12.5};
  return r;
}

// printerId cycles through 40 printers; recordingId is padded to six digits, so 42 gives
// "rec-000042".
Source sample_source(int i) {
  Source s;
  s.kind = "moonraker";
  s.printerId = fmt::format("printer-{}", i % 40);
  s.recordingId = fmt::format("rec-{:06}", i);
  s.version = "1";
  s.title = fmt::format("Print {}", i);
  return s;
}

// Laid out as saves would leave it, written directly (without a flush per file) to save time.
void populate(const fs::path& root) {
  // The account folder is named by the hex SHA-256 of the account string, the same folder
  // BM_bare_listing_io walks.
  const fs::path account = root / sha256_hex(kAccount);
  for (int i = 0; i < kRecordings; ++i) {
    Annotation a;
    a.source = sample_source(i);
    a.review = sample_review(i);
    const fs::path folder = account / *recording_key(a.source);
    fs::create_directories(folder);
    for (int rev = 1; rev <= kRevisions; ++rev) {
      a.revision = static_cast<std::uint64_t>(rev);
      // updatedMs rises with each revision and with each recording, so no two files share a
      // timestamp.
      a.updatedMs = 1700000000000ULL + static_cast<std::uint64_t>(i) * 1000 + static_cast<std::uint64_t>(rev);
      std::ofstream(folder / revision_file_name(a.revision), std::ios::binary) << stored_record_text(a);
    }
  }
}

void BM_labels_list(benchmark::State& state) {
  // The store is built once, outside the timed loop; each iteration lists every recording.
  VelquistStore store(g_root);
  std::size_t count = 0;
  for (auto _ : state) {
    auto list = store.labels_list(kAccount);
    if (!list) state.SkipWithError(list.error().c_str());
    count = list->size();
    benchmark::DoNotOptimize(list);
  }
  // Reports the count from the last iteration, 10,000 when listing succeeds.
  state.counters["recordings"] = static_cast<double>(count);
}
// Measured in wall time rather than CPU time, because a listing spends much of its time waiting on
// file reads.
BENCHMARK(BM_labels_list)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The same file system work with nothing else, the floor under labels_list: open each recording
// folder, enumerate it, read its newest file whole; no parsing. Run with 1 thread and with the
// store's 4.
std::size_t bare_listing(const fs::path& account, unsigned threads) {
  const int account_fd = ::open(account.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> folders;
  alignas(8) char buf[65536];
  for (ssize_t n; (n = ::getdents64(account_fd, buf, sizeof buf)) > 0;)
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + off);
      off += e->d_reclen;
      // Keeps only directories whose names do not start with '.'; d_type comes straight from the
      // kernel's directory entry.
      if (e->d_type == DT_DIR && e->d_name[0] != '.') folders.emplace_back(e->d_name);
    }
  // Threads claim folders one at a time with fetch_add, so each folder is read exactly once; bytes
  // is the shared total.
  std::atomic<std::size_t> next{0}, bytes{0};
  auto run = [&] {
    alignas(8) char entries[8192];
    char data[16384];
    for (std::size_t i; (i = next.fetch_add(1)) < folders.size();) {
      const int fd = ::openat(account_fd, folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      std::string newest;
      for (ssize_t n; (n = ::getdents64(fd, entries, sizeof entries)) > 0;)
        for (ssize_t off = 0; off < n;) {
          const auto* e = reinterpret_cast<const dirent64*>(entries + off);
          off += e->d_reclen;
          // The newest file is the greatest name in byte order.
          if (e->d_name[0] != '.' && newest < e->d_name) newest = e->d_name;
        }
      const int file = ::openat(fd, newest.c_str(), O_RDONLY | O_CLOEXEC);
      // Reads the whole file in 16 KiB pieces; the returned byte total gives the work a result, so
      // it is not optimized away.
      for (ssize_t n; (n = ::read(file, data, sizeof data)) > 0;) bytes += static_cast<std::size_t>(n);
      ::close(file);
      ::close(fd);
    }
  };
  std::vector<std::thread> pool;
  // threads minus one extra workers, plus the calling thread, share the folders.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  ::close(account_fd);
  return bytes;
}

void BM_bare_listing_io(benchmark::State& state) {
  const fs::path account = g_root / sha256_hex(kAccount);
  for (auto _ : state) benchmark::DoNotOptimize(bare_listing(account, static_cast<unsigned>(state.range(0))));
}
// Runs once with 1 thread and once with 4; the resulting names hold "/1/" and "/4/", which main
// looks up.
BENCHMARK(BM_bare_listing_io)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_labels_save(benchmark::State& state) {
  // Saves write under their own root, apart from the populated account.
  const fs::path root = g_root / "save-bench";
  VelquistStore store(root);
  const Source source = sample_source(424242);
  const Review review = sample_review(1);
  // Each save passes the revision the previous save returned, starting from 0.
  std::uint64_t revision = 0;
  for (auto _ : state) {
    auto saved = store.labels_save(kAccount, source, review, revision);
    if (!saved) state.SkipWithError(saved.error().c_str());
    revision = saved->revision;
  }
}
BENCHMARK(BM_labels_save)->Unit(benchmark::kMicrosecond)->Iterations(200);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Remembers each run's adjusted real time by benchmark name, then prints as usual.
    for (const Run& run : runs) ms_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns the time of the first name in map order that starts with prefix, or 0 when none does.
  double get(const std::string& prefix) const {
    for (const auto& [name, t] : ms_)
      if (name.rfind(prefix, 0) == 0) return t;
    return 0;
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "velquist-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  g_root = fs::path(pattern) / "velquist-labels";
  std::printf("populating %d recordings x %d revisions under %s\n", kRecordings, kRevisions, pattern.c_str());
  populate(g_root);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double list_ms = reporter.get("BM_labels_list");
  // The trailing slash in each prefix keeps "/1/" from matching a longer argument such as "/10".
  const double bare1_ms = reporter.get("BM_bare_listing_io/1/");
  const double bare4_ms = reporter.get("BM_bare_listing_io/4/");
  const double save_us = reporter.get("BM_labels_save");
  // The ratio line is printed only when all three timings were recorded.
  if (list_ms > 0 && bare1_ms > 0 && bare4_ms > 0)
    std::printf(
        "labels_list of %d recordings: %.1f ms; the bare file system work alone: %.1f ms on 1 thread, %.1f ms on 4; "
        "labels_list / bare on 4 threads: %.2f\n",
        kRecordings, list_ms, bare1_ms, bare4_ms, list_ms / bare4_ms);
  if (save_us > 0) std::printf("labels_save: %.0f us per save\n", save_us);
  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing at exit.
  fs::remove_all(pattern, ec);
  return 0;
}
