#pragma once
// A file the user chose, written so that nothing is lost when the writing fails half-way: the
// bytes go to a temporary file beside it, which replaces it only once complete. Until then the
// old file (if any) is untouched; a failed or abandoned write leaves no partial file behind.
// Same rules as a saved document: a replaced file keeps its mode, a chosen link is followed and
// its target replaced. Every call blocks: run them on the blocking pool, one at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/result.h"

namespace korvane::hub::report_print {

class StagedFile {
 public:
  // Errors are the operating system's text.
  static base::Result<std::unique_ptr<StagedFile>> create(const std::filesystem::path& chosen);
  ~StagedFile();  // abandons an uncommitted write
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  base::Status write(const std::uint8_t* data, std::size_t size);
  // Renames the temporary file over the target; `durable` first flushes it to the device.
  base::Status commit(bool durable = true);
  // Closes and deletes the temporary file; the target stays as it was.
  void abandon();

  const std::filesystem::path& temporary() const { return temp_; }

 private:
  StagedFile(int fd, std::filesystem::path temp, std::filesystem::path target);
  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
};

}  // namespace korvane::hub::report_print
