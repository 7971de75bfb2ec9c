/*
 * Writes a user's file through a hidden temporary beside it: create resolves the chosen path and
 * opens the temporary, write appends to it, commit renames it over the target, and abandon or the
 * destructor deletes it. fd_ is the shared state; below zero means closed, so every step checks it
 * and a second abandon does nothing.
 */
#include "report_print/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace korvane::hub::report_print {

namespace {

base::Error os_error(int code) { return base::err(std::system_category().message(code)); }

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  // Gives twelve lowercase hex digits from the low 48 bits; each thread seeds its generator once.
  return fmt::format("{:012x}", gen() & 0xffffffffffffULL);
}

}  // namespace

StagedFile::StagedFile(int fd, std::filesystem::path temp, std::filesystem::path target)
    : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}

StagedFile::~StagedFile() { abandon(); }

base::Result<std::unique_ptr<StagedFile>> StagedFile::create(const std::filesystem::path& chosen) {
  std::filesystem::path target = chosen;
  struct stat link {};
  // A chosen link is resolved so the temporary lands beside the real file and the rename replaces
  // that file, not the link.
  if (::lstat(chosen.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    target = std::filesystem::weakly_canonical(chosen, ec);
    if (ec) return os_error(ec.value());
  }
  // A path such as "dir/" has an empty file name and is refused as a folder.
  if (target.filename().empty()) return os_error(EISDIR);
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) return os_error(EISDIR);

  const auto folder = target.parent_path();
  int fd = -1;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / ("." + target.filename().string() + "." + random_suffix() + ".part");
    // O_EXCL makes a name already taken fail with EEXIST, which retries with a new suffix up to 16
    // times; any other error stops at once.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return os_error(errno);
  }
  if (fd < 0) return os_error(EEXIST);
  std::unique_ptr<StagedFile> file(new StagedFile(fd, std::move(temp), std::move(target)));
  // The object exists before fchmod so that a failure here destroys it, and its destructor deletes
  // the temporary.
  if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0) return os_error(errno);
  return file;
}

base::Status StagedFile::write(const std::uint8_t* data, std::size_t size) {
  if (fd_ < 0) return os_error(EBADF);
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return os_error(EIO);  // a write that takes nothing while bytes remain
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Status StagedFile::commit(bool durable) {
  if (fd_ < 0) return os_error(EBADF);
  if (durable && ::fsync(fd_) != 0) {
    int code = errno;
    abandon();
    return os_error(code);
  }
  int fd = fd_;
  // fd_ is cleared before close so that a later abandon or the destructor never closes the
  // descriptor again.
  fd_ = -1;
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp_.c_str());
    return os_error(code);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int code = errno;
    ::unlink(temp_.c_str());
    return os_error(code);
  }
  if (!durable) return {};
  const auto folder = target_.parent_path();
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void StagedFile::abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

}  // namespace korvane::hub::report_print
