/*
 * Maps a printer serial to a model code by its first three bytes, a model code to the model name
 * users see, and a model code to whether that model reports a chamber temperature. Each answer is
 * a linear scan of a fixed table.
 */
#include "korvane-bambu/models.h"

#include <algorithm>
#include <array>

namespace korvane::bambu {

namespace {

// One table row. Both views point into string literals, so the results returned from the tables
// stay valid for the whole program.
struct Mapping {
  std::string_view from;
  std::string_view to;
};

// First match wins; no prefix maps to BL-P002, which only the name table knows.
constexpr std::array<Mapping, 8> serial_prefixes{{
    {"039", "N2S"},
    {"030", "N1"},
    {"01S", "C11"},
    {"01P", "C12"},
    {"00M", "BL-P001"},
    {"03W", "C13"},
    {"094", "O1D"},
    {"093", "O1S"},
}};

// Holds exact model codes only. A code missing from this table passes through unchanged as its own
// name.
constexpr std::array<Mapping, 9> model_names{{
    {"BL-P001", "X1C"},
    {"BL-P002", "X1"},
    {"N1", "A1 mini"},
    {"N2S", "A1"},
    {"C11", "P1P"},
    {"C12", "P1S"},
    {"C13", "X1E"},
    {"O1D", "H2D"},
    {"O1S", "H2S"},
}};

// Holds model names, not codes. Callers therefore reach it only through model_name_for_code.
constexpr std::array<std::string_view, 6> chamber_models{"X1C", "X1E", "P1S", "H2D", "H2S", "X1"};

}  // namespace

// A serial of fewer than three bytes never matches. Longer serials are matched on their first
// three bytes only, for example "01S00C…" gives "C11".
std::optional<std::string_view> model_code_for_serial(std::string_view serial) {
  if (serial.size() < 3) return std::nullopt;
  const std::string_view prefix = serial.substr(0, 3);
  for (const auto& m : serial_prefixes)
    if (m.from == prefix) return m.to;
  return std::nullopt;
}

std::string_view model_name_for_code(std::string_view code) {
  for (const auto& m : model_names)
    if (m.from == code) return m.to;
  return code;
}

// "C12" becomes "P1S", which is listed, so the result is true. "N1" becomes "A1 mini", which is
// not listed, so the result is false.
bool model_reports_chamber_temp(std::string_view code) {
  const std::string_view name = model_name_for_code(code);
  return std::find(chamber_models.begin(), chamber_models.end(), name) != chamber_models.end();
}

}  // namespace korvane::bambu
