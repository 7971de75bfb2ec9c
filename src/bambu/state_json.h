#pragma once
// The JSON form of a printer's state as the front end receives it, in `bambu-state` and in the
// reply of `bambu_states`.
#include <string>
#include <string_view>

#include "base/json.h"
#include "korvane-bambu/report_state.h"

namespace korvane::hub::bambu {

namespace drv = korvane::bambu;

inline constexpr const char* kStateEvent = "bambu-state";

// The payload of `bambu-state`: the registry id under which the worker runs, and its snapshot.
struct PrinterStateEvent {
  std::string id;
  drv::PrinterSnapshot state;

  bool operator==(const PrinterStateEvent&) const = default;
};

std::string_view json_name(drv::PrinterConnection connection);
std::string_view json_name(drv::PrinterActivity activity);
std::string_view json_name(drv::ErrorSeverity severity);

// Members always in the same order; `job`, `layer`, `remaining_sec` and `chamber` left out when
// unknown; temperatures in the shortest text of their 32-bit value, null when not finite.
base::json::Json to_json(const drv::PrinterSnapshot& snapshot);
base::json::Json to_json(const PrinterStateEvent& event);

}  // namespace korvane::hub::bambu
