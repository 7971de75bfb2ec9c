#pragma once
// The process-wide marks of cancelled uploads, by content digest. A mark stops every running
// upload of that content at its next container write. Each call holds the one lock only for its
// own set operation.
#include <string>

namespace korvane::hub::gcode {

void gcode_upload_cancel(const std::string& sha256);
bool gcode_upload_is_cancelled(const std::string& sha256);
void gcode_upload_uncancel(const std::string& sha256);

}  // namespace korvane::hub::gcode
