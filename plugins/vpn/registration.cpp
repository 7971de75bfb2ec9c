/*
 * Reads, writes and merges the VPN registration record kept in one JSON file.
 * parse_registration_state runs text through a parse that refuses duplicate defined members, then
 * through typed readers that throw Invalid on any mismatch, so every failure becomes an empty
 * optional. RegistrationManager keeps an in-memory copy behind a mutex. Every change goes through
 * Hold: the file lock is taken, the file is re-read as the base, the caller's edit is applied, and
 * the whole record is replaced. Free helpers normalise allowed-IP lists and pick MTU and MAC
 * values.
 */
#include "plugins/vpn/registration.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

#include "base/file.h"
#include "base/file_lock.h"
#include "base/process.h"
#include "plugins/vpn/unique_members.h"

namespace korvane::plugins::vpn {

namespace {

using base::json::Json;

// A second occurrence of any of these names in the record object makes the text invalid, while
// other names may repeat; private_key is among them, so a repeated key in an older file is refused
// even though the key is never written.
constexpr std::array<std::string_view, 8> kStateMembers = {"active_allowed_ips", "is_registered", "registered_at",
                                                           "pc_name",            "mac_address",   "public_key",
                                                           "private_key",        "server_config"};
// The same rule for the server_config object; of these, read_config requires server_endpoint,
// server_pubkey, allowed_ips and address.
constexpr std::array<std::string_view, 7> kConfigMembers = {"server_endpoint", "server_pubkey", "allowed_ips",
                                                            "legacy_route_fallback", "address", "dns", "mtu"};

// Thrown by every reader below and caught only in parse_registration_state, so one malformed
// member discards the whole record rather than giving a partial one.
struct Invalid {};

// Passed to parse_unique_members as its refusal callback, so a duplicate member ends on the same
// Invalid path as a type error.
[[noreturn]] void refuse_record(std::string_view) { throw Invalid{}; }

// Only the record's own object and its `server_config` object define members; everything else
// is skipped unread.
Json parse_checked(std::string_view text) {
  return parse_unique_members(text, {kStateMembers, "server_config", kConfigMembers}, refuse_record);
}

// A null pointer (not JSON null) for an absent key, which each reader then treats as missing.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Required string: an absent key, JSON null or any non-string throws.
std::string text_of(const Json* v) {
  if (!v || !v->is_string()) throw Invalid{};
  return v->get<std::string>();
}

// Absent and JSON null both give nullopt, so a written null reads back as an empty optional; any
// other non-string throws.
std::optional<std::string> optional_text(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw Invalid{};
  return v->get<std::string>();
}

// Required array of strings: an empty array is accepted, while null or an element such as 1
// throws.
std::vector<std::string> text_list(const Json* v) {
  if (!v || !v->is_array()) throw Invalid{};
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) throw Invalid{};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing legacy_route_fallback or mtu keeps the struct default, but a present null is refused.
// The mtu check takes any unsigned integer up to 65535, including 0; -1 fails is_number_unsigned,
// and 1280.0 fails because it is stored as a float.
ServerConfig read_config(const Json& object) {
  ServerConfig c;
  c.server_endpoint = text_of(member(object, "server_endpoint"));
  c.server_pubkey = text_of(member(object, "server_pubkey"));
  c.allowed_ips = text_list(member(object, "allowed_ips"));
  if (const Json* v = member(object, "legacy_route_fallback")) {
    if (!v->is_boolean()) throw Invalid{};
    c.legacy_route_fallback = v->get<bool>();
  }
  c.address = text_of(member(object, "address"));
  c.dns = optional_text(member(object, "dns"));
  if (const Json* v = member(object, "mtu")) {
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 65535) throw Invalid{};
    c.mtu = static_cast<std::uint16_t>(v->get<std::uint64_t>());
  }
  return c;
}

// Only is_registered is required. active_allowed_ips may be absent (empty) but not null, while
// server_config may be absent or null (nullopt).
RegistrationState read_state(const Json& object) {
  if (!object.is_object()) throw Invalid{};
  RegistrationState s;
  if (const Json* v = member(object, "active_allowed_ips")) s.active_allowed_ips = text_list(v);
  const Json* registered = member(object, "is_registered");
  if (!registered || !registered->is_boolean()) throw Invalid{};
  s.is_registered = registered->get<bool>();
  s.registered_at = optional_text(member(object, "registered_at"));
  s.pc_name = optional_text(member(object, "pc_name"));
  s.mac_address = optional_text(member(object, "mac_address"));
  s.public_key = optional_text(member(object, "public_key"));
  s.private_key = optional_text(member(object, "private_key"));
  if (const Json* v = member(object, "server_config"); v && !v->is_null()) {
    if (!v->is_object()) throw Invalid{};
    s.server_config = read_config(*v);
  }
  return s;
}

}  // namespace

// A kind outside the three cases falls past the switch and gives the bare message.
std::string VpnError::text() const {
  switch (kind) {
    case Kind::ConnectionFailed: return fmt::format("Connection failed: {}", message);
    case Kind::NetworkError: return fmt::format("Network error: {}", message);
    case Kind::AuthRequired: return "Auth required";
  }
  return message;
}

// Every member is written, defaults included, and dns is null when unset, so a saved record reads
// back without relying on reader defaults.
Json server_config_json(const ServerConfig& c) {
  Json j = Json::object();
  j["server_endpoint"] = c.server_endpoint;
  j["server_pubkey"] = c.server_pubkey;
  j["allowed_ips"] = c.allowed_ips;
  j["legacy_route_fallback"] = c.legacy_route_fallback;
  j["address"] = c.address;
  j["dns"] = base::json::or_null(c.dns);
  j["mtu"] = c.mtu;
  return j;
}

// private_key is not written, so the first save drops an older file's key; the explicit array
// makes an empty list appear as [].
Json registration_state_json(const RegistrationState& s) {
  Json j = Json::object();
  j["active_allowed_ips"] = Json::array();
  for (const auto& ip : s.active_allowed_ips) j["active_allowed_ips"].push_back(ip);
  j["is_registered"] = s.is_registered;
  j["registered_at"] = base::json::or_null(s.registered_at);
  j["pc_name"] = base::json::or_null(s.pc_name);
  j["mac_address"] = base::json::or_null(s.mac_address);
  j["public_key"] = base::json::or_null(s.public_key);
  j["server_config"] = s.server_config ? server_config_json(*s.server_config) : Json(nullptr);
  return j;
}

std::string registration_state_text(const RegistrationState& state) {
  return base::json::dump(registration_state_json(state), 2);
}

// The byte-order-mark check runs before parsing, so such a text is refused even when the rest is
// valid. The readers' Invalid and the JSON library's exceptions both end as nullopt; no other
// exception type is caught here.
std::optional<RegistrationState> parse_registration_state(std::string_view text) {
  if (base::json::starts_with_bom(text)) return std::nullopt;
  try {
    return read_state(parse_checked(text));
  } catch (const Invalid&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A failed stat or read keeps the default state and creates nothing; an invalid file is also
// ignored and stays until the next save replaces it.
RegistrationManager::RegistrationManager(const std::filesystem::path& folder) : file_(folder / kRegistrationFile) {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return;
  auto text = base::read_file(file_);
  if (!text.ok()) return;
  if (auto parsed = parse_registration_state(*text)) state_ = std::move(*parsed);
}

// A copy taken under the mutex, so a caller never sees another thread's change half applied.
RegistrationState RegistrationManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// s is the state just re-read from disk inside Hold::change, so the active list kept is the one
// currently stored (possibly set by another process), never the list in state.
VpnResult<void> RegistrationManager::update(const RegistrationState& state) {
  return change([&](RegistrationState& s) {
    auto active = std::move(s.active_allowed_ips);
    s = state;
    s.active_allowed_ips = std::move(active);
  });
}

VpnResult<void> RegistrationManager::set_active_allowed_ips(std::vector<std::string> ips) {
  return change([&](RegistrationState& s) { s.active_allowed_ips = std::move(ips); });
}

// Also clears a private_key held in memory from an old file.
VpnResult<void> RegistrationManager::reset() {
  return change([](RegistrationState& s) { s = RegistrationState{}; });
}

// Both failures return before memory or the file is touched; change decides what happens then.
VpnResult<RegistrationManager::Hold> RegistrationManager::hold() {
  const auto folder = file_.parent_path();
  if (auto st = base::create_private_dirs(folder); !st.ok())
    return VpnError::connection_failed(fmt::format("Failed to create dir: {}", st.error()));
  // Held from the read to the rename: what another process saved meanwhile is the base of this
  // change, so neither loses the other's part.
  auto file_lock = base::FileLock::acquire(folder, kRegistrationFile);
  if (!file_lock.ok())
    return VpnError::connection_failed(fmt::format("Failed to write state: {}", file_lock.error()));
  // The Hold owns the file lock until it is destroyed and points at this manager, which must
  // outlive it.
  return Hold(*this, std::move(*file_lock));
}

// When the hold fails, the edit is still applied to the in-memory state (the file is not re-read)
// and the hold's error is returned. On success the lock is released when held goes out of scope,
// after the save.
VpnResult<void> RegistrationManager::change(const std::function<void(RegistrationState&)>& apply) {
  auto held = hold();
  if (!held.ok()) {
    std::lock_guard lock(mutex_);
    apply(state_);
    return held.error();
  }
  return held.value().change(apply);
}

// The mutex is taken after the file lock and never held while waiting for it.
VpnResult<void> RegistrationManager::Hold::change(const std::function<void(RegistrationState&)>& apply) {
  auto& m = *manager_;
  std::lock_guard lock(m.mutex_);
  // An unreadable or invalid file leaves the in-memory state as the base.
  if (auto text = base::read_file(m.file_); text.ok()) {
    if (auto stored = parse_registration_state(*text)) {
      // The file never holds private_key, so without this carry-over every re-read would drop a
      // key kept in memory.
      if (!stored->private_key) stored->private_key = std::move(m.state_.private_key);
      m.state_ = std::move(*stored);
    }
  }
  // Applied before serialising; if the write then fails, memory keeps the change and the file
  // keeps the old record.
  apply(m.state_);
  std::string text;
  try {
    text = registration_state_text(m.state_);
  } catch (const std::exception& e) {
    // The state is already changed in memory when this error is returned.
    return VpnError::connection_failed(fmt::format("Serialization error: {}", e.what()));
  }
  if (auto st = base::replace_file_atomic(m.file_.parent_path(), kRegistrationFile, text); !st.ok())
    return VpnError::connection_failed(fmt::format("Failed to write state: {}", st.error()));
  return {};
}

std::shared_ptr<RegistrationManager> registration_state_new(const std::filesystem::path& folder) {
  return std::make_shared<RegistrationManager>(folder);
}
RegistrationState registration_state_snapshot(const RegistrationManager& manager) { return manager.snapshot(); }
VpnResult<void> registration_state_update(RegistrationManager& manager, const RegistrationState& state) {
  return manager.update(state);
}
VpnResult<void> registration_state_change(RegistrationManager& manager,
                                          const std::function<void(RegistrationState&)>& apply) {
  return manager.change(apply);
}
VpnResult<void> registration_set_active_allowed_ips(RegistrationManager& manager, std::vector<std::string> ips) {
  return manager.set_active_allowed_ips(std::move(ips));
}
VpnResult<void> registration_state_reset(RegistrationManager& manager) { return manager.reset(); }

base::Result<std::string> registration_new_keys(
    RegistrationManager& manager, const KeyStoreContext& keys,
    const std::function<void(RegistrationState&, const std::string& public_key)>& apply) {
  // The lock is taken before any key is made, so a failed hold returns its error text without
  // calling keys_generate_and_store.
  auto held = manager.hold();
  if (!held.ok()) return base::err(held.error().text());
  return keys_generate_and_store(keys, [&](const std::string& public_key) -> base::Status {
    // The record is changed through the same hold inside the key store's callback, and its failure
    // is passed back as that callback's status.
    auto st = held.value().change([&](RegistrationState& s) { apply(s, public_key); });
    if (!st.ok()) return base::err(st.error().text());
    return {};
  });
}

std::set<std::string> allowed_ips_set(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& text : list) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = text.find(',', start);
      // With no comma left, the piece runs to the end; a trailing comma gives an empty piece,
      // which is dropped below.
      auto piece = base::trim_unicode_space(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) out.emplace(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

std::vector<std::string> active_allowed_ips_merge(const std::vector<std::string>& config_allowed_ips,
                                                  const std::vector<std::string>& installed_routes) {
  const auto config = allowed_ips_set(config_allowed_ips);
  const auto installed = allowed_ips_set(installed_routes);
  std::vector<std::string> out;
  // Both sets use the same ordering, as set_intersection requires, so the result is ascending and
  // free of duplicates: {"b,a","c"} and {"c","a","a"} give {"a","c"}.
  std::set_intersection(config.begin(), config.end(), installed.begin(), installed.end(), std::back_inserter(out));
  return out;
}

// server_endpoint, server_pubkey, dns and legacy_route_fallback are not compared, so a difference
// only in them reports no change.
bool server_config_changed(const std::optional<ServerConfig>& stored, const ServerConfig& fresh) {
  if (!stored) return true;
  if (stored->address != fresh.address) return true;
  if (stored->mtu != fresh.mtu) return true;
  return allowed_ips_set(stored->allowed_ips) != allowed_ips_set(fresh.allowed_ips);
}

std::string mac_address_choose(const std::optional<std::string>& stored, const std::string& fresh) {
  if (stored && !stored->empty() && *stored != "00:00:00:00:00:00") return *stored;
  return fresh;
}

std::uint16_t mtu_from_config(std::optional<std::uint64_t> mtu) {
  // The reader accepts any mtu up to 65535, including 0; here anything below 576 becomes
  // kDefaultMtu, so a stored 0 gives 1280.
  if (mtu && *mtu >= 576 && *mtu <= 65535) return static_cast<std::uint16_t>(*mtu);
  return kDefaultMtu;
}

}  // namespace korvane::plugins::vpn
