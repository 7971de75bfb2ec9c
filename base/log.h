#pragma once
// The log facility: levels, targets named after module paths ("korvane_hub_lib::bambu"),
// standard output plus a keep-all rotating file in the local logs folder.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace korvane::base::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

struct Config {
  Level level = Level::Debug;
  // Targets (and their children, "a::b" covers "a::b::c") with their own lowest level.
  std::vector<std::pair<std::string, Level>> target_levels;
  bool to_stdout = true;
  bool to_stderr = false;  // for programs whose standard output carries data
  std::filesystem::path folder;  // empty: no file
  std::string file_name;         // without extension; ".log" is added
  std::uintmax_t max_file_bytes = 40000;
};

// Replaces the outputs; lines logged before the first init go to standard error.
void init(const Config& config);
// Flushes and closes the file output.
void shutdown();

// A named field of a structured line, written as " name=value" after the message.
struct Field {
  std::string_view name;
  std::string value;
};

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

template <typename... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

// Test hook: while alive, every line that passes the level filter is also handed to the callback.
struct Line {
  Level level;
  std::string target;
  std::string text;  // message plus fields
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Line> lines() const;
  bool contains(std::string_view text) const;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace korvane::base::log
