#pragma once
// The front end's own settings: any JSON value under a text key, kept in settings.json in the
// roaming application folder. One mutex serialises every access; each change rewrites the whole
// file under the file's lock, with the values another process saved meanwhile (the ones this
// store changed win). A file that does not load when a change reads it again under the lock
// (at start or since) is kept as settings.json.corrupt-<seconds> (or that name with -1, -2...)
// before the change replaces it, with a log line.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace korvane::plugins::device {

inline constexpr const char* kSettingsFile = "settings.json";

class SettingsStore {
 public:
  using Json = base::json::Json;

  // Reads folder/settings.json once; a missing, unreadable or malformed file gives an empty
  // store, reported nowhere, the file untouched. The clock names the kept copy.
  explicit SettingsStore(const std::filesystem::path& folder, const base::Clock& clock = base::system_clock());

  const std::filesystem::path& file() const { return file_; }

  // A copy of the value, nothing for a key never set; fails only when poisoned.
  base::Result<std::optional<Json>> get(const std::string& key) const;
  // The value stays in memory even when writing the file fails.
  base::Status set(const std::string& key, Json value);

  // Marks the store as left by a failed operation (what an exception inside the lock does).
  void poison_for_testing();

 private:
  base::Status save_locked();

  std::filesystem::path file_;
  const base::Clock& clock_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::string, Json> values_;
  // Keys set here and not yet written to the file.
  std::set<std::string> pending_;
};

std::shared_ptr<SettingsStore> settings_store_new(const std::filesystem::path& folder);

// The file's reader: one JSON object with only white space after it; a repeated key keeps its
// last value. Nothing for anything else.
std::optional<std::map<std::string, base::json::Json>> parse_settings(std::string_view text);

// The file's text: the object pretty-printed with two blanks, no line end at the end.
std::string settings_text(const std::map<std::string, base::json::Json>& values);

}  // namespace korvane::plugins::device
