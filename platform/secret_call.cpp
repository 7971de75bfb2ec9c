/*
 * Runs a Secret Service call on a detached thread and waits for it up to a process-wide limit.
 * When the limit passes, the call's cancellable is cancelled and a process-wide flag is set; once
 * set, later calls fail at once with the same text instead of waiting. The shared Call state lives
 * until both the waiter and the thread let go.
 */
#include "platform/secret_call.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace korvane::platform {

namespace {

std::atomic<std::chrono::milliseconds::rep> g_limit{kSecretCallLimit.count()};
std::atomic<bool> g_unanswered{false};

struct Call {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  GCancellable* cancellable = g_cancellable_new();
  ~Call() { g_object_unref(cancellable); }
};

std::string unanswered_text() {
  const auto limit = secret_call_limit();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit);
  // A whole number of seconds prints as seconds, so 5000 ms gives "5 s" while 1500 ms gives "1500
  // ms".
  if (whole == limit) return fmt::format("Secret Service: no answer within {} s", whole.count());
  return fmt::format("Secret Service: no answer within {} ms", limit.count());
}

}  // namespace

void set_secret_call_limit(std::chrono::milliseconds limit) { g_limit = limit.count(); }

std::chrono::milliseconds secret_call_limit() { return std::chrono::milliseconds(g_limit.load()); }

bool secret_service_unanswered() { return g_unanswered.load(); }

base::Status run_secret_call(std::function<void(GCancellable*)> call) {
  if (g_unanswered) return base::err(unanswered_text());
  auto state = std::make_shared<Call>();
  // Its own thread, so a call that never ends holds nothing of the caller's; it ends with the
  // process at the latest.
  std::thread([state, call = std::move(call)] {
    call(state->cancellable);
    {
      std::lock_guard lock(state->mutex);
      state->done = true;
    }
    state->ended.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // The predicate covers spurious wakeups and a done already set before this wait began.
  if (state->ended.wait_for(lock, secret_call_limit(), [&] { return state->done; })) return {};
  g_unanswered = true;
  g_cancellable_cancel(state->cancellable);
  return base::err(unanswered_text());
}

}  // namespace korvane::platform
