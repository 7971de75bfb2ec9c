#pragma once
// The permission data of the application: the manifests of its own commands, of its plugins and
// of the shell's stock plugins and built-in modules, and the capability of the main window with
// the URL allow-lists of the opener and the http module.
#include <vector>

#include "context/deployment.h"
#include "shell/runtime/permissions.h"

namespace korvane::hub {

shell::ManifestTable build_manifests();

// Entries {"url": pattern}, in their fixed order.
std::vector<shell::Json> opener_allow_list(const Deployment& deployment);
std::vector<shell::Json> http_allow_list(const Deployment& deployment);

// What window `main` is granted, from the application's own pages only. The opener entry comes
// before the http set, so the opener's scope is 1 and the http commands' scopes 2 to 6.
std::vector<shell::Capability> main_window_capabilities(const Deployment& deployment);

}  // namespace korvane::hub
