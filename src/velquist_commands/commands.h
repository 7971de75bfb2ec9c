#pragma once
// The six annotation commands of the application dispatcher. Each runs synchronously, one after
// the other (the dispatcher keeps them off the main thread, as the account key may wait on the
// keyring): it takes the managed VelquistStore, reads its arguments in a fixed order, derives the account key
// from the managed SignInTokens, and answers the store's record as compact JSON or its message.
#include "shell/runtime/app.h"
#include "shell/runtime/invoke.h"

namespace korvane::hub::labels {

shell::Reply velquist_labels_list(shell::App& app, const shell::Invoke& call);
shell::Reply velquist_labels_load(shell::App& app, const shell::Invoke& call);
shell::Reply velquist_labels_save(shell::App& app, const shell::Invoke& call);
shell::Reply velquist_labels_export(shell::App& app, const shell::Invoke& call);
shell::Reply velquist_labels_profile_load(shell::App& app, const shell::Invoke& call);
shell::Reply velquist_labels_profile_save(shell::App& app, const shell::Invoke& call);

}  // namespace korvane::hub::labels
