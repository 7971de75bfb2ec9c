#pragma once
// The merged state of one printer session: every report folds into one `ReportState`, and
// `snapshot` copies it, together with the session's own fields, into a `PrinterSnapshot`.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvane::bambu {

enum class PrinterConnection { Online, Offline, Unauthorized, DeveloperModeOff, HostUnavailable };

// The session logs the connection under these texts ("Online", "DeveloperModeOff", ...).
std::string_view debug_text(PrinterConnection connection);

// `Unknown` appears only in snapshots, before the printer has named its print state.
enum class PrinterActivity { Idle, Printing, Paused, Error, Finished, Unknown };

enum class ErrorSeverity { Info, Warning, Fatal };

struct PrinterError {
  std::string code;
  ErrorSeverity severity = ErrorSeverity::Warning;
  std::string text;

  bool operator==(const PrinterError&) const = default;
};

// Temperatures stay 32-bit, in the printer's unit. Equality is IEEE: NaN never equals, -0 == 0.
struct TempPair {
  float current = 0;
  float target = 0;

  bool operator==(const TempPair&) const = default;
};

struct JobLayer {
  std::uint32_t current = 0;
  std::uint32_t total = 0;

  bool operator==(const JobLayer&) const = default;
};

struct ReportState {
  std::string serial;
  std::string model;
  bool has_chamber = false;
  PrinterConnection connection = PrinterConnection::Online;
  PrinterActivity activity = PrinterActivity::Idle;  // never Unknown here
  std::uint8_t progress = 0;                         // 0 to 100
  std::optional<std::string> job_name;
  std::optional<std::string> file_name;
  std::optional<std::uint32_t> remaining_sec;
  std::optional<JobLayer> layer;
  TempPair nozzle;
  TempPair bed;
  std::optional<TempPair> chamber;  // target always 0
  std::vector<PrinterError> errors;
};

// One record behind one lock, shared by the driver handle and the session task. Hold `mutex`
// for every read or write, and only for one step: never across a wait.
struct SessionState {
  explicit SessionState(ReportState initial) : report(std::move(initial)) {}

  std::mutex mutex;
  ReportState report;
  std::uint64_t observed_at = 0;  // whole seconds since 1970 of the last report, ping or connection
  bool connected = false;
  bool gcode_state_seen = false;  // set by the first text gcode_state, never cleared
};

struct PrinterJob {
  std::string name;
  std::uint8_t progress = 0;
  std::optional<JobLayer> layer;
  std::optional<std::uint32_t> remaining_sec;

  bool operator==(const PrinterJob&) const = default;
};

struct PrinterTemps {
  TempPair nozzle;
  TempPair bed;
  std::optional<TempPair> chamber;

  bool operator==(const PrinterTemps&) const = default;
};

// A self-contained copy of one moment of a session's state.
struct PrinterSnapshot {
  std::string id;  // "bambu:" + serial
  std::string serial;
  std::string model;
  std::string vendor;  // "bambu"
  PrinterConnection connection = PrinterConnection::Online;
  PrinterActivity activity = PrinterActivity::Unknown;
  std::optional<PrinterJob> job;
  PrinterTemps temps;
  std::vector<PrinterError> errors;
  std::uint64_t observed_at = 0;

  bool operator==(const PrinterSnapshot&) const = default;
};

// `model_name` may be a model name or a model code.
ReportState new_report_state(std::string_view serial, std::string_view model_name);

// Folds one JSON report in under the state's lock; `received_at` is whole seconds since 1970.
// Malformed members leave their fields unchanged; nothing is logged.
void report_merge(SessionState& state, const nlohmann::json& report, std::uint64_t received_at);

// Takes the lock, copies, releases. Never fails, never waits for the printer.
PrinterSnapshot snapshot(SessionState& state);

PrinterSnapshot build_snapshot(const ReportState& report, std::uint64_t observed_at, bool gcode_state_seen);

}  // namespace korvane::bambu
