// Fuzz target for the hub's two replies: the registration reply is refused or read, and its
// diagnostic rendering never fails; any JSON configuration reply gives a configuration or one of
// the missing-member errors, with an MTU the tunnel can use.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "plugins/vpn/hub_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::plugins::vpn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = parse_register_response(text); r.ok()) (void)describe_register_response(*r);
  auto value = korvane::base::json::parse_strict(text, {128, false});
  if (!value.ok()) return 0;
  auto config = server_config_from_reply(*value);
  if (config.ok()) {
    const auto mtu = config.value().mtu;
    if (mtu != 1280 && mtu < 576) {
      std::fprintf(stderr, "unusable MTU %u\n", static_cast<unsigned>(mtu));
      std::abort();
    }
  } else if (config.error().kind != VpnError::Kind::NetworkError) {
    std::abort();
  }
  return 0;
}
