#pragma once
// The revision files of one folder: which names count as revisions, reading the newest one,
// and writing a new one so that it appears whole or not at all and never replaces another.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace korvane::velquist {

inline constexpr std::string_view kLogTarget = "velquist_labels";
inline constexpr std::string_view kAnnotationConflict =
    "CONFLICT: annotation changed; reopen to load the saved version";

// "{system message} (os error {code})".
std::string os_error_text(int code);

// 20 zero-padded digits + ".json".
std::string revision_file_name(std::uint64_t revision);
// The revision a file name stands for, if it is exactly 20 digits + ".json" and fits 64 bits.
std::optional<std::uint64_t> revision_of_file_name(std::string_view name);

// One open recording or profile folder; the files in it are reached relative to it.
class RevisionFolder {
 public:
  // nullopt when the folder's metadata cannot be read (absent, refused...): it has no record.
  // Failing to open an existing folder is the system's text.
  static base::Result<std::optional<RevisionFolder>> open(const std::filesystem::path& path);
  // The same for the entry `name` of an open parent folder; `path` names it in messages.
  static base::Result<std::optional<RevisionFolder>> open_at(int parent_fd, const char* name,
                                                             std::filesystem::path path);
  RevisionFolder(RevisionFolder&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  RevisionFolder& operator=(RevisionFolder&&) = delete;
  ~RevisionFolder();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  RevisionFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

struct RevisionFile {
  std::uint64_t revision;
  std::string name;
  // A symbolic link: never read as a revision, but its name is taken all the same.
  bool link = false;
};

// The revision names of a folder, highest first; once per opened folder. ".tmp" and upper-case
// ".JSON" names are ignored; any other "*.json" that is not a revision name is skipped with a
// warning, so a stray file can never pose as the newest revision. Symbolic links are listed
// with `link` set.
base::Result<std::vector<RevisionFile>> revision_files(const RevisionFolder& folder);

// One whole file of the folder, never through a symbolic link.
base::Result<std::string> read_revision_file(const RevisionFolder& folder, const std::string& name);
base::Result<std::string> read_revision_file(const std::filesystem::path& path);

// The process-wide counter of temporary names, shared by every revision write.
std::atomic<std::uint64_t>& temp_name_counter();

// Creates the folder (0700, with its parents), writes text into a new temporary file (0600),
// flushes it, links it to the revision's name only if that name is free, removes the temporary
// name and flushes the folder. A taken name answers the conflict text.
// (Printer profiles answer the same text.)
base::Status write_revision_file(const std::filesystem::path& folder, std::uint64_t revision, std::string_view text);

// The text of a failed link step: a taken name is the conflict, anything else the system's.
std::string revision_conflict(int link_error);

}  // namespace korvane::velquist
