// Merges arbitrary bytes as printer reports and takes snapshots. The whole input is one report;
// when it is not JSON, each line is tried as a report of its own, so a corpus file can hold a
// sequence of partial reports. Every report is read as the driver reads it, and that reading must
// give what nlohmann's gives.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvane-bambu/report_json.h"
#include "korvane-bambu/report_state.h"

namespace {

using korvane::bambu::PrinterActivity;
using korvane::bambu::PrinterSnapshot;
using korvane::bambu::SessionState;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_snapshot(const PrinterSnapshot& s, const SessionState& state) {
  check(s.id == "bambu:" + s.serial);
  check(s.vendor == "bambu");
  check(!s.temps.chamber || state.report.has_chamber);
  check(!s.temps.chamber || s.temps.chamber->target == 0);
  check(state.gcode_state_seen || s.activity == PrinterActivity::Unknown);
  check(state.report.activity != PrinterActivity::Unknown);
  if (s.job) {
    check(!s.job->name.empty());
    check(s.job->progress <= 100);
  }
}

// Equal values of equal types all the way down; a zero read as signed on one side may be unsigned
// on the other ("-0").
bool same(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_integer() && b.is_number_integer() && !a.is_number_float() && a == 0 && b == 0) return true;
  if (a.type() != b.type()) return false;
  if (a.is_object() || a.is_array()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if ((a.is_object() && ia.key() != ib.key()) || !same(*ia, *ib)) return false;
    return true;
  }
  if (a.is_number_float()) return a.dump() == b.dump();
  return a == b;
}

void merge(SessionState& state, std::string_view text, std::uint64_t at) {
  const auto report = korvane::bambu::read_report_json(text);
  const auto reference = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  check(report.is_discarded() == reference.is_discarded());
  if (report.is_discarded()) return;
  check(same(report, reference));
  korvane::bambu::report_merge(state, report, at);
  check(state.observed_at == at);
  check_snapshot(korvane::bambu::snapshot(state), state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input's length picks a model with or without a chamber sensor.
  SessionState state(korvane::bambu::new_report_state("01P00A123456789", size % 2 == 0 ? "C12" : "C11"));

  std::uint64_t at = 1;
  const auto whole = nlohmann::json::parse(input, nullptr, false);
  if (!whole.is_discarded()) {
    // Twice, so every member also merges over a value it set itself.
    merge(state, input, at++);
    merge(state, input, at++);
    return 0;
  }
  for (std::string_view rest = input; !rest.empty();) {
    const auto end = rest.find('\n');
    merge(state, rest.substr(0, end), at++);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
