#pragma once
// Which recordings, reviews and profiles the store accepts. Each check answers one fixed
// message and never says which field failed; lengths are UTF-8 bytes.
#include <string_view>

#include "base/result.h"
#include "velquist-labels/records.h"

namespace korvane::velquist {

// "Invalid recording identity".
base::Status check_recording_identity(const Source& source);
// "Invalid annotation", "Invalid camera position", "Invalid defect interval", "Invalid defect point".
base::Status validate_review(const Review& review);
// "Invalid defect point"; start and end are the defect's.
base::Status validate_defect_point(const DefectPoint& point, double start, double end);
// "Invalid camera position".
base::Status validate_camera_position(const CameraPosition& position);
// "Invalid printer profile" or "Invalid camera position".
base::Status validate_printer_profile(const PrinterProfile& profile);
// "Invalid printer identity": longer than 512 bytes, or nothing but Unicode white space.
base::Status check_printer_identity(std::string_view printer_id);

}  // namespace korvane::velquist
