/*
 * Implements vpn_quick_connect and the helpers it needs. The command first checks the token's
 * form. Then, holding the operation lock and the record lock, it reads a registration snapshot,
 * decides whether a new key pair is needed, registers with the hub when not registered, and
 * refreshes the server configuration, registering again when the fetch fails. Each of these
 * changes is stored. It then releases only the record lock, starts the tunnel, and emits
 * connecting followed by connected or error. hub_calls binds a HubApi into the HubCalls functions
 * the context holds, and utc_time_text stamps registered_at.
 */
#include "plugins/vpn/quick_connect.h"

#include <ctime>

#include <fmt/format.h>

#include "plugins/vpn/tunnel_platform.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::vpn {

// Each lambda captures the shared_ptr, so the HubApi lives as long as the returned HubCalls;
// arguments are moved through to the hub.
HubCalls hub_calls(std::shared_ptr<HubApi> hub) {
  HubCalls calls;
  calls.register_device = [hub](std::string token, std::string host, std::string mac,
                                std::string key) -> boost::asio::awaitable<VpnResult<ServerConfig>> {
    co_return co_await hub->register_device(std::move(token), std::move(host), std::move(mac), std::move(key));
  };
  calls.fetch_vpn_config = [hub](std::string token, std::string mac) -> boost::asio::awaitable<VpnResult<ServerConfig>> {
    co_return co_await hub->fetch_vpn_config(std::move(token), std::move(mac));
  };
  return calls;
}

std::string utc_time_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not truncation, so a time before the epoch still leaves a fraction between 0 and one
  // second.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 ns gives ".120", 5,000
  // ns gives ".000005", and 7 ns gives ".000000007". A zero fraction adds nothing.
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      text += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      text += fmt::format(".{:06}", nanos / 1000);
    else
      text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

bool access_token_form_ok(std::string_view token) {
  // Dots are counted anywhere and the size is in bytes: "a.b" fails on length, and 20 bytes with
  // three dots fails on the count.
  return token.size() >= 20 && std::count(token.begin(), token.end(), '.') == 2;
}

boost::asio::awaitable<shell::Reply> vpn_quick_connect(VpnContext& ctx, std::optional<std::string> access_token,
                                                       bool existing_profile_only) {
  using shell::Reply;
  ctx.print("[vpn] vpn_quick_connect called");
  // Both token checks come before any lock, so a bad or missing token is answered even while
  // another operation holds the lock.
  if (!access_token) co_return Reply::failure("No access token available. Please log in first.");
  if (!access_token_form_ok(*access_token))
    co_return Reply::failure("Invalid access token format. Please log out and log in again.");
  const std::string& token = *access_token;

  // The operation lock comes first, then the record lock, in the order RecordLock requires where
  // both are taken.
  auto op_guard = co_await ctx.op_lock->lock();
  // Released once the record's last read-modify-write is stored, before the tunnel's start.
  std::optional<base::AsyncMutex::Guard> record_guard(co_await ctx.record_lock->lock());

  auto& manager = *ctx.manager;
  RegistrationState snap = registration_state_snapshot(manager);
  const std::string host = ctx.pc_name();
  const std::string mac = mac_address_choose(snap.mac_address, ctx.mac_address());

  // A new pair is made unless the snapshot has a public key and the stored one reads ok, exists
  // and is equal. A failed read or a missing stored key also leads to new keys, but without the
  // mismatch line.
  bool new_keys = true;
  if (snap.public_key) {
    auto stored = stored_public_key(ctx.keys);
    if (stored.ok() && *stored) {
      if (**stored == *snap.public_key) {
        new_keys = false;
      } else {
        ctx.print("[vpn] KEY MISMATCH — regenerating");
      }
    }
  }
  // Each step stores the members it set, onto the record as saved (another process may have
  // changed the others), and keeps them in this call's snapshot.
  if (new_keys) {
    // The callback writes onto the saved record, and the same values are then copied into snap.
    // Setting is_registered to false forces the registration below.
    auto key = registration_new_keys(manager, ctx.keys, [&](RegistrationState& s, const std::string& public_key) {
      s.public_key = public_key;
      s.private_key.reset();
      s.is_registered = false;
      s.pc_name = host;
      s.mac_address = mac;
    });
    // If key creation fails, nothing has reached the hub and no event has been sent.
    if (!key.ok()) co_return Reply::failure(key.error());
    snap.public_key = *key;
    snap.private_key.reset();
    snap.is_registered = false;
    snap.pc_name = host;
    snap.mac_address = mac;
  }

  // Sets the five registration fields in snap and stores only those onto the saved record, so the
  // public key and the active list stay as saved.
  auto store_registration = [&](ServerConfig config) -> VpnResult<void> {
    snap.is_registered = true;
    snap.registered_at = utc_time_text(ctx.now());
    snap.server_config = std::move(config);
    snap.pc_name = host;
    snap.mac_address = mac;
    return registration_state_change(manager, [&](RegistrationState& s) {
      s.is_registered = snap.is_registered;
      s.registered_at = snap.registered_at;
      s.server_config = snap.server_config;
      s.pc_name = snap.pc_name;
      s.mac_address = snap.mac_address;
    });
  };

  // A new registration is still followed by the fetch, so a fresh device makes two hub calls:
  // register, then fetch.
  if (!snap.is_registered) {
    auto config = co_await ctx.hub.register_device(token, host, mac, snap.public_key.value_or(""));
    if (!config.ok()) co_return Reply::failure(config.error().text());
    if (auto st = store_registration(std::move(config.value())); !st.ok()) co_return Reply::failure(st.error().text());
  }

  auto fetched = co_await ctx.hub.fetch_vpn_config(token, mac);
  if (fetched.ok()) {
    snap.server_config = std::move(fetched.value());
    // A successful fetch stores only server_config; registered_at is not renewed.
    auto st = registration_state_change(manager, [&](RegistrationState& s) { s.server_config = snap.server_config; });
    if (!st.ok()) co_return Reply::failure(st.error().text());
  } else {
    ctx.print(fmt::format("[vpn] refresh_vpn_config failed: {} — forcing re-registration", fetched.error().text()));
    auto config = co_await ctx.hub.register_device(token, host, mac, snap.public_key.value_or(""));
    // The second registration uses the same key; its failure is prefixed so it can be told apart
    // from a first registration's.
    if (!config.ok()) co_return Reply::failure(fmt::format("Re-registration failed: {}", config.error().text()));
    if (auto st = store_registration(std::move(config.value())); !st.ok()) co_return Reply::failure(st.error().text());
    ctx.print("[vpn] re-registration successful");
  }
  // Released here so that commands waiting on the record can go ahead during the tunnel's start;
  // nothing below reads the record before the next store.
  record_guard.reset();

  // Every path that reaches here has set server_config, by a fetch or a registration.
  const ServerConfig config = *snap.server_config;
  TunnelConfig tunnel = tunnel_config_from(config, existing_profile_only);
  ctx.emit(VpnStatus::connecting());
  auto started = co_await ctx.platform->start(std::move(tunnel));
  if (!started.ok()) {
    ctx.emit(VpnStatus::error(started.error()));
    co_return Reply::failure(started.error());
  }
  // An empty optional from the platform leaves the stored active list unchanged.
  if (*started) {
    auto active = active_allowed_ips_merge(config.allowed_ips, **started);
    // A failure here is only logged; the reply is still Connected because the tunnel is running.
    if (auto st = registration_set_active_allowed_ips(manager, std::move(active)); !st.ok())
      ctx.print(fmt::format("[vpn] storing the active allowed IPs failed: {}", st.error().text()));
  }
  ctx.emit(VpnStatus::connected());
  co_return Reply::ok(vpn_status_json(VpnStatus::connected()));
}

}  // namespace korvane::plugins::vpn
