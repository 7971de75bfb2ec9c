/*
 * Folds printer reports into a ReportState and turns that state into snapshots. report_merge takes
 * the session lock, looks for an object under "print", and merge_print_fields copies each member
 * of the expected type into its field, leaving fields of absent or mistyped members as they were.
 * The small readers member, number_member, whole_member and text_member do the type checks; names
 * are trimmed of ASCII and Unicode white space, and hms entries become hex codes. snapshot takes
 * the same lock, and build_snapshot derives the activity and the job from the stored state.
 */
#include "korvane-bambu/report_state.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "korvane-bambu/models.h"

namespace korvane::bambu {

namespace {

using nlohmann::json;

// The temperature tests expect 1e300 to read as infinity once narrowed to float; the assertion
// ties the build to IEEE floats.
static_assert(std::numeric_limits<float>::is_iec559, "a double outside float's range must become infinity");

// Remaining minutes from which value x 60 no longer fits 32 bits.
constexpr std::uint64_t remaining_minutes_limit = 71'582'789;

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  // Null when the key is absent; otherwise the pointer refers into object and lives only as long
  // as it does.
  return it == object.end() ? nullptr : &*it;
}

// Any JSON number, unsigned, negative or with a fraction.
std::optional<float> number_member(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values; a 64-bit value may lose precision as a float.
  if (v->is_number_unsigned()) return static_cast<float>(v->get<std::uint64_t>());
  if (v->is_number_integer()) return static_cast<float>(v->get<std::int64_t>());
  // is_number_float is false for integers, so each JSON number takes exactly one of the three
  // branches.
  if (v->is_number_float()) return static_cast<float>(v->get<double>());
  return std::nullopt;
}

// A JSON integer that is not negative; fractions and negative numbers do not count.
std::optional<std::uint64_t> whole_number(const json& v) {
  // Parsed non-negative integers are unsigned, but values built in code are signed, so the signed
  // branch keeps those that are at least 0; floats such as 4e1 fall through to nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> whole_member(const json& object, const char* key) {
  const json* v = member(object, key);
  return v == nullptr ? std::nullopt : whole_number(*v);
}

const std::string* text_member(const json& object, const char* key) {
  const json* v = member(object, key);
  // The pointer refers to the string inside the JSON value, so it is valid only while the report
  // is.
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Unicode White_Space beyond ASCII, as UTF-8. Job names come from slicers and may carry any of them.
constexpr std::array<std::string_view, 19> wide_spaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Space plus the bytes from tab through carriage return: tab, line feed, vertical tab, form feed
// and carriage return.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_white_space(std::string_view text) {
  // Each round strips one ASCII byte or one whole multi-byte space from the front and repeats; it
  // ends when neither matches or the text is empty, so runs of mixed spaces go one at a time.
  for (bool more = true; more && !text.empty();) {
    more = false;
    if (is_ascii_space(text.front())) {
      text.remove_prefix(1);
      more = true;
      continue;
    }
    // Only the first matching sequence is removed before the loop starts over.
    for (auto space : wide_spaces)
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        more = true;
        break;
      }
  }
  // The same from the back; removing a single ASCII byte never cuts a multi-byte sequence, because
  // UTF-8 continuation bytes are never ASCII.
  for (bool more = true; more && !text.empty();) {
    more = false;
    if (is_ascii_space(text.back())) {
      text.remove_suffix(1);
      more = true;
      continue;
    }
    for (auto space : wide_spaces)
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        more = true;
        break;
      }
  }
  return text;
}

void set_name(std::optional<std::string>& field, const std::string& text) {
  // Trimming works on a view of text, and the copy is made only by emplace.
  const std::string_view trimmed = trim_white_space(text);
  // A name that is empty after trimming clears the field, so "   " leaves no name and the snapshot
  // falls back to the file name or drops the job.
  if (trimmed.empty())
    field.reset();
  else
    field.emplace(trimmed);
}

// Exact, case-sensitive match on the untrimmed text: "running", " RUNNING", "" and any unlisted
// text all give Idle.
PrinterActivity activity_for_gcode_state(std::string_view state) {
  if (state == "RUNNING" || state == "PREPARE" || state == "SLICING") return PrinterActivity::Printing;
  if (state == "PAUSE") return PrinterActivity::Paused;
  if (state == "FINISH") return PrinterActivity::Finished;
  if (state == "FAILED") return PrinterActivity::Error;
  return PrinterActivity::Idle;
}

std::optional<PrinterError> hms_entry(const json& element) {
  // Non-objects and entries without whole, non-negative attr and code are skipped rather than
  // failing the list.
  if (!element.is_object()) return std::nullopt;
  const auto attr = whole_member(element, "attr");
  const auto code = whole_member(element, "code");
  if (!attr || !code) return std::nullopt;
  // The casts keep the lowest 32 bits: attr 18446744073709551615 gives FFFF_FFFF and code
  // 4294967296 gives 0000_0000.
  const auto a = static_cast<std::uint32_t>(*attr);
  const auto c = static_cast<std::uint32_t>(*code);
  // Each 32-bit value splits into high and low 16-bit halves of four hex digits: attr 50331904
  // gives 0300 and 0100, and code 65543 gives 0001 and 0007.
  return PrinterError{fmt::format("{:04X}_{:04X}_{:04X}_{:04X}", a >> 16, a & 0xFFFF, c >> 16, c & 0xFFFF),
                      ErrorSeverity::Warning, std::string()};
}

std::vector<PrinterError> parse_hms_list(const json& array) {
  std::vector<PrinterError> errors;
  // Skipped elements leave the rest in their original order.
  for (const auto& element : array)
    if (auto e = hms_entry(element)) errors.push_back(std::move(*e));
  return errors;
}

void merge_print_fields(ReportState& r, const json& print) {
  // Each field changes only when its member is a number, so a partial report keeps earlier values.
  if (auto v = number_member(print, "nozzle_temper")) r.nozzle.current = *v;
  if (auto v = number_member(print, "nozzle_target_temper")) r.nozzle.target = *v;
  if (auto v = number_member(print, "bed_temper")) r.bed.current = *v;
  if (auto v = number_member(print, "bed_target_temper")) r.bed.target = *v;
  // No report member carries a chamber target.
  if (auto v = number_member(print, "chamber_temper"); v && r.has_chamber) r.chamber = TempPair{*v, 0};

  // Only a text gcode_state changes the activity.
  if (auto s = text_member(print, "gcode_state")) r.activity = activity_for_gcode_state(*s);
  if (auto s = text_member(print, "subtask_name")) set_name(r.job_name, *s);
  if (auto s = text_member(print, "gcode_file")) set_name(r.file_name, *s);

  // Clamped in 64 bits before narrowing, so 150 or 18446744073709551615 give 100 instead of
  // wrapping in the 8-bit field.
  if (auto v = whole_member(print, "mc_percent"))
    r.progress = static_cast<std::uint8_t>(std::min<std::uint64_t>(*v, 100));
  // Minutes become seconds, e.g. 90 gives 5400; at or above the limit the result saturates at
  // 4294967295.
  if (auto v = whole_member(print, "mc_remaining_time"))
    r.remaining_sec = *v >= remaining_minutes_limit ? std::numeric_limits<std::uint32_t>::max()
                                                    : static_cast<std::uint32_t>(*v * 60);

  const auto layer_num = whole_member(print, "layer_num");
  const auto total_layer_num = whole_member(print, "total_layer_num");
  // A report with only one of the two members keeps the other from the stored layer, or 0 when
  // none existed; the 32-bit casts keep the low bits, so 4294967301 gives 5.
  if (layer_num || total_layer_num) {
    const JobLayer previous = r.layer.value_or(JobLayer{});
    r.layer = JobLayer{layer_num ? static_cast<std::uint32_t>(*layer_num) : previous.current,
                       total_layer_num ? static_cast<std::uint32_t>(*total_layer_num) : previous.total};
  }

  // A non-array hms leaves the list as it was; an array, even an empty one, replaces it whole.
  if (const json* hms = member(print, "hms"); hms != nullptr && hms->is_array())
    r.errors = parse_hms_list(*hms);
}

}  // namespace

std::string_view debug_text(PrinterConnection connection) {
  switch (connection) {
    case PrinterConnection::Online:
      return "Online";
    case PrinterConnection::Offline:
      return "Offline";
    case PrinterConnection::Unauthorized:
      return "Unauthorized";
    case PrinterConnection::DeveloperModeOff:
      return "DeveloperModeOff";
    case PrinterConnection::HostUnavailable:
      return "HostUnavailable";
  }
  // Reached only for a value outside the listed enumerators.
  return "Offline";
}

ReportState new_report_state(std::string_view serial, std::string_view model_name) {
  ReportState r;
  r.serial = std::string(serial);
  r.model = std::string(model_name_for_code(model_name));
  // The tests show "C12" and "P1S" giving a chamber and "C11" not.
  r.has_chamber = model_reports_chamber_temp(model_name);
  return r;
}

void report_merge(SessionState& state, const json& report, std::uint64_t received_at) {
  // The lock covers the whole fold and the time stamp, so a snapshot sees all of a report or none
  // of it.
  std::lock_guard lock(state.mutex);
  // A report that is not an object, or has no object under print, changes nothing but observed_at.
  if (report.is_object()) {
    if (const json* print = member(report, "print"); print != nullptr && print->is_object()) {
      merge_print_fields(state.report, *print);
      // Set after the merge and never cleared, so a later non-text gcode_state keeps the earlier
      // named activity visible.
      if (text_member(*print, "gcode_state") != nullptr) state.gcode_state_seen = true;
    }
  }
  // observed_at advances for every report, even one with nothing to merge.
  state.observed_at = received_at;
}

PrinterSnapshot snapshot(SessionState& state) {
  std::lock_guard lock(state.mutex);
  return build_snapshot(state.report, state.observed_at, state.gcode_state_seen);
}

PrinterSnapshot build_snapshot(const ReportState& report, std::uint64_t observed_at, bool gcode_state_seen) {
  PrinterSnapshot s;
  s.id = "bambu:" + report.serial;
  s.serial = report.serial;
  s.model = report.model;
  s.vendor = "bambu";
  s.connection = report.connection;
  // Until a text gcode_state arrives, the stored Idle is reported as Unknown.
  s.activity = gcode_state_seen ? report.activity : PrinterActivity::Unknown;
  // A job exists only when some name is set; the job name wins over the file name, and progress,
  // layer and remaining time vanish with the job.
  if (report.job_name || report.file_name)
    s.job = PrinterJob{report.job_name ? *report.job_name : *report.file_name, report.progress, report.layer,
                       report.remaining_sec};
  s.temps = PrinterTemps{report.nozzle, report.bed, report.chamber};
  s.errors = report.errors;
  s.observed_at = observed_at;
  return s;
}

}  // namespace korvane::bambu
