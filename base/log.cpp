/*
 * Holds the process-wide log state behind one shared_mutex. `write` and `enabled` take it shared;
 * `init`, `shutdown` and the `Capture` constructor and destructor take it exclusively. Until
 * `init`, a single stderr sink receives lines. `init` swaps in the configured sinks, and
 * `shutdown` flushes them and returns to stderr. Each line is filtered by the longest matching
 * target prefix and formatted once. It then goes to every sink and, as plain text with its level
 * and target, to each live `Capture`.
 */
#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/keep_all_file_sink.h"

namespace korvane::base::log {

namespace {

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// The pattern stops at "[%v" with no closing bracket. `write` supplies "target][LEVEL] text" as
// %v, giving "[date][time zone][target][LEVEL] text".
constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S%z][%v";

spdlog::sink_ptr make_stderr_sink() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern(kPattern);
  return sink;
}

struct State {
  std::shared_mutex mutex;
  Config config;
  std::vector<spdlog::sink_ptr> sinks;
  std::vector<Capture::Impl*> captures;
};

State& state() {
  // The state is created on first use and never deleted, so logging from static destructors still
  // finds it.
  static State* s = [] {
    auto* st = new State();
    st->sinks.push_back(make_stderr_sink());
    return st;
  }();
  return *s;
}

Level level_for(const Config& config, std::string_view target) {
  // The longest matching target prefix decides.
  Level level = config.level;
  std::size_t best = 0;
  for (const auto& [name, lvl] : config.target_levels) {
    // A name matches itself, or a target that continues with "::" and at least one more character.
    // "korvane_bambu::mqtt" covers "korvane_bambu::mqtt::packet" but not "korvane_bambu::mqttx".
    bool match = target == name ||
                 (target.size() > name.size() + 2 && target.substr(0, name.size()) == name &&
                  target.substr(name.size(), 2) == "::");
    // With `>=`, a later entry of equal length overrides an earlier one, so a repeated name takes
    // its last level.
    if (match && name.size() >= best) {
      best = name.size();
      level = lvl;
    }
  }
  return level;
}

std::string compose(std::string_view message, std::initializer_list<Field> fields) {
  std::string text(message);
  for (const auto& f : fields) {
    text += ' ';
    text += f.name;
    text += '=';
    text += f.value;
  }
  return text;
}

}  // namespace

struct Capture::Impl {
  mutable std::mutex mutex;
  std::vector<Line> lines;
};

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void init(const Config& config) {
  std::vector<spdlog::sink_ptr> sinks;
  if (config.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (config.to_stderr) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  if (!config.folder.empty()) {
    try {
      sinks.push_back(std::make_shared<KeepAllFileSink>(config.folder, config.file_name, config.max_file_bytes));
    } catch (const std::exception& e) {
      // A file that cannot be opened does not stop `init`; the other outputs are still installed.
      std::fprintf(stderr, "log file unavailable: %s\n", e.what());
    }
  }
  for (auto& sink : sinks) {
    sink->set_pattern(kPattern);
    // Sinks pass everything; the filtering happens only in `write` through `level_for`.
    sink->set_level(spdlog::level::trace);
  }
  auto& st = state();
  std::unique_lock lock(st.mutex);
  // The old outputs are flushed under the lock before the assignment replaces them.
  for (auto& sink : st.sinks) sink->flush();
  st.config = config;
  st.sinks = std::move(sinks);
}

void shutdown() {
  auto& st = state();
  std::unique_lock lock(st.mutex);
  for (auto& sink : st.sinks) sink->flush();
  st.sinks.clear();
  st.sinks.push_back(make_stderr_sink());
}

bool enabled(Level level, std::string_view target) {
  auto& st = state();
  std::shared_lock lock(st.mutex);
  return level >= level_for(st.config, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& st = state();
  std::shared_lock lock(st.mutex);
  // The check is repeated because `write` can also be called directly, not only through the level
  // templates.
  if (level < level_for(st.config, target)) return;
  std::string text = compose(message, fields);
  // The pattern's %v carries "target][LEVEL] text" so one pattern serves every target.
  std::string line = fmt::format("{}][{}] {}", target, level_name(level), text);
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               to_spd(level), spdlog::string_view_t(line.data(), line.size()));
  for (auto& sink : st.sinks) {
    try {
      sink->log(msg);
      // Warn and Error lines are flushed at once.
      if (level >= Level::Warn) sink->flush();
    } catch (...) {
      // A broken output must not take the caller down.
    }
  }
  for (auto* cap : st.captures) {
    std::lock_guard guard(cap->mutex);
    // A capture gets the message and fields without the target and level prefix.
    cap->lines.push_back(Line{level, std::string(target), text});
  }
}

Capture::Capture() : impl_(new Impl) {
  auto& st = state();
  std::unique_lock lock(st.mutex);
  st.captures.push_back(impl_);
}

Capture::~Capture() {
  auto& st = state();
  {
    std::unique_lock lock(st.mutex);
    // Removal happens under the exclusive lock, so no `write` still holds `impl_` when it is
    // deleted below.
    st.captures.erase(std::remove(st.captures.begin(), st.captures.end(), impl_), st.captures.end());
  }
  delete impl_;
}

std::vector<Line> Capture::lines() const {
  std::lock_guard guard(impl_->mutex);
  // Returns a copy taken under the capture's lock.
  return impl_->lines;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard guard(impl_->mutex);
  return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                     [&](const Line& l) { return l.text.find(text) != std::string::npos; });
}

}  // namespace korvane::base::log
