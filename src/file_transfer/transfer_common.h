#pragma once
// What the transfer commands share: their settings and deployment as the application manages
// them, the engine request they start from, and the blocking file steps.
#include <memory>

#include "context/deployment.h"
#include "file_transfer/settings.h"
#include "net/client.h"
#include "shell/runtime/app.h"

namespace korvane::hub::transfer {

TransferSettings settings_of(const shell::App& app);
Deployment deployment_of(const shell::App& app);

// A GET with no headers of its own: redirects not followed, the connect limit of the settings
// and `total` from the send to the end of the body. The deployment's CA bundle replaces the
// system's trust only where the peer is the hub.
net::Request plain_get(const base::Url& url, const TransferSettings& settings, std::chrono::milliseconds total,
                       const Deployment& deployment);

}  // namespace korvane::hub::transfer
