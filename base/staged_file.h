#pragma once
// A file replaced so that nothing is lost when the writing fails half-way: the bytes go to a
// temporary file beside it, which replaces it only once complete. Until then the old file (if
// any) is untouched; a failed or abandoned write leaves no partial file behind.
//
// The temporary file gets a name of its own (bounded length, a random part, created
// exclusively), so a target of any valid name can be written and two writers, in one process or
// in two, never share one. Every call blocks: run them on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::base {

class StagedFile {
 public:
  enum class Kind {
    // A file the user chose: a chosen link is followed and its target replaced, a replaced file
    // keeps its mode, a new one gets the mode the umask gives.
    user_file,
    // A file the program owns: 0600, never through a link (a link at the name is replaced).
    private_file,
  };

  // Errors are the operating system's text.
  static Result<std::unique_ptr<StagedFile>> create(const std::filesystem::path& target, Kind kind = Kind::user_file);
  ~StagedFile();  // abandons an uncommitted write
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  Status write(const std::uint8_t* data, std::size_t size);
  Status write(std::string_view bytes) { return write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); }
  // Renames the temporary file over the target; `durable` first flushes it to the device.
  Status commit(bool durable = true);
  // Closes and deletes the temporary file; the target stays as it was.
  void abandon();

  const std::filesystem::path& temporary() const { return temp_; }

 private:
  StagedFile(int fd, std::filesystem::path temp, std::filesystem::path target);
  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
};

// The temporary file's name for a target named `name`: "." and at most the first 32 bytes of the
// name (cut between characters), ".", 12 random hex digits, ".part" (at most 51 bytes).
std::string staged_name(std::string_view name);

// Removes the temporary files that writes of folder/`name` left behind (a writer killed before
// its commit): the regular files named exactly as staged_name forms them. Only for a caller that
// holds the file's lock, since only such writers make that file's temporaries. A name longer
// than staged_name keeps is left alone: its cut temporary names may belong to another file.
void remove_staged_leftovers(const std::filesystem::path& folder, std::string_view name);

}  // namespace korvane::base
