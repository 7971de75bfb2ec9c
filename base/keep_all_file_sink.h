#pragma once
// A log file that is moved aside (never deleted) when the next line would take it past its limit.
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace korvane::base::log {

class KeepAllFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  KeepAllFileSink(std::filesystem::path folder, std::string name, std::uintmax_t max_bytes);
  ~KeepAllFileSink() override;

  std::filesystem::path current_path() const { return folder_ / (name_ + ".log"); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open();
  void rotate();

  std::filesystem::path folder_;
  std::string name_;
  std::uintmax_t max_bytes_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

}  // namespace korvane::base::log
