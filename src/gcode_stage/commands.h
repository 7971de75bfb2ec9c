#pragma once
// The four staging commands. Each runs its file work as one job on the blocking pool. `store` is
// the one a test manages, or null for the process-wide store (made inside the job, so its sweep
// never runs on a run-time thread).
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/runtime.h"
#include "gcode_stage/store.h"
#include "shell/runtime/invoke.h"

namespace korvane::hub::gcode {

using StoreRef = std::shared_ptr<GcodeStageStore>;

boost::asio::awaitable<base::Result<std::string>> stage_gcode_open(base::Runtime& runtime, StoreRef store,
                                                                   std::string file_name, std::uint64_t size);
// The body as raw bytes (or a JSON array of byte values), the id from the Gcode-Stage-Id header.
boost::asio::awaitable<base::Status> stage_gcode_chunk(base::Runtime& runtime, StoreRef store, shell::Body body,
                                                       shell::Headers headers);
// The staged file's full path as text.
boost::asio::awaitable<base::Result<std::string>> stage_gcode_finish(base::Runtime& runtime, StoreRef store,
                                                                     std::string id);
// Never fails.
boost::asio::awaitable<void> stage_gcode_discard(base::Runtime& runtime, StoreRef store, std::string id);

}  // namespace korvane::hub::gcode
