#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace korvane::base {

// Replaces folder/file_name so that a reader sees either the old or the whole new content:
// a temporary ".<name>.<random hex>.part" beside it (0600, never through a link), fsync, rename,
// fsync of the folder. Fails with "Не удалось записать {name}: {system error}"; the old file is then intact
// and no temporary file is left behind.
Status write_file_atomic(const std::filesystem::path& folder, std::string_view file_name, std::string_view content);
// The same, failing with the system's text alone (for stores whose messages name the file
// their own way).
Status replace_file_atomic(const std::filesystem::path& folder, std::string_view file_name, std::string_view content);

// Moves a file that could not be read out of the way, to "<name>.corrupt-<seconds>" beside it,
// or to that name followed by "-1", "-2"... when it is taken: never over anything already there
// (a file kept earlier stays). The name it got; the error is the system's text (a missing file
// too). Run it under the file's lock, after reading the file again.
Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& file, std::int64_t seconds);

// Reads a whole file; the error is the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// mkdir -p with 0700 for every folder it creates.
Status create_private_dirs(const std::filesystem::path& folder);

}  // namespace korvane::base
