#pragma once
// Print files: reports written to the application's cache folder to be opened with the default
// PDF application, from which the user prints. Named "print-report-<ms since the epoch>.pdf", with
// "-<n>" for further files of the same millisecond; the oldest are pruned so that five remain
// before each new one is written, except files made within the last minute.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::hub::report_print {

inline constexpr std::string_view kPrintFilePrefix = "print-report-";
inline constexpr std::string_view kPrintFileSuffix = ".pdf";
inline constexpr std::size_t kPrintFilesKept = 5;
// How long a print file outlives pruning: the viewer opens it some time after it is launched.
inline constexpr std::chrono::seconds kPrintFileGrace{60};
inline constexpr const char* kTarget = "korvane_hub_lib::report_print";

// Whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point now);
// "print-report-<ms>.pdf", or with "-<n>" before ".pdf" for the n-th other file of the same
// millisecond.
std::string print_file_name(std::uint64_t millis, unsigned n = 0);

// The names among a folder's entries that start with the prefix and end with ".pdf", in listing
// order; entries that cannot be read are skipped and their kind is not looked at.
std::vector<std::string> list_print_reports(std::filesystem::directory_iterator listing);

// Oldest first: numbered names by their milliseconds, then their sequence number, both read as
// numbers; other names after every numbered one, in byte order.
void sort_print_reports(std::vector<std::string>& names);

// Removes the oldest print files beyond `keep`, except those a print of this run is still
// writing or opening and those modified within kPrintFileGrace of now, which go at a later
// pruning (the folder may hold more than `keep` until then). Reports nothing: an unreadable folder is passed over, a removal that fails
// is logged at Debug and the rest go on.
void prune_print_reports(const std::filesystem::path& folder, std::size_t keep);

// A print file that its print is still writing or opening: pruning passes over it until this
// is dropped.
class PrintFile {
 public:
  explicit PrintFile(std::filesystem::path path) : path_(std::move(path)) {}
  PrintFile(PrintFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrintFile& operator=(PrintFile&&) = delete;
  PrintFile(const PrintFile&) = delete;
  ~PrintFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates a new print file for `millis` in `folder` and writes `bytes` to it (0600). A name is
// handed out once while the program runs, and a file in the way is never replaced: the next
// free name is taken. A failed write removes its own partial file. The error is the system's text.
base::Result<PrintFile> write_print_file(const std::filesystem::path& folder, std::uint64_t millis,
                                         std::string_view bytes);

}  // namespace korvane::hub::report_print
