#include "report_print/print_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "report_print/path_text.h"

namespace korvane::hub::report_print {

namespace {

constexpr unsigned kMaxSameMillisecond = 1000;

// Paths of print files handed out in this run, and those whose print has not finished opening
// them yet. A removed file's name is not given out again, so two prints never share a file.
struct Issued {
  std::mutex mutex;
  std::unordered_set<std::string> taken;
  std::unordered_set<std::string> busy;
};

Issued& issued() {
  static Issued* state = new Issued;  // never destroyed: prints may end during exit
  return *state;
}

bool is_busy(const std::filesystem::path& path) {
  auto& state = issued();
  std::lock_guard lock(state.mutex);
  return state.busy.contains(path.string());
}

// Claims `path` for this run when no print of it took it before.
bool claim(const std::filesystem::path& path) {
  auto& state = issued();
  std::lock_guard lock(state.mutex);
  if (!state.taken.insert(path.string()).second) return false;
  state.busy.insert(path.string());
  return true;
}

void release(const std::filesystem::path& path) {
  auto& state = issued();
  std::lock_guard lock(state.mutex);
  state.busy.erase(path.string());
}

// A decimal number as text: no sign, at least one digit.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length compare by value: leading zeros dropped, then the longer is larger.
int compare_numbers(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : s.substr(first);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// The milliseconds and the sequence number of a numbered name ("0" when it has none).
struct Numbered {
  std::string_view millis;
  std::string_view sequence;
};

std::optional<Numbered> numbered(std::string_view name) {
  std::string_view body = name.substr(kPrintFilePrefix.size(), name.size() - kPrintFilePrefix.size() - kPrintFileSuffix.size());
  auto dash = body.find('-');
  Numbered n{body.substr(0, dash), dash == std::string_view::npos ? std::string_view("0") : body.substr(dash + 1)};
  if (!all_digits(n.millis) || !all_digits(n.sequence)) return std::nullopt;
  return n;
}

// Written less than a minute ago (by the clock, either way): the viewer that the desktop starts
// for it, after the open call has returned, may not have read it yet.
bool recent(const std::filesystem::path& path) {
  struct stat st {};
  timespec now {};
  if (::lstat(path.c_str(), &st) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const auto age = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
  return age < kPrintFileGrace && age > -kPrintFileGrace;
}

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

void sort_print_reports(std::vector<std::string>& names) {
  auto older = [](const std::string& a, const std::string& b) {
    auto na = numbered(a), nb = numbered(b);
    if (na && nb) {
      if (int c = compare_numbers(na->millis, nb->millis); c != 0) return c < 0;
      if (int c = compare_numbers(na->sequence, nb->sequence); c != 0) return c < 0;
    } else if (na || nb) {
      return na.has_value();
    }
    return a < b;
  };
  std::sort(names.begin(), names.end(), older);
}

void prune_print_reports(const std::filesystem::path& folder, std::size_t keep) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(folder, ec);
  if (ec) return;
  auto names = list_print_reports(std::move(listing));
  sort_print_reports(names);
  if (names.size() <= keep) return;
  for (std::size_t i = 0; i < names.size() - keep; ++i) {
    const auto path = folder / names[i];
    // A file that another print is about to hand to its viewer goes at a later pruning.
    if (is_busy(path) || recent(path)) continue;
    // unlink, not remove: a folder that carries a print file's name is not ours to delete.
    if (::unlink(path.c_str()) != 0)
      base::log::debug(kTarget, "Старый файл печати {} не удалился: {}", names[i], std::strerror(errno));
  }
}

PrintFile::~PrintFile() {
  if (!path_.empty()) release(path_);
}

base::Result<PrintFile> write_print_file(const std::filesystem::path& folder, std::uint64_t millis,
                                         std::string_view bytes) {
  for (unsigned n = 0; n < kMaxSameMillisecond; ++n) {
    auto path = folder / print_file_name(millis, n);
    if (!claim(path)) continue;
    PrintFile file(path);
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
    return file;
  }
  return base::err(std::strerror(EEXIST));
}

}  // namespace korvane::hub::report_print
