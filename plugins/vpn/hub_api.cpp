/*
 * Talks to the hub's device API over HTTPS through a lazily built, shared net::Client. It also
 * holds the pure pieces of those exchanges: the user agent, URL encoding of the MAC, the
 * registration body, and reading the two replies. register_device posts the registration, checks
 * and logs the reply, then calls fetch with the same token and MAC. fetch reads any JSON value and
 * turns it into a ServerConfig through server_config_from_reply. Both are static coroutines
 * holding a shared_ptr to Impl, so the client, settings and mutex stay alive across suspensions.
 */
#include "plugins/vpn/hub_api.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/url.h"
#include "base/utf8.h"
#include "net/client.h"
#include "plugins/vpn/unique_members.h"

// g++ 12 takes the coroutine frame's own sized operator delete for a mismatch with its operator
// new (a false positive of -Wmismatched-new-delete on Asio awaitables).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::plugins::vpn {

namespace asio = boost::asio;
using base::json::Json;

namespace {

constexpr std::string_view kProduct = "KorvaneHub";
constexpr std::string_view kPluginVersion = "0.1.0";
// Passed to the engine as the redirect hop limit for every request.
constexpr int kMaxRedirects = 10;
// Depth bound for the configuration reply's strict parse; the tests expect 127 levels read and the
// 128th refused.
constexpr int kMaxDepth = 128;
// Both replies are a few hundred bytes; anything near this is not the hub.
constexpr std::uint64_t kBodyLimit = 1024 * 1024;

// Only these names, and those of kConfigMembers inside `config`, are refused when repeated; other
// members may repeat freely.
constexpr std::array<std::string_view, 7> kResponseMembers = {
    "success", "server_public_key", "server_endpoint", "allowed_ips", "client_ip", "device_id", "config"};
constexpr std::array<std::string_view, 4> kConfigMembers = {"server_public_key", "endpoint", "allowed_ips",
                                                            "client_ip"};

// Thrown inside parse_register_response to carry a ready error text out to its single catch.
struct Refused {
  std::string message;
};

// An empty name is taken as the depth limit being hit; any other name is the repeated member, e.g.
// "duplicate field `device_id`".
[[noreturn]] void refuse_reply(std::string_view duplicate) {
  if (duplicate.empty()) throw Refused{"the reply is nested too deeply"};
  throw Refused{fmt::format("duplicate field `{}`", duplicate)};
}

// The defined members of the reply object and of its `config` object appear once each.
Json parse_checked(std::string_view text) {
  return parse_unique_members(text, {kResponseMembers, "config", kConfigMembers}, refuse_reply);
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  // A JSON null counts as absent, so "client_ip":null reads the same as no client_ip.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> optional_text(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  // The error names the member and the type found, so a number device_id is refused with its key.
  if (!v->is_string()) throw Refused{fmt::format("`{}`: {}", key, base::json::type_mismatch(*v, "a string"))};
  return v->get<std::string>();
}

std::string quoted(const std::optional<std::string>& text) {
  // JSON escaping is applied inside Some(...), so S"K shows as Some("S\"K").
  return text ? fmt::format("Some({})", base::json::dump(Json(*text))) : "None";
}

std::string url_for_errors(const base::Url& url) {
  // User name and password are cleared from a copy, so error texts never carry URL credentials.
  base::Url copy = url;
  copy.username.clear();
  copy.password.clear();
  return copy.href();
}

// The engine's failure as the error texts show it.
std::string send_failure(const net::Error& e) {
  const char* what = e.kind == net::ErrorKind::Redirect ? "error following redirect" : "error sending request";
  return fmt::format("{} for url ({}): {}", what, url_for_errors(e.url), e.message);
}

std::string read_failure(const net::Error& e) {
  const char* what = e.kind == net::ErrorKind::Decode ? "error decoding response body" : "error reading response body";
  return fmt::format("{}: {}", what, e.message);
}

struct Reply {
  int status = 0;
  // Set only when the body was read; otherwise read_error holds the reason, while status stays
  // valid either way.
  std::optional<std::string> body;  // none: the body could not be read
  std::string read_error;
};

}  // namespace

std::string vpn_user_agent() { return fmt::format("{}/{} (korvane-shell)", kProduct, kPluginVersion); }

std::string mac_for_url(std::string_view mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : mac) {
    const auto c = static_cast<unsigned char>(ch);
    // The safe set is the RFC 3986 unreserved characters plus ':', so a normal MAC passes through
    // untouched.
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':' ||
                      c == '.' || c == '_' || c == '~' || c == '-';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      // The high and low nibbles of the unsigned byte give two upper-case digits: ' ' becomes %20,
      // and the UTF-8 byte 0xC3 becomes %C3.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string register_device_body(std::string_view host_name, std::string_view mac_address,
                                 std::string_view public_key) {
  // Every value goes through the JSON builder, so quotes in a host name are escaped rather than
  // spliced into the text.
  Json body = Json::object();
  body["device_name"] = std::string(host_name);
  body["mac_address"] = std::string(mac_address);
  body["device_type"] = "desktop";
  body["os"] = "windows";
  body["public_key"] = std::string(public_key);
  body["version"] = std::string(kPluginVersion);
  return base::json::dump(body);
}

base::Result<RegisterDeviceResponse> parse_register_response(std::string_view body) {
  try {
    const Json value = parse_checked(body);
    // A valid non-object such as [] is refused here with a type-mismatch text.
    if (!value.is_object()) throw Refused{base::json::type_mismatch(value, "struct RegisterDeviceResponse")};
    RegisterDeviceResponse r;
    if (const Json* v = member(value, "success")) {
      if (!v->is_boolean()) throw Refused{fmt::format("`success`: {}", base::json::type_mismatch(*v, "a boolean"))};
      r.success = v->get<bool>();
    }
    r.server_public_key = optional_text(value, "server_public_key");
    r.server_endpoint = optional_text(value, "server_endpoint");
    if (const Json* v = member(value, "allowed_ips")) r.allowed_ips = *v;
    r.client_ip = optional_text(value, "client_ip");
    r.device_id = optional_text(value, "device_id");
    if (const Json* v = member(value, "config")) {
      // A config that is present but not an object is refused; its four members are then read with
      // the same string rule as the top level.
      if (!v->is_object())
        throw Refused{fmt::format("`config`: {}", base::json::type_mismatch(*v, "struct RegisterDeviceConfig"))};
      RegisterDeviceConfig c;
      c.server_public_key = optional_text(*v, "server_public_key");
      c.endpoint = optional_text(*v, "endpoint");
      c.allowed_ips = optional_text(*v, "allowed_ips");
      c.client_ip = optional_text(*v, "client_ip");
      r.config = std::move(c);
    }
    return r;
  } catch (const Refused& e) {
    return base::err(e.message);
  } catch (const Json::exception& e) {
    return base::err(e.what());
  }
}

std::string describe_register_response(const RegisterDeviceResponse& r) {
  std::string config = "None";
  if (r.config) {
    config = fmt::format(
        "Some(RegisterDeviceConfig {{ server_public_key: {}, endpoint: {}, allowed_ips: {}, client_ip: {} }})",
        quoted(r.config->server_public_key), quoted(r.config->endpoint), quoted(r.config->allowed_ips),
        quoted(r.config->client_ip));
  }
  // Doubled braces are fmt's escape for literal braces; absent members print as None, so an empty
  // reply lists seven Nones.
  return fmt::format(
      "RegisterDeviceResponse {{ success: {}, server_public_key: {}, server_endpoint: {}, allowed_ips: {}, "
      "client_ip: {}, device_id: {}, config: {} }}",
      r.success ? fmt::format("Some({})", *r.success) : std::string("None"), quoted(r.server_public_key),
      quoted(r.server_endpoint),
      r.allowed_ips ? fmt::format("Some({})", base::json::dump(*r.allowed_ips)) : std::string("None"),
      quoted(r.client_ip), quoted(r.device_id), config);
}

VpnResult<ServerConfig> server_config_from_reply(const Json& reply) {
  static const Json kNothing = Json::object();
  // Any non-object reply, such as null, an array or a string, is read as an empty object and so
  // fails on server_public_key first.
  const Json& object = reply.is_object() ? reply : kNothing;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = object.find(key);
    // A member of the wrong type counts as missing: "server_public_key":5 gives the same error as
    // no key at all.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ServerConfig c;
  // The three required members are checked in the order public key, endpoint, client_ip, and only
  // the first one missing is reported.
  auto pubkey = text("server_public_key");
  if (!pubkey) return VpnError::network_error("Missing server_public_key in config");
  c.server_pubkey = std::move(*pubkey);
  auto endpoint = text("server_endpoint");
  if (!endpoint) return VpnError::network_error("Missing server_endpoint in config");
  c.server_endpoint = std::move(*endpoint);
  auto address = text("client_ip");
  if (!address) return VpnError::network_error("Missing client_ip in config");
  c.address = std::move(*address);

  auto ips = object.find("allowed_ips");
  // Array items that are not strings are skipped, so ["a",5,"b"] gives a and b; a single string
  // becomes one entry, and any other type gives none.
  if (ips != object.end() && ips->is_array()) {
    for (const auto& item : *ips)
      if (item.is_string()) c.allowed_ips.push_back(item.get<std::string>());
  } else if (ips != object.end() && ips->is_string()) {
    c.allowed_ips.push_back(ips->get<std::string>());
  }
  // Only an absent or null allowed_ips sets the fallback; an empty array, a number or an object
  // leaves it false with no routes.
  c.legacy_route_fallback = ips == object.end() || ips->is_null();

  auto mtu = object.find("mtu");
  // Unsigned integers go to mtu_from_config, and a negative integer is passed as 0. Floats,
  // strings and absence pass nothing. The tests show every one of these outside 576..65535 ending
  // as 1280.
  if (mtu != object.end() && mtu->is_number_unsigned()) c.mtu = mtu_from_config(mtu->get<std::uint64_t>());
  else if (mtu != object.end() && mtu->is_number_integer()) c.mtu = mtu_from_config(0);  // negative: below 576
  else c.mtu = mtu_from_config(std::nullopt);
  // Any dns member in the reply is ignored here.
  c.dns = std::nullopt;
  return c;
}

// ---- The client ----

struct HubApi::Impl {
  asio::any_io_executor executor;
  HubSettings settings;
  std::mutex mutex;
  std::shared_ptr<net::Client> client;  // built on the first request, guarded by mutex

  // The client is built once, under the mutex, and shared by later requests; if creation fails,
  // client stays null and the next request tries again.
  std::shared_ptr<net::Client> shared_client() {
    std::lock_guard lock(mutex);
    if (!client) {
      auto built = net::Client::create(executor);
      if (built.ok()) client = std::move(*built);
    }
    return client;
  }

  net::Request request(std::string method, base::Url url, std::string_view token) const {
    net::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = {
        {"Authorization", fmt::format("Bearer {}", token)},
        {"Origin", std::string(kProduct)},
        {"x-app-source", std::string(kProduct)},
        {"User-Agent", vpn_user_agent()},
    };
    auto& o = r.options;
    o.limits.total = settings.time_limit;
    // Redirects are followed up to kMaxRedirects hops. Each hop passes the check below, so any
    // non-https target ends the exchange with an error.
    o.redirects.follow = true;
    o.redirects.max_hops = kMaxRedirects;
    // The bearer token never leaves for another origin (the engine drops it there) and never
    // travels in the clear.
    o.redirects.origin_bound = {"authorization"};
    o.redirects.check = [](const net::Hop& hop) -> base::Status {
      if (hop.to.scheme != "https") return base::err(fmt::format("a redirect to {} is refused", hop.to.scheme));
      return {};
    };
    // The engine enforces kBodyLimit here and read_all uses it too, so an oversized reply ends as
    // a body read error.
    o.body_limit = kBodyLimit;
    // An empty ca_file leaves the engine's default trust store in place.
    if (!settings.ca_file.empty()) o.ca_file = settings.ca_file;
    return r;
  }

  // The reply's status and body, or the failure text of the exchange.
  asio::awaitable<base::Result<Reply>> exchange(net::Request r) {
    auto client = shared_client();
    // With no client this call fails without sending anything; a later call may still succeed once
    // creation works.
    if (!client) co_return base::err("Failed to build HTTP client");
    auto send = client->send(std::move(r));
    net::SendResult sent = co_await std::move(send);
    // Only transport failures end the exchange here; HTTP error statuses come back as a normal
    // Reply.
    if (!sent.ok()) co_return base::err(send_failure(sent.error));
    Reply reply;
    reply.status = sent.response->head().status;
    auto piece = co_await sent.response->read_all(static_cast<std::size_t>(kBodyLimit));
    if (piece.kind == net::Piece::Kind::Error) {
      // A failed body read is kept beside the status, so a 500 reply with an unreadable body is
      // still reported by its status.
      reply.read_error = read_failure(*piece.error);
    } else {
      reply.body = std::string(piece.data.begin(), piece.data.end());
    }
    co_return reply;
  }

  static asio::awaitable<VpnResult<ServerConfig>> register_device(std::shared_ptr<Impl> impl, std::string access_token,
                                                                  std::string host_name, std::string mac_address,
                                                                  std::string public_key);
  static asio::awaitable<VpnResult<ServerConfig>> fetch(std::shared_ptr<Impl> impl, std::string access_token,
                                                        std::string mac_address);

  base::Result<base::Url> url(std::string_view path_and_query) const {
    // The path is appended to base_address as text, so the base must not end with a slash; the
    // error text shows the full joined address.
    const std::string text = settings.base_address + std::string(path_and_query);
    auto parsed = base::parse_url(text);
    if (!parsed.ok()) return base::err(fmt::format("invalid hub address {}: {}", text, parsed.error()));
    return parsed;
  }
};

HubApi::HubApi(asio::any_io_executor executor, HubSettings settings)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->settings = std::move(settings);
}

HubApi::~HubApi() = default;

const HubSettings& HubApi::settings() const { return impl_->settings; }

asio::awaitable<VpnResult<ServerConfig>> HubApi::register_device(std::string access_token, std::string host_name,
                                                                 std::string mac_address, std::string public_key) {
  return Impl::register_device(impl_, std::move(access_token), std::move(host_name), std::move(mac_address),
                               std::move(public_key));
}

// Both run on the shared state alone, so they outlive a dropped API object.
asio::awaitable<VpnResult<ServerConfig>> HubApi::Impl::register_device(std::shared_ptr<Impl> impl,
                                                                       std::string access_token, std::string host_name,
                                                                       std::string mac_address, std::string public_key) {
  auto url = impl->url("/register");
  if (!url.ok()) co_return VpnError::network_error(url.error());
  auto r = impl->request("POST", std::move(*url), access_token);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = register_device_body(host_name, mac_address, public_key);
  auto op = impl->exchange(std::move(r));
  auto reply = co_await std::move(op);
  if (!reply.ok()) co_return VpnError::network_error(reply.error());
  // 401 is checked before the 2xx range so that an expired token yields auth_required, not a
  // generic network error.
  if (reply->status == 401) co_return VpnError::auth_required();
  if (reply->status < 200 || reply->status > 299) {
    co_return VpnError::network_error(fmt::format("Server returned {}: {}", status_text(reply->status),
                                                  base::utf8_lossy(reply->body.value_or(""))));
  }
  // A 2xx reply whose body could not be read fails with the stored read error.
  if (!reply->body) co_return VpnError::network_error(fmt::format("Invalid response: {}", reply->read_error));
  auto parsed = parse_register_response(*reply->body);
  if (!parsed.ok())
    co_return VpnError::network_error(fmt::format("Invalid response: error decoding response body: {}", parsed.error()));
  // The parsed reply is only logged; a refused one aborts before fetch, but its values never reach
  // the ServerConfig.
  impl->settings.print(fmt::format("[vpn] register response: {}", describe_register_response(*parsed)));
  // The configuration comes from the fetch alone, with the same token and MAC, so register and
  // fetch_vpn_config end the same way.
  auto fetch = Impl::fetch(impl, std::move(access_token), std::move(mac_address));
  co_return co_await std::move(fetch);
}

asio::awaitable<VpnResult<ServerConfig>> HubApi::Impl::fetch(std::shared_ptr<Impl> impl, std::string access_token,
                                                             std::string mac_address) {
  // The MAC is percent-encoded so that spaces, '&' or '#' in it cannot add query parameters or cut
  // the URL.
  const std::string path = "/api/v1/vpn/my-config?mac_address=" + mac_for_url(mac_address);
  auto url = impl->url(path);
  if (!url.ok()) co_return VpnError::network_error(url.error());
  // The logged line holds only the base address and path; the token travels in the Authorization
  // header and never appears here.
  impl->settings.print(fmt::format("[vpn] fetching VPN config: {}{}", impl->settings.base_address, path));
  auto op = impl->exchange(impl->request("GET", std::move(*url), access_token));
  auto reply = co_await std::move(op);
  if (!reply.ok()) co_return VpnError::network_error(reply.error());
  if (reply->status == 401) co_return VpnError::auth_required();
  if (reply->status < 200 || reply->status > 299) {
    co_return VpnError::network_error(fmt::format("VPN config: server returned {}: {}", status_text(reply->status),
                                                  base::utf8_lossy(reply->body.value_or(""))));
  }
  if (!reply->body)
    co_return VpnError::network_error(fmt::format("Invalid VPN config response: {}", reply->read_error));
  // Any JSON value; a repeated member keeps its last value.
  auto value = base::json::parse_strict(*reply->body, {kMaxDepth, false});
  if (!value.ok()) {
    co_return VpnError::network_error(
        fmt::format("Invalid VPN config response: error decoding response body: {}", value.error()));
  }
  // The whole reply is logged before it is checked, so a reply lacking a member still shows up in
  // the log.
  impl->settings.print(fmt::format("[vpn] vpn config response: {}", base::json::dump(*value)));
  co_return server_config_from_reply(*value);
}

asio::awaitable<VpnResult<ServerConfig>> HubApi::fetch_vpn_config(std::string access_token, std::string mac_address) {
  return Impl::fetch(impl_, std::move(access_token), std::move(mac_address));
}

}  // namespace korvane::plugins::vpn
