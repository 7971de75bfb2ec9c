#pragma once
// The application's own plugins, for the program and the headless runner alike.
#include <memory>
#include <vector>

#include "context/deployment.h"
#include "shell/runtime/app.h"

namespace korvane::hub {

// In their registration order (the initialisation order): device, sign-in, vpn.
std::vector<std::shared_ptr<shell::Plugin>> product_plugins(const Deployment& deployment);

}  // namespace korvane::hub
