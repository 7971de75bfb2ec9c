#pragma once
// The Linux VpnPlatform: the plugin's side of the helper. The helper executable is started on
// first use with its end of a private socket pair; each operation is one request on it. The
// plugin keeps the steps that need the user's data (the start banner and the private key) and
// writes the helper's "[vpn]" lines through vpn_log. When the helper ends, the next operation
// starts a new one.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "plugins/vpn/platform/vpn_platform.h"

namespace korvane::plugins::vpn::linux_tunnel {

inline constexpr const char* kHelperName = "korvane-vpn-helper";

struct HelperPlatformSettings {
  std::filesystem::path helper = default_helper_path();
  // The stored private key (standard base64), none when there is none, or the key store's error.
  std::function<base::Result<std::optional<std::string>>()> load_private_key;
  // vpn_log: standard error and vpn.log.
  std::function<void(std::string_view)> log;

  // Beside the running program, else where the build put it.
  static std::filesystem::path default_helper_path();
};

std::shared_ptr<VpnPlatform> make_helper_platform(HelperPlatformSettings settings);

}  // namespace korvane::plugins::vpn::linux_tunnel
