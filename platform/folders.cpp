#include "platform/folders.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

namespace korvane::platform {
namespace fs = std::filesystem;

namespace {

base::Result<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);

  const uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) {
    return base::err(fmt::format("cannot find the home folder of uid {}: {}", uid,
                                 std::generic_category().message(rc)));
  }
  if (found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') {
    return base::err(fmt::format(
        "cannot find the home folder: HOME is unset and uid {} has no home in the user database", uid));
  }
  return fs::path(entry.pw_dir);
}

base::Result<fs::path> xdg_dir(const char* variable, const char* under_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return fs::path(value);
  }
  auto home = home_dir();
  if (!home) return std::move(home).take_error();
  return *home / under_home;
}

bool is_private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

// Creates `dir` if missing and makes sure it is a real folder (lstat: not a link) owned by us
// with mode 0700. A folder of ours with another mode is set to 0700; it cannot be swapped for a
// link meanwhile, since its parent is either ours or sticky.
bool make_private(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

base::Result<fs::path> roaming_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
base::Result<fs::path> local_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
base::Result<fs::path> cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

fs::path private_fallback_dir(const fs::path& temp_root) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    if (::lstat(runtime, &st) == 0 && is_private_folder(st)) {
      fs::path dir = fs::path(runtime) / "korvanehub";
      if (make_private(dir)) return dir;
    }
  }

  const uid_t uid = ::geteuid();
  fs::path dir = temp_root / fmt::format("korvanehub-{}", uid);
  if (make_private(dir)) return dir;

  // The usual name is taken by a link or by someone else: use a fresh random one, and keep using
  // it, so that what this process wrote there is found again.
  static std::mutex mutex;
  static std::map<fs::path, fs::path> random_dirs;
  std::lock_guard lock(mutex);
  if (auto it = random_dirs.find(temp_root); it != random_dirs.end() && make_private(it->second)) {
    return it->second;
  }
  std::string pattern = (temp_root / fmt::format("korvanehub-{}-XXXXXX", uid)).string();
  if (::mkdtemp(pattern.data()) != nullptr && make_private(pattern)) {
    random_dirs[temp_root] = pattern;
    return pattern;
  }
  return "/dev/null/korvanehub";
}

}  // namespace korvane::platform
