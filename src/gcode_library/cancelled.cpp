#include "gcode_library/cancelled.h"

namespace korvane::hub::gcode {

base::CancelMarks& gcode_upload_cancels() {
  static base::CancelMarks* marks = new base::CancelMarks;  // never destroyed: used until exit
  return *marks;
}

}  // namespace korvane::hub::gcode
