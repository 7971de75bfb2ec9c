#include "base/keep_all_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace korvane::base::log {

KeepAllFileSink::KeepAllFileSink(std::filesystem::path folder, std::string name, std::uintmax_t max_bytes)
    : folder_(std::move(folder)), name_(std::move(name)), max_bytes_(max_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  open();
}

KeepAllFileSink::~KeepAllFileSink() {
  if (file_) std::fclose(file_);
}

void KeepAllFileSink::open() {
  auto path = current_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    ::close(fd);
    throw std::runtime_error(fmt::format("cannot open {}", path.string()));
  }
  struct stat st {};
  size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

void KeepAllFileSink::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  // Name the retired file after the moment it was closed; a counter keeps names unique.
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  std::filesystem::path target;
  for (int n = 0;; ++n) {
    target = folder_ / (n == 0 ? fmt::format("{}_{}.log", name_, stamp) : fmt::format("{}_{}_{}.log", name_, stamp, n));
    if (!std::filesystem::exists(target)) break;
  }
  std::error_code ec;
  std::filesystem::rename(current_path(), target, ec);
  open();
}

void KeepAllFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (size_ > 0 && size_ + formatted.size() > max_bytes_) rotate();
  if (!file_) return;
  std::fwrite(formatted.data(), 1, formatted.size(), file_);
  size_ += formatted.size();
}

void KeepAllFileSink::flush_() {
  if (file_) std::fflush(file_);
}

}  // namespace korvane::base::log
