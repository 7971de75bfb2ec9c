#include "plugins/device/settings_store.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "base/file.h"
#include "base/file_lock.h"
#include "base/log.h"

namespace korvane::plugins::device {

namespace {

using base::json::Json;

constexpr const char* kTarget = "korvane_device::settings";
constexpr const char* kPoisoned = "Lock poisoned: poisoned lock: another task failed inside";

}  // namespace

std::optional<std::map<std::string, Json>> parse_settings(std::string_view text) {
  base::json::StrictLimits limits;
  limits.refuse_duplicate_keys = false;  // the later value wins
  auto parsed = base::json::parse_strict(text, limits);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  std::map<std::string, Json> out;
  for (auto& [key, value] : parsed->items()) out.emplace(key, std::move(value));
  return out;
}

std::string settings_text(const std::map<std::string, Json>& values) {
  Json object = Json::object();
  for (const auto& [key, value] : values) object[key] = value;
  return base::json::dump(object, 2);
}

SettingsStore::SettingsStore(const std::filesystem::path& folder, const base::Clock& clock)
    : file_(folder / kSettingsFile), clock_(clock) {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return;
  // A file that does not load is left for the first change to keep aside.
  auto text = base::read_file(file_);
  if (!text.ok()) return;
  auto values = parse_settings(*text);
  if (!values) return;
  values_ = std::move(*values);
}

base::Result<std::optional<Json>> SettingsStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return base::err(kPoisoned);
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<Json>{};
  return std::optional<Json>{it->second};
}

base::Status SettingsStore::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return base::err(kPoisoned);
  try {
    values_[key] = std::move(value);
    pending_.insert(key);
    return save_locked();
  } catch (const std::exception& e) {
    // The map may be half changed; later calls say so instead of working on it.
    poisoned_ = true;
    return base::err(e.what());
  }
}

void SettingsStore::poison_for_testing() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

base::Status SettingsStore::save_locked() {
  const auto folder = file_.parent_path();
  if (auto st = base::create_private_dirs(folder); !st.ok())
    return base::err(fmt::format("Failed to create dir: {}", st.error()));
  // Held from the read to the rename, so another window's settings saved meanwhile stay.
  auto lock = base::FileLock::acquire(folder, kSettingsFile);
  if (!lock.ok()) return base::err(fmt::format("Failed to write settings: {}", lock.error()));
  std::map<std::string, Json> merged = values_;
  // Read again under the lock: another process may have kept the unreadable file aside and
  // saved its own values meanwhile, which then stay like any others.
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0) {
    auto text = base::read_file(file_);
    auto stored = text.ok() ? parse_settings(*text) : std::nullopt;
    if (stored) {
      // The file's values win, but for the ones this store changed and has not written yet.
      for (auto& [key, value] : *stored)
        if (!pending_.count(key)) merged[key] = std::move(value);
    } else {
      // Unreadable at start or broken since (by hand, say): the change must not destroy it.
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(clock_.wall().time_since_epoch()).count();
      auto kept = base::set_aside_corrupt(file_, seconds);
      if (!kept.ok()) return base::err(fmt::format("Failed to write settings: {}", kept.error()));
      base::log::warn(kTarget, "{} does not read; kept aside as {}", file_.string(), kept->filename().string());
    }
  }
  std::string text;
  try {
    text = settings_text(merged);
  } catch (const std::exception& e) {
    return base::err(fmt::format("Failed to serialize settings: {}", e.what()));
  }
  if (auto st = base::replace_file_atomic(folder, kSettingsFile, text); !st.ok())
    return base::err(fmt::format("Failed to write settings: {}", st.error()));
  values_ = std::move(merged);
  pending_.clear();
  return {};
}

std::shared_ptr<SettingsStore> settings_store_new(const std::filesystem::path& folder) {
  return std::make_shared<SettingsStore>(folder);
}

}  // namespace korvane::plugins::device
