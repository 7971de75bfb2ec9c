/*
 * Replaces files through a temporary sibling. create picks the real target, following a link for
 * user files, then exclusively creates a temporary with a staged_name in the target's folder.
 * write appends all bytes to it. commit closes it and renames it over the target, optionally
 * syncing the file and the folder. abandon and the destructor close and unlink an uncommitted
 * temporary. remove_staged_leftovers deletes regular files whose names match exactly what
 * staged_name builds for one name.
 */
#include "base/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace korvane::base {

namespace {

constexpr std::size_t kNameBytes = 32;
constexpr std::size_t kHexDigits = 12;
constexpr std::string_view kSuffix = ".part";

// Turns an errno value into the system's message text, e.g. "Permission denied".
Error os_error(int code) { return err(std::system_category().message(code)); }

// From the kernel's source on every call: no state of ours that a fork would copy.
std::uint64_t random_48() {
  std::uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the exclusive create still keeps writers apart
    }
    got += static_cast<std::size_t>(n);
  }
  // The low 48 bits print as exactly kHexDigits (12) hex digits.
  return value & 0xffffffffffffULL;
}

void sync_folder(const std::filesystem::path& folder) {
  // An empty parent path means the current folder. Failures are ignored here.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

std::string staged_name(std::string_view name) {
  // A 40-byte name keeps 32 bytes. If byte 32 is a UTF-8 continuation byte (10xxxxxx), the cut
  // moves back to the start of that character. Result: "." + kept part + "." + 12 zero-padded
  // lowercase hex digits + ".part".
  std::size_t keep = name.size() <= kNameBytes ? name.size() : kNameBytes;
  // Never ends inside a UTF-8 sequence: the name stays readable text.
  if (keep < name.size())
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format(".{}.{:0{}x}{}", name.substr(0, keep), random_48(), kHexDigits, kSuffix);
}

namespace {

bool is_staged_name_of(std::string_view entry, std::string_view name) {
  // Checking the length first keeps every substr below in range: 1 + name + 1 + 12 + 5 bytes.
  if (entry.size() != 1 + name.size() + 1 + kHexDigits + kSuffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
  const auto digits = entry.substr(2 + name.size(), kHexDigits);
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return entry.substr(entry.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

void remove_staged_leftovers(const std::filesystem::path& folder, std::string_view name) {
  // Names over 32 bytes are cut in their staged names, so no entry can match them exactly.
  if (name.empty() || name.size() > kNameBytes) return;
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // On success the DIR owns fd, and closedir releases both.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_staged_name_of(entry->d_name, name)) continue;
    struct stat st {};
    // lstat-style check: links, folders and other kinds are left alone.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

StagedFile::StagedFile(int fd, std::filesystem::path temp, std::filesystem::path target)
    : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}

StagedFile::~StagedFile() { abandon(); }

Result<std::unique_ptr<StagedFile>> StagedFile::create(const std::filesystem::path& chosen, Kind kind) {
  std::filesystem::path target = chosen;
  struct stat link {};
  // For a user file, a link is resolved to its final target, so the rename replaces that file and
  // the link stays.
  if (kind == Kind::user_file && ::lstat(chosen.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    target = std::filesystem::weakly_canonical(chosen, ec);
    if (ec) return os_error(ec.value());
  }
  // A path ending in a separator has no file name.
  if (target.filename().empty()) return os_error(EISDIR);
  struct stat old {};
  const bool replacing =
      (kind == Kind::user_file ? ::stat(target.c_str(), &old) : ::lstat(target.c_str(), &old)) == 0;
  if (replacing && S_ISDIR(old.st_mode)) return os_error(EISDIR);

  const auto folder = target.parent_path();
  const std::string name = target.filename().string();
  // The mode given to open is still reduced by the umask.
  const mode_t mode = kind == Kind::user_file ? 0666 : 0600;
  int fd = -1;
  std::filesystem::path temp;
  // Up to 16 random names are tried; only EEXIST, a name collision, leads to another try.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / staged_name(name);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return os_error(errno);
  }
  if (fd < 0) return os_error(EEXIST);
  // Owned before the fchmod, so a failure there lets the destructor unlink the temporary.
  std::unique_ptr<StagedFile> file(new StagedFile(fd, std::move(temp), std::move(target)));
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  if (kind == Kind::user_file && replacing && ::fchmod(fd, old.st_mode & 07777) != 0) return os_error(errno);
  return file;
}

Status StagedFile::write(const std::uint8_t* data, std::size_t size) {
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

Status StagedFile::commit(bool durable) {
  if (fd_ < 0) return os_error(EBADF);
  if (durable && ::fsync(fd_) != 0) {
    int code = errno;
    abandon();
    return os_error(code);
  }
  // fd_ is cleared before close, so a later abandon or the destructor neither closes it again nor
  // unlinks a committed file.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp_.c_str());
    return os_error(code);
  }
  // The temporary is in the target's folder, so rename replaces the target in one step.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int code = errno;
    ::unlink(temp_.c_str());
    return os_error(code);
  }
  // The rename itself must survive a crash too.
  if (durable) sync_folder(target_.parent_path());
  return {};
}

void StagedFile::abandon() {
  // After a commit or an earlier abandon there is nothing left to remove.
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

}  // namespace korvane::base
