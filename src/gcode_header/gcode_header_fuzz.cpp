// Reads arbitrary bytes as the two windows of a G-code file: the first byte says where the head
// window ends (a small file when it is 0). Whatever the text, the summary's values keep their
// promises: positive finite numbers, a "#RRGGBB" colour, no zero layer count.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "gcode_header/summary.h"
#include "gcode_header/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_positive(const std::optional<double>& v) {
  if (v) check(std::isfinite(*v) && *v > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(data[0]) * 4);
  auto windows = korvane::hub::gcode::trim_windows(std::string(bytes.substr(0, cut)), std::string(bytes.substr(cut)),
                                                   data[0] == 0);
  std::string head = korvane::base::utf8_lossy(windows.head);
  std::string tail = korvane::base::utf8_lossy(windows.tail);
  korvane::hub::gcode::GcodeHeaderSummary s;
  korvane::hub::gcode::summarize_gcode(head, tail, s);
  check_positive(s.nozzle_mm);
  check_positive(s.layer_height_mm);
  check_positive(s.est_grams);
  if (s.layer_count) check(*s.layer_count != 0);
  if (s.filament_colour) {
    check(s.filament_colour->size() == 7 && (*s.filament_colour)[0] == '#');
    for (char c : s.filament_colour->substr(1)) check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  }
  if (s.printer_model) check(!s.printer_model->empty());
  if (s.filament_type) check(!s.filament_type->empty());
  check(!korvane::hub::gcode::gcode_header_summary_json(s).dump().empty());
  return 0;
}
