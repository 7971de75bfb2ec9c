/*
 * Reads a G-code file's summary on the blocking pool; a job that throws becomes an error naming
 * the inspect task.
 */
#include "gcode_header/commands.h"

#include "gcode_header/blocking.h"

namespace korvane::hub::gcode {

boost::asio::awaitable<base::Result<GcodeHeaderSummary>> inspect_gcode_file(base::Runtime& runtime, std::string path) {
  auto job = [path = std::move(path)] { return read_gcode_header(path); };
  co_return co_await run_file_job(runtime, std::move(job), "Inspect task failed: {}");
}

}  // namespace korvane::hub::gcode
