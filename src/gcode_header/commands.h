#pragma once
// inspect_gcode_file: the summary of the file at `path`, read as one job on the blocking pool.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/runtime.h"
#include "gcode_header/summary.h"

namespace korvane::hub::gcode {

boost::asio::awaitable<base::Result<GcodeHeaderSummary>> inspect_gcode_file(base::Runtime& runtime, std::string path);

}  // namespace korvane::hub::gcode
