#pragma once
// SIGTERM and SIGINT end the program within seconds in every state. The first signal asks for
// the normal exit (`ask_quit`, called on a thread of its own, which hands it to the main loop);
// when the process has not ended `grace` later (a main thread or a shut-down held by a call
// that does not end), or at a second signal, it ends as the signal's default action ends it.
#include <chrono>
#include <functional>

#include "base/result.h"

namespace korvane::base {

inline constexpr std::chrono::milliseconds kStopGrace{5000};

// Once per process; later calls fail.
Status watch_stop_signals(std::function<void()> ask_quit, std::chrono::milliseconds grace = kStopGrace);

}  // namespace korvane::base
