/*
 * Implements the VPN plugin's command handlers over a VpnContext. The coroutine commands take
 * ctx.record_lock, and vpn_force_reset takes ctx.op_lock before it. Each then reads one snapshot
 * of the registration record and may call the hub or the platform. Results are written back
 * through registration_state_change, registration_new_keys or registration_state_reset. The read
 * commands take no lock and build their JSON from a single snapshot. A failed step becomes
 * Reply::failure with that step's text, and list_form and optional_text_form exist only to format
 * the sync's change line.
 */
#include "plugins/vpn/commands.h"

#include <fmt/format.h>

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::vpn {

using shell::Reply;

namespace {

std::string quoted(const std::string& s) { return base::json::dump(base::json::Json(s)); }

// Shared by generate and recover, under the record lock so that the key store and the record
// change together. The mutator always clears a private key kept in the record, and with
// drop_registration it also clears the flag and the config. Members it does not touch keep what
// the store holds. On success the answer is the new public key.
boost::asio::awaitable<Reply> new_keys(VpnContext& ctx, bool drop_registration) {
  auto guard = co_await ctx.record_lock->lock();
  auto key = registration_new_keys(*ctx.manager, ctx.keys, [&](RegistrationState& s, const std::string& public_key) {
    s.public_key = public_key;
    s.private_key.reset();
    if (drop_registration) {
      s.is_registered = false;
      s.server_config.reset();
    }
  });
  if (!key.ok()) co_return Reply::failure(key.error());
  co_return Reply::ok(*key);
}

}  // namespace

std::string list_form(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(list[i]);
  }
  return out + "]";
}

std::string optional_text_form(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", quoted(*value)) : "None";
}

// The token is checked before the lock is awaited, so a missing token fails at once without
// waiting or printing anything.
boost::asio::awaitable<Reply> vpn_sync_config(VpnContext& ctx, std::optional<std::string> access_token) {
  if (!access_token) co_return Reply::failure("No access token available");
  auto guard = co_await ctx.record_lock->lock();
  RegistrationState snap = registration_state_snapshot(*ctx.manager);
  if (!snap.is_registered || !snap.public_key) {
    ctx.print("[vpn] sync_config: not registered yet, skipping");
    co_return Reply::ok(false);
  }
  // The record's MAC and name win over the device's own, so the hub is asked about the identity
  // that was registered. The device values are used only when the record lacks them.
  const std::string mac = snap.mac_address ? *snap.mac_address : ctx.mac_address();
  const std::string host = snap.pc_name ? *snap.pc_name : ctx.pc_name();
  ctx.print("[vpn] sync_config: checking config with server...");
  auto fetched = co_await ctx.hub.fetch_vpn_config(*access_token, mac);
  if (fetched.ok()) {
    ServerConfig fresh = std::move(fetched.value());
    // The comparison is made before storing, and the fresh config is stored whether or not it
    // counts as changed. Members the comparison ignores, such as a new endpoint in the tests, are
    // therefore still updated.
    const bool changed = server_config_changed(snap.server_config, fresh);
    if (changed) {
      const auto& old = snap.server_config;
      // The old address is lifted into an optional so that it prints as Some(...) or None. The
      // fresh values are always present and print bare.
      ctx.print(fmt::format("[vpn] sync_config: config changed (address {} → {}, routes {} → {}), updating",
                            optional_text_form(old ? std::optional(old->address) : std::nullopt), fresh.address,
                            old ? fmt::format("Some({})", list_form(old->allowed_ips)) : "None",
                            list_form(fresh.allowed_ips)));
    } else {
      ctx.print("[vpn] sync_config: config unchanged");
    }
    auto st = registration_state_change(*ctx.manager, [&](RegistrationState& s) { s.server_config = std::move(fresh); });
    if (!st.ok()) co_return Reply::failure(st.error().text());
    co_return Reply::ok(changed);
  }
  // Any fetch failure, whatever its kind, leads to re-registration with the public key already in
  // the record.
  ctx.print(fmt::format("[vpn] sync_config: refresh failed ({}), re-registering...", fetched.error().text()));
  auto config = co_await ctx.hub.register_device(*access_token, host, mac, *snap.public_key);
  if (!config.ok()) co_return Reply::failure(config.error().text());
  // is_registered is not set here, because the snapshot check above already required it to be
  // true.
  auto st = registration_state_change(*ctx.manager, [&](RegistrationState& s) {
    s.server_config = std::move(config.value());
    s.registered_at = utc_time_text(ctx.now());
    s.pc_name = host;
    s.mac_address = mac;
  });
  if (!st.ok()) co_return Reply::failure(st.error().text());
  ctx.print("[vpn] sync_config: re-registration successful");
  co_return Reply::ok(true);
}

// These are plain functions that return new_keys' awaitable, so ctx must outlive the awaiting of
// the result.
boost::asio::awaitable<Reply> vpn_generate_keys(VpnContext& ctx) { return new_keys(ctx, false); }
boost::asio::awaitable<Reply> vpn_recover_keys(VpnContext& ctx) { return new_keys(ctx, true); }

boost::asio::awaitable<Reply> vpn_force_reset(VpnContext& ctx) {
  // The operation lock comes first and the record lock second, the same order the header gives for
  // letting a connect finish before the reset.
  auto op_guard = co_await ctx.op_lock->lock();
  auto guard = co_await ctx.record_lock->lock();
  (void)co_await ctx.platform->stop();
  ctx.emit(VpnStatus::disconnected());
  // The private key is removed from the key store before the record is reset.
  private_key_delete(ctx.keys);
  if (auto st = registration_state_reset(*ctx.manager); !st.ok()) co_return Reply::failure(st.error().text());
  co_return Reply::ok(nullptr);
}

Reply vpn_get_config(const VpnContext& ctx) {
  auto snap = registration_state_snapshot(*ctx.manager);
  // The answer is JSON null when the record has no server config.
  if (!snap.server_config) return Reply::ok(nullptr);
  return Reply::ok(server_config_json(*snap.server_config));
}

Reply vpn_check_keys_sync(const VpnContext& ctx) {
  auto snap = registration_state_snapshot(*ctx.manager);
  bool in_sync = false;
  if (snap.is_registered && snap.public_key) {
    auto stored = stored_public_key(ctx.keys);
    // A failed read of the stored key, or no stored key at all, counts as not in sync instead of
    // failing the command.
    in_sync = stored.ok() && *stored && **stored == *snap.public_key;
  }
  base::json::Json j = base::json::Json::object();
  j["in_sync"] = in_sync;
  j["local_key"] = base::json::or_null(snap.public_key);
  // server_key is always null in this answer.
  j["server_key"] = nullptr;
  return Reply::ok(std::move(j));
}

Reply vpn_registration_status(const VpnContext& ctx) {
  return Reply::ok(registration_state_json(registration_state_snapshot(*ctx.manager)));
}

// Json keeps insertion order, as the registration status's unsorted keys show in the tests.
// Assigning these keys in ascending order therefore fixes the dumped order.
base::json::Json biometric_check_answer() {
  base::json::Json j = base::json::Json::object();
  j["available"] = false;
  j["reason"] = "Biometrics not supported on this platform";
  j["type"] = "none";
  return j;
}

base::json::Json biometric_authenticate_answer() {
  base::json::Json j = base::json::Json::object();
  j["error"] = "Biometrics not available on this platform";
  j["success"] = false;
  return j;
}

}  // namespace korvane::plugins::vpn
