#include "report_print/print_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "report_print/path_text.h"

namespace korvane::hub::report_print {

namespace {

constexpr unsigned kMaxSameMillisecond = 1000;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::uint64_t epoch_millis(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string print_file_name(std::uint64_t millis, unsigned n) {
  if (n == 0) return fmt::format("{}{}{}", kPrintFilePrefix, millis, kPrintFileSuffix);
  return fmt::format("{}{}-{}{}", kPrintFilePrefix, millis, n, kPrintFileSuffix);
}

std::vector<std::string> list_print_reports(std::filesystem::directory_iterator listing) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::begin(listing); it != std::filesystem::end(listing); it.increment(ec)) {
    if (ec) break;
    std::string name = path_text(it->path().filename());
    if (name.size() >= kPrintFilePrefix.size() + kPrintFileSuffix.size() && name.starts_with(kPrintFilePrefix) &&
        name.ends_with(kPrintFileSuffix))
      names.push_back(std::move(name));
  }
  return names;
}

void prune_print_reports(const std::filesystem::path& folder, std::size_t keep) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) return;
  auto names = list_print_reports(std::move(listing));
  std::sort(names.begin(), names.end());
  if (names.size() <= keep) return;
  for (std::size_t i = 0; i < names.size() - keep; ++i) {
    // unlink, not remove: a folder that carries a print file's name is not ours to delete.
    if (::unlink((folder / names[i]).c_str()) != 0)
      base::log::debug(kTarget, "Старый файл печати {} не удалился: {}", names[i], std::strerror(errno));
  }
}

base::Result<std::filesystem::path> write_print_file(const std::filesystem::path& folder, std::uint64_t millis,
                                                     std::string_view bytes) {
  for (unsigned n = 0; n < kMaxSameMillisecond; ++n) {
    auto path = folder / print_file_name(millis, n);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::err(std::strerror(errno));
    }
    bool written = write_all(fd, bytes);
    int code = written ? 0 : errno;
    if (::close(fd) != 0 && written) {
      written = false;
      code = errno;
    }
    if (!written) {
      ::unlink(path.c_str());
      return base::err(std::strerror(code));
    }
    return path;
  }
  return base::err(std::strerror(EEXIST));
}

}  // namespace korvane::hub::report_print
