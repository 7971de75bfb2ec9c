/*
 * Stores each revision of a record as a file in one folder, named by its revision number
 * zero-padded to twenty digits plus ".json", and converts between numbers and such names.
 * RevisionFolder holds an open directory descriptor; revision_files lists the folder's revision
 * names from it, highest first, and read_revision_file then reads one of them without following
 * symbolic links. write_revision_file writes to a fresh temporary name, hard-links that file to
 * the revision name, and so never overwrites an existing revision. The link step fails on a taken
 * name, and that failure becomes the conflict text.
 */
#include "velquist-labels/revision_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"

namespace korvane::velquist {

namespace {

// Upper bound on temporary names tried per save before the last EEXIST is returned as the error.
constexpr int kTempNameAttempts = 10000;

// Loops because write may store fewer bytes than asked; EINTR retries, and any other failure
// stores errno in error and returns false.
bool write_all(int fd, std::string_view text, int& error) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The first stat lets an existing folder return without any mkdir calls.
base::Status make_dirs(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    // Creates each prefix in turn, so for "/a/b" it tries "/", "/a", "/a/b"; EEXIST is tolerated
    // because any prefix may already exist.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return base::err(os_error_text(errno));
  }
  // A prefix may exist as a non-directory, with mkdir still reporting EEXIST, so the result is
  // checked again here; a plain file at the path gives ENOTDIR.
  if (::stat(folder.c_str(), &st) != 0) return base::err(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return base::err(os_error_text(ENOTDIR));
  return {};
}

}  // namespace

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

// For example, 42 gives "00000000000000000042.json", always 25 characters for any 64-bit value.
std::string revision_file_name(std::uint64_t revision) { return fmt::format("{:020}.json", revision); }

std::optional<std::uint64_t> revision_of_file_name(std::string_view name) {
  // Only the exact inverse of revision_file_name is accepted, so "42.json" or a 21-digit name
  // yields nullopt.
  if (name.size() != 25 || name.substr(20) != ".json") return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects twenty-digit names above 18446744073709551615 before the multiply can wrap.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// Takes ownership of fd and closes it on every path, success or error.
base::Result<std::string> read_whole(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return base::err(os_error_text(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<std::optional<RevisionFolder>> RevisionFolder::open(const std::filesystem::path& path) {
  using Out = std::optional<RevisionFolder>;
  struct stat st {};
  // Any stat failure counts as no folder rather than as an error, so a missing account or
  // recording reads as empty.
  if (::stat(path.c_str(), &st) != 0) return Out{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::err(os_error_text(errno));
  return Out{RevisionFolder(fd, path)};
}

base::Result<std::optional<RevisionFolder>> RevisionFolder::open_at(int parent_fd, const char* name,
                                                                    std::filesystem::path path) {
  using Out = std::optional<RevisionFolder>;
  // O_NOFOLLOW keeps a symbolic link from being opened as a folder.
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) return Out{RevisionFolder(fd, std::move(path))};
  const int code = errno;
  struct stat st {};
  // When the entry still exists, for example as a symbolic link, the open error is returned as
  // text.
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Out{};  // gone meanwhile
  return base::err(os_error_text(code));
}

RevisionFolder::~RevisionFolder() {
  // A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::vector<RevisionFile>> revision_files(const RevisionFolder& folder) {
  // Read straight off the folder's descriptor (so once per opened folder): a listing opens
  // thousands of these, and every system call counts.
  std::vector<RevisionFile> files;
  // The alignment allows each record in the buffer to be read as dirent64.
  alignas(8) char buf[8192];
  for (;;) {
    const ssize_t n = ::getdents64(folder.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err(os_error_text(errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      // Records vary in length; d_reclen is the step to the next one.
      off += entry->d_reclen;
      const std::string_view name(entry->d_name);
      // Extension "json" exactly; a name whose only dot leads has none.
      const auto dot = name.rfind('.');
      if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
      bool link = entry->d_type == DT_LNK;
      // Some filesystems report no type, so lstat-style fstatat decides whether the entry is a
      // link.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat est {};
        link = ::fstatat(folder.fd(), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(est.st_mode);
      }
      const auto revision = revision_of_file_name(name);
      if (!revision) {
        // A link with a non-revision name is dropped without a warning.
        if (!link)
          base::log::warn(kLogTarget, "Skipping {}: not a revision file name", (folder.path() / name).string());
        continue;
      }
      files.push_back({*revision, std::string(name), link});
    }
  }
  // Highest revision first; for example, 7, 12, 3 become 12, 7, 3.
  std::sort(files.begin(), files.end(),
            [](const RevisionFile& a, const RevisionFile& b) { return a.revision > b.revision; });
  return files;
}

base::Result<std::string> read_revision_file(const RevisionFolder& folder, const std::string& name) {
  // A symbolic link fails to open here, so a listed link entry is never read.
  const int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::err(os_error_text(errno));
  return read_whole(fd);
}

base::Result<std::string> read_revision_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::err(os_error_text(errno));
  return read_whole(fd);
}

// The static lives once per process, so concurrent saves draw distinct counter values.
std::atomic<std::uint64_t>& temp_name_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::string revision_conflict(int link_error) {
  if (link_error == EEXIST) return std::string(kAnnotationConflict);
  return os_error_text(link_error);
}

base::Status write_revision_file(const std::filesystem::path& folder, std::uint64_t revision, std::string_view text) {
  if (auto made = make_dirs(folder); !made) return made;

  // A leftover temporary file of an earlier run with the same process id takes the name:
  // move on to the next counter value rather than fail the save.
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::uint64_t n = temp_name_counter().fetch_add(1);
    temp = folder / fmt::format("{}-{}.tmp", ::getpid(), n);
    // O_EXCL makes the open fail if the name exists, so a leftover file is never reused or
    // truncated.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  // After the loop, errno still comes from the last open; after 10000 taken names it is EEXIST.
  if (fd < 0) return base::err(os_error_text(errno));

  int error = 0;
  // The comma expression records fsync's errno into error and keeps the condition true, so both
  // failures share one exit.
  if (!write_all(fd, text, error) || (::fsync(fd) != 0 && (error = errno, true))) {
    // The temporary file stays; readers never look at ".tmp" names.
    ::close(fd);
    return base::err(os_error_text(error));
  }

  const auto final_path = folder / revision_file_name(revision);
  // link refuses an existing target with EEXIST, so a revision written by another saver is never
  // replaced.
  const int linked = ::link(temp.c_str(), final_path.c_str());
  // errno is captured before unlink and open can overwrite it.
  const int link_error = linked == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  // The new name must survive a crash as well as the content.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  ::close(fd);
  // The temporary name is removed and the folder flushed even on failure; only then is the link
  // result reported.
  if (linked != 0) return base::err(revision_conflict(link_error));
  return {};
}

}  // namespace korvane::velquist
