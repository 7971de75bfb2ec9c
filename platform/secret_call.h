#pragma once
// Every call to the Secret Service goes through here, so that no caller waits on it for ever: a
// keyring that is there but does not answer (a prompt nobody sees, a stuck service) would
// otherwise hold the calling thread, and whatever waits for that thread, indefinitely.
#include <chrono>
#include <functional>

#include <gio/gio.h>

#include "base/result.h"

namespace korvane::platform {

inline constexpr std::chrono::milliseconds kSecretCallLimit{25000};

// How long one call may take (kSecretCallLimit unless a test sets its own).
void set_secret_call_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds secret_call_limit();

// Runs `call` (libsecret's synchronous calls, given the cancellable to pass them) on a thread of
// its own and waits at most the limit. A call that has not ended by then is cancelled and fails
// with "Secret Service: no answer within {} s"; the call's own results, captured by it, are then
// to be ignored (keep them in state the call owns). From then on every call of this process fails
// at once with the same text: the service is asked again at the next start.
base::Status run_secret_call(std::function<void(GCancellable*)> call);

// True once a call went unanswered.
bool secret_service_unanswered();

}  // namespace korvane::platform
