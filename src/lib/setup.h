#pragma once
// The setup hook and the callbacks of the running application: a second launch, the deep links
// it hands over, and the run events of the event loop.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "plugins/auth/completion.h"
#include "shell/runtime/app.h"
#include "shell/runtime/host.h"

namespace korvane::hub {

inline constexpr const char* kHubTarget = "korvane_hub_lib";

// Completes a social sign-in from its korvanehub://callback URL (managed by the sign-in plugin).
using SocialLoginCompletion = plugins::auth::SocialLoginCompletion;

// Runs once on the main thread after the main window exists and before any command is
// answered. Registers the managed states, listens for deep links and removes the main window's
// decorations. The error is the failing step's message.
base::Status app_setup(shell::App& app, const shell::Host& host);

// A later launch in the running process: brings the main window to the front. The arguments
// and working folder are not looked at (the deep links among them are delivered by the shell).
void on_second_instance(const shell::Host& host, const std::vector<std::string>& args, const std::string& cwd);

// Listener of "deep-link://new-url": a JSON array of URLs. Every URL whose host is exactly
// `callback` starts one sign-in completion on the run time; anything else is ignored, and a
// payload that is not an array of URLs is dropped whole.
void on_deep_link_urls(shell::App& app, const shell::Json& payload);

enum class RunEvent { Ready, Exit };
// Every run event of the event loop, on the main thread. Exit ends the printer workers and the SSH
// tunnel before the run time goes.
void on_run_event(shell::App& app, RunEvent event);

}  // namespace korvane::hub
