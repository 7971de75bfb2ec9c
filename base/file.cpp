#include "base/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "base/staged_file.h"

namespace korvane::base {

namespace {

// Empty, or the system's text of the step that failed (the old file is then intact, no
// temporary left).
std::string replace_atomically(const std::filesystem::path& folder, std::string_view file_name, std::string_view content) {
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos ||
      file_name.find('\0') != std::string_view::npos)
    return std::strerror(EINVAL);
  auto file = StagedFile::create(folder / std::string(file_name), StagedFile::Kind::private_file);
  if (!file.ok()) return file.error();
  if (auto st = (*file)->write(content); !st.ok()) return st.error();
  if (auto st = (*file)->commit(); !st.ok()) return st.error();
  return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& folder, std::string_view file_name, std::string_view content) {
  if (auto failed = replace_atomically(folder, file_name, content); !failed.empty())
    return err(fmt::format("Не удалось записать {}: {}", file_name, failed));
  return {};
}

Status replace_file_atomic(const std::filesystem::path& folder, std::string_view file_name, std::string_view content) {
  if (auto failed = replace_atomically(folder, file_name, content); !failed.empty()) return err(std::move(failed));
  return {};
}

namespace {

// 0 when moved, EEXIST when the name is taken, else the system's error.
int move_if_free(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: look first; the caller's lock keeps other
  // writers of ours out between the look and the rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<std::filesystem::path> set_aside_corrupt(const std::filesystem::path& file, std::int64_t seconds) {
  const std::string base_name = fmt::format("{}.corrupt-{}", file.filename().string(), seconds);
  std::string candidate = base_name;
  for (std::uint32_t n = 0;;) {
    const auto target = file.parent_path() / candidate;
    const int failed = move_if_free(file, target);
    if (failed == 0) return target;
    if (failed != EEXIST) return err(std::strerror(failed));
    if (n == std::numeric_limits<std::uint32_t>::max()) return err(std::strerror(EEXIST));
    // The counter always goes on the base name, never on the previous candidate.
    candidate = fmt::format("{}-{}", base_name, ++n);
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(std::strerror(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return err(std::strerror(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status create_private_dirs(const std::filesystem::path& folder) {
  if (folder.empty()) return err("empty path");
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return err(std::strerror(errno));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return err(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return err(std::strerror(ENOTDIR));
  return {};
}

}  // namespace korvane::base
