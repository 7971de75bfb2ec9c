#pragma once
// The VPN device's registration record in registration_state.json (roaming application folder),
// the one store that owns it, and the small operations on registration data the commands share.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.h"
#include "base/json.h"
#include "base/result.h"
#include "plugins/vpn/keys.h"
#include "plugins/vpn/vpn_error.h"

namespace korvane::plugins::vpn {

inline constexpr const char* kRegistrationFile = "registration_state.json";
inline constexpr std::uint16_t kDefaultMtu = 1280;

struct ServerConfig {
  std::string server_endpoint;
  std::string server_pubkey;
  std::vector<std::string> allowed_ips;
  bool legacy_route_fallback = false;
  std::string address;
  std::optional<std::string> dns;
  std::uint16_t mtu = kDefaultMtu;

  bool operator==(const ServerConfig&) const = default;
};

struct RegistrationState {
  std::vector<std::string> active_allowed_ips;
  bool is_registered = false;
  std::optional<std::string> registered_at;
  std::optional<std::string> pc_name;
  std::optional<std::string> mac_address;
  std::optional<std::string> public_key;
  // Read from older files and held, never written: the first save drops it from the disk.
  std::optional<std::string> private_key;
  std::optional<ServerConfig> server_config;

  bool operator==(const RegistrationState&) const = default;
};

// The written and answered forms: every member in declaration order, absent ones as null
// (`private_key` is never part of it).
base::json::Json server_config_json(const ServerConfig& config);
base::json::Json registration_state_json(const RegistrationState& state);
// The file's text: two blanks per level, no line end after the closing brace.
std::string registration_state_text(const RegistrationState& state);

// The strict reader of the file: one object of valid UTF-8 with only white space around it,
// members in any order, unknown members skipped (also when repeated), a defined member twice
// makes it invalid, `is_registered` and the required configuration members must be there, and
// every member must have its type. Nothing for an invalid text.
std::optional<RegistrationState> parse_registration_state(std::string_view text);

class RegistrationManager {
 public:
  // Reads folder/registration_state.json once; a missing or invalid file gives the default
  // state and stays on disk until the next save. Never fails, logs nothing.
  explicit RegistrationManager(const std::filesystem::path& folder);

  const std::filesystem::path& file() const { return file_; }

  RegistrationState snapshot() const;
  // Every member but `active_allowed_ips` from `state`; then saved. Only for a record made
  // whole: a command's change stores its own members (change), never a snapshot taken earlier.
  VpnResult<void> update(const RegistrationState& state);
  VpnResult<void> set_active_allowed_ips(std::vector<std::string> ips);
  VpnResult<void> reset();
  // Applies the change to the state saved on disk (this store's own when the file cannot be
  // read) and saves it, under the file's lock. The in-memory state stays changed when saving
  // fails. A change sets only the members it is about: what another process stored in the
  // others stays (a whole snapshot written back would undo a reset made meanwhile).
  VpnResult<void> change(const std::function<void(RegistrationState&)>& apply);

  // The record's file lock, taken before a change that another write must come first to: that
  // write (new keys) is then never made when the record could not follow it.
  class Hold {
   public:
    // As `change`, under this hold.
    VpnResult<void> change(const std::function<void(RegistrationState&)>& apply);

   private:
    friend class RegistrationManager;
    Hold(RegistrationManager& manager, base::FileLock lock) : manager_(&manager), lock_(std::move(lock)) {}
    RegistrationManager* manager_;
    base::FileLock lock_;
  };
  // Fails with "Failed to create dir: …" or "Failed to write state: …" and changes nothing.
  VpnResult<Hold> hold();

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  RegistrationState state_;
};

// The operations under their own names, as the commands call them.
std::shared_ptr<RegistrationManager> registration_state_new(const std::filesystem::path& folder);
RegistrationState registration_state_snapshot(const RegistrationManager& manager);
VpnResult<void> registration_state_update(RegistrationManager& manager, const RegistrationState& state);
VpnResult<void> registration_state_change(RegistrationManager& manager,
                                          const std::function<void(RegistrationState&)>& apply);
VpnResult<void> registration_set_active_allowed_ips(RegistrationManager& manager, std::vector<std::string> ips);
VpnResult<void> registration_state_reset(RegistrationManager& manager);
// New keys for the record: its lock is taken first, so that a record that cannot be changed
// refuses them with the key file and the record as they were. Then the keys are made, stored and
// checked (keys_generate_and_store) and `apply` records the new public key, under both locks.
// The new public key, or the error's text.
base::Result<std::string> registration_new_keys(
    RegistrationManager& manager, const KeyStoreContext& keys,
    const std::function<void(RegistrationState&, const std::string& public_key)>& apply);

// Every text split at commas, each piece trimmed of Unicode white space, empty pieces dropped,
// ordered byte-wise without duplicates.
std::set<std::string> allowed_ips_set(const std::vector<std::string>& list);
// The entries both normalised sets hold, ascending.
std::vector<std::string> active_allowed_ips_merge(const std::vector<std::string>& config_allowed_ips,
                                                  const std::vector<std::string>& installed_routes);
// True when the tunnel set-up would differ: no stored configuration, another address, another
// MTU, or another normalised set of allowed IPs.
bool server_config_changed(const std::optional<ServerConfig>& stored, const ServerConfig& fresh);
// The stored MAC while it is present, not empty and not all zeros; else the fresh one.
std::string mac_address_choose(const std::optional<std::string>& stored, const std::string& fresh);
// 576 to 65535 as given; anything else (or nothing) gives 1280.
std::uint16_t mtu_from_config(std::optional<std::uint64_t> mtu);

}  // namespace korvane::plugins::vpn
