#pragma once
// A log file that is moved aside (never deleted) when the next line would take it past its limit.
// Each line is written straight to the file, so nothing waits in a buffer when the process ends.
// When the folder disappears (a user deleting it), the sink recreates it and reopens the file;
// while that fails, lines are dropped here (the other outputs still carry them) and reopening
// is retried at most once a second.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace korvane::base::log {

class KeepAllFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Throws when the file cannot be opened at all at construction.
  KeepAllFileSink(std::filesystem::path folder, std::string name, std::uintmax_t max_bytes);
  ~KeepAllFileSink() override;

  std::filesystem::path current_path() const { return folder_ / (name_ + ".log"); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool open();
  void close();
  void rotate();
  // Reopens when the open file was unlinked (its folder deleted) or is not open; rate-limited.
  void check_file();

  std::filesystem::path folder_;
  std::string name_;
  std::uintmax_t max_bytes_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
  std::chrono::steady_clock::time_point last_check_{};
};

}  // namespace korvane::base::log
