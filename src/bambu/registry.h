#pragma once
// The saved Bambu printers: one file, bambu-printers.json in the printers folder, read whole and
// written whole under one lock by every operation, so the file is always the truth. Failures are
// short codes ("open_failed", "not_found", "duplicate", "invalid_name") that the commands pass
// on unchanged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "korvane-bambu/driver.h"
#include "platform/data_protection.h"

namespace korvane::hub::bambu {

namespace drv = korvane::bambu;

inline constexpr const char* kRegistryFile = "bambu-printers.json";
// How the file is read: a member given twice is read as any JSON reader would (the later wins),
// not taken for damage.
inline constexpr base::json::StrictLimits kRegistryReading{.max_depth = 128, .refuse_duplicate_keys = false};
inline constexpr const char* kRegistryTarget = "korvane_hub_lib::bambu::registry";

enum class Level : std::uint8_t { Send = 0, Control = 1 };

// "send" or "control".
std::string_view level_name(Level level);

// A saved printer. The access code is plain in memory only; the file holds it protected.
struct Entry {
  std::string id;
  std::string serial;
  std::string model_code;
  std::string name;
  Level level = Level::Send;
  std::optional<std::string> host;
  std::optional<std::string> access_code;
  std::string added_at;
};

// What leaves the registry for the front end; never the access code.
struct EntryView {
  std::string id;
  std::string serial;
  std::string model_code;
  std::string model_name;
  std::string name;
  Level level = Level::Send;
  std::optional<std::string> host;  // control entries only
  std::string added_at;

  bool operator==(const EntryView&) const = default;
};

base::json::Json to_json(const EntryView& view);

// The host and access code that make a printer a control printer.
struct ControlData {
  std::string host;
  std::string access_code;
};

class Registry {
 public:
  Registry(std::filesystem::path dir, std::shared_ptr<platform::DataProtection> protection,
           std::shared_ptr<const base::Clock> clock = nullptr);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / kRegistryFile; }

  // Serialises the operations of this process; guards no data of its own.
  std::mutex lock;

  platform::DataProtection& protection() const { return *protection_; }
  const base::Clock& clock() const { return *clock_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<platform::DataProtection> protection_;
  std::shared_ptr<const base::Clock> clock_;
};

// Each operation takes the registry lock for its whole run and never suspends: callers on the
// run time hand it to the blocking pool.
base::Result<std::vector<EntryView>> registry_list(Registry& registry);
// Nothing, or the saved send printer of that serial; "duplicate" when the serial is taken otherwise.
base::Result<std::optional<Entry>> registry_lookup(Registry& registry, std::string_view serial);
base::Result<std::vector<Entry>> registry_control_entries(Registry& registry);
base::Result<std::optional<drv::SessionTarget>> registry_session_target(Registry& registry, std::string_view id);
base::Result<EntryView> registry_add(Registry& registry, std::string_view serial, std::string_view model_code,
                                     const std::optional<std::string>& name, const std::optional<ControlData>& control);
base::Status registry_remove(Registry& registry, std::string_view id);
base::Result<EntryView> registry_rename(Registry& registry, std::string_view id, std::string_view name);
base::Result<EntryView> registry_set_code(Registry& registry, std::string_view id, std::string_view access_code);
base::Result<EntryView> registry_set_host(Registry& registry, std::string_view id, std::string_view host);

EntryView entry_public_view(const Entry& entry);
// Only for an entry with both a host and an access code; the level is not looked at.
std::optional<drv::SessionTarget> entry_session_target(const Entry& entry);

// The model name shown for a model code; "Bambu Lab" when there is none.
std::string display_model_name(std::string_view model_code);

// Trimmed of Unicode white space, 1 to 64 scalar values: the trimmed name, or "invalid_name".
base::Result<std::string> validate_name(std::string_view name);

// RFC 3339 in UTC with "+00:00", and a fraction of 3, 6 or 9 digits only when it is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace korvane::hub::bambu
