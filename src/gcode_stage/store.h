#pragma once
// Staged copies of dropped G-code files: each file alone in root/ID/NAME, written in chunks in
// file order and answered by its full path once complete. The folder is emptied when the store
// is created, so no staged copy survives a restart.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::hub::gcode {

inline constexpr std::uint64_t kStageSizeLimit = std::uint64_t{1} << 31;
inline constexpr const char* kStageTarget = "korvane_hub_lib::gcode_stage";

// The received name cleaned: its last component read as a Windows path, trimmed of Unicode white
// space; "Invalid file name: {}" (the name as received) when nothing usable is left.
base::Result<std::string> clean_stage_name(std::string_view received);

// gcode-stage in the local application folder, else korvane-gcode-stage in the private per-user
// fallback folder (never a shared temporary folder).
std::filesystem::path gcode_stage_root();

class GcodeStageStore {
 public:
  // Removes `root` with everything in it (copies left by an earlier run); a failure other than a
  // missing folder is logged and the store is made all the same.
  explicit GcodeStageStore(std::filesystem::path root);
  ~GcodeStageStore();
  GcodeStageStore(const GcodeStageStore&) = delete;
  GcodeStageStore& operator=(const GcodeStageStore&) = delete;

  const std::filesystem::path& root() const { return root_; }

  base::Result<std::string> open(std::string_view name, std::uint64_t size);
  base::Status write(const std::string& id, std::span<const std::uint8_t> bytes);
  base::Result<std::filesystem::path> finish(const std::string& id);
  void discard(const std::string& id);

  // Marks the lock as left by an operation that ended abnormally; for tests of that state.
  void poison_for_testing();

 private:
  struct Entry;
  // Runs `fn` under the lock; an exception leaves the lock poisoned and goes on up.
  template <typename F>
  auto locked(F&& fn) -> base::Result<decltype(fn())>;
  std::unique_ptr<Entry> take(const std::string& id);
  static void remove_entry(std::unique_ptr<Entry> entry);

  std::filesystem::path root_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// The process-wide store, made on first use (callers during its creation wait for it).
GcodeStageStore& gcode_stage_store();

// 32 lower-case hexadecimal digits from the system's random source.
std::string new_stage_id();

}  // namespace korvane::hub::gcode
