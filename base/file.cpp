#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace korvane::base {

namespace {


bool write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// 0, or the errno of the step that failed (the old file is then intact, no temporary left).
int replace_atomically(const std::filesystem::path& folder, std::string_view file_name, std::string_view content) {
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos ||
      file_name.find('\0') != std::string_view::npos)
    return EINVAL;
  const auto target = folder / std::string(file_name);
  const auto temp = folder / (std::string(file_name) + ".tmp");

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  auto fail = [&](int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    return code;
  };
  if (!write_all(fd, content)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return code;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return code;
  }
  // The rename itself must survive a crash too.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& folder, std::string_view file_name, std::string_view content) {
  if (int code = replace_atomically(folder, file_name, content); code != 0)
    return err(fmt::format("Не удалось записать {}: {}", file_name, std::strerror(code)));
  return {};
}

Status replace_file_atomic(const std::filesystem::path& folder, std::string_view file_name, std::string_view content) {
  if (int code = replace_atomically(folder, file_name, content); code != 0) return err(std::strerror(code));
  return {};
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
