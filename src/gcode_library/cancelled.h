#pragma once
// The process-wide cancel marks of uploads, by content digest. A cancel stops every upload of
// that content that started before it (hashing and registering included) at its next container
// write; an upload that starts after it never sees it.
#include "base/cancel_marks.h"

namespace korvane::hub::gcode {

base::CancelMarks& gcode_upload_cancels();

}  // namespace korvane::hub::gcode
