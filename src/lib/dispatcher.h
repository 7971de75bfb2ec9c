#pragma once
#include "shell/runtime/app.h"
#include "shell/runtime/invoke.h"

namespace korvane::hub {

// The application command dispatcher: every command name without a plugin prefix. Names match
// exactly (no case folding, trimming or prefixes). Main-thread commands reply before this
// returns; task commands start one task on the run time and reply when it ends; commands that may
// wait on the keyring queue their work on the blocking pool in arrival order. Answers false,
// without replying, for a name it does not know.
bool dispatch(shell::App& app, shell::Invoke& call);

}  // namespace korvane::hub
