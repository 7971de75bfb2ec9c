#pragma once
// The application context: the one value the shell starts from. Built once, on the
// context-creation thread, then moved to the main thread and only read.
#include <array>
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "context/config.h"
#include "context/deployment.h"
#include "shell/runtime/assets.h"
#include "shell/runtime/permissions.h"

namespace korvane::hub {

struct WindowIcon {
  static constexpr std::uint32_t width = 32, height = 32;
  const std::array<std::uint8_t, 32 * 32 * 4>* rgba = nullptr;  // 8-bit RGBA, row by row
};

struct AppContext {
  Config config;
  PackageInfo package;
  WindowIcon default_window_icon;
  shell::AssetTable assets;
  // Holds the manifest table, the granted and denied sets, the scope store and the global scope.
  // Install it with App::set_access_policy and App::manage, so plugins reach its URL scopes.
  std::shared_ptr<shell::PermissionAuthority> authority;
};

// Fails only when a constant does not parse or a grant's window pattern does not compile.
base::Result<AppContext> build_context(const shell::EmbeddedAssets& assets, const Deployment& deployment = {},
                                       const ShellOrigins& origins = {});

}  // namespace korvane::hub
