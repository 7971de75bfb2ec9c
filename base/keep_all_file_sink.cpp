/*
 * Implements an spdlog sink that writes each formatted line with write(2) to `folder/name.log` and
 * keeps a running byte count. Before each write, `check_file` reopens the file when it was
 * unlinked or never opened, at most once per `kRetryInterval`. `rotate` renames the file to a
 * timestamped name and opens a fresh one when the line would pass `max_bytes_`. Calls into
 * `sink_it_` are serialized by the base_sink mutex, which covers `fd_`, `size_` and `last_check_`.
 */
#include "base/keep_all_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace korvane::base::log {

namespace {
constexpr auto kRetryInterval = std::chrono::seconds(1);
}

KeepAllFileSink::KeepAllFileSink(std::filesystem::path folder, std::string name, std::uintmax_t max_bytes)
    : folder_(std::move(folder)), name_(std::move(name)), max_bytes_(max_bytes) {
  if (!open()) throw std::runtime_error(fmt::format("cannot open {}", current_path().string()));
  last_check_ = std::chrono::steady_clock::now();
}

KeepAllFileSink::~KeepAllFileSink() { close(); }

bool KeepAllFileSink::open() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  auto path = current_path();
  // O_APPEND puts every write at the end, and O_NOFOLLOW refuses a symlink at the path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // Appending to a file left by an earlier run counts its existing length toward the limit. The
  // count is 0 when fstat fails.
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  fd_ = fd;
  return true;
}

void KeepAllFileSink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void KeepAllFileSink::rotate() {
  close();
  // Name the retired file after the moment it was closed; a counter keeps names unique.
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  std::filesystem::path target;
  // Within one second, the names go KorvaneHub_<stamp>.log, then KorvaneHub_<stamp>_1.log, _2 and
  // so on, until one is free.
  for (int n = 0;; ++n) {
    target = folder_ / (n == 0 ? fmt::format("{}_{}.log", name_, stamp) : fmt::format("{}_{}_{}.log", name_, stamp, n));
    std::error_code ec;
    if (!std::filesystem::exists(target, ec)) break;
  }
  std::error_code ec;
  // A failed rename is ignored; `open` then appends to whatever file is at the current path.
  std::filesystem::rename(current_path(), target, ec);
  open();
  last_check_ = std::chrono::steady_clock::now();
}

void KeepAllFileSink::check_file() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_check_ < kRetryInterval) return;
  last_check_ = now;
  if (fd_ >= 0) {
    struct stat st {};
    // A link count of 0 means the file was removed while still open. Writes would vanish, so it is
    // closed and `open` recreates the folder.
    if (::fstat(fd_, &st) == 0 && st.st_nlink > 0) return;
    close();
  }
  open();
}

void KeepAllFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  check_file();
  // With max 200, size 180 and a 40-byte line, 220 > 200, so the file rotates first. Requiring
  // size_ > 0 lets an oversized line go into an empty file instead of rotating again and again.
  if (fd_ >= 0 && size_ > 0 && size_ + formatted.size() > max_bytes_) rotate();
  if (fd_ < 0) return;
  const char* data = formatted.data();
  std::size_t left = formatted.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk or a vanished file: the line is dropped here, the next check reopens
    }
    data += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::size_t>(n);
  }
}

// Nothing is buffered here, since each line already went to write(2).
void KeepAllFileSink::flush_() {}

}  // namespace korvane::base::log
