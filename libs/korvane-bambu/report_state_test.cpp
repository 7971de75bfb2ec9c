/*
 * Tests new_report_state, report_merge, snapshot and debug_text. Most cases go through run: each
 * names a model and a list of reports, merged folds them into a fresh SessionState at receive
 * times 1, 2, 3 and so on, and the result must equal the fresh state's snapshot after the case's
 * own edits, with observed_at set to the report count. Other tests drive the state and its mutex
 * directly, including a writer thread racing snapshot calls. PrintTo makes failed whole-snapshot
 * comparisons readable.
 */
#include "korvane-bambu/report_state.h"

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvane::bambu {

// Readable failures for whole-snapshot comparisons.
void PrintTo(const PrinterSnapshot& s, std::ostream* os) {
  // Prints a temperature pair as "(current, target)".
  auto pair = [](const TempPair& t) { return fmt::format("({}, {})", t.current, t.target); };
  *os << fmt::format("{{id={} serial={} model={} vendor={} connection={} activity={} ", s.id, s.serial,
                     s.model, s.vendor, debug_text(s.connection), static_cast<int>(s.activity));
  // Optional parts print only when present, so an absent job and a job without a layer read
  // differently.
  if (s.job) {
    *os << fmt::format("job={{name={} progress={} ", s.job->name, s.job->progress);
    if (s.job->layer) *os << fmt::format("layer=({}, {}) ", s.job->layer->current, s.job->layer->total);
    if (s.job->remaining_sec) *os << fmt::format("remaining={} ", *s.job->remaining_sec);
    *os << "} ";
  }
  *os << fmt::format("nozzle={} bed={} ", pair(s.temps.nozzle), pair(s.temps.bed));
  if (s.temps.chamber) *os << fmt::format("chamber={} ", pair(*s.temps.chamber));
  *os << "errors=[";
  for (const auto& e : s.errors)
    *os << fmt::format("{}/{}/{} ", e.code, static_cast<int>(e.severity), e.text);
  *os << fmt::format("] observed_at={}}}", s.observed_at);
}

namespace {

using nlohmann::json;

// Shared by every state built here; each snapshot id is "bambu:" followed by it.
constexpr std::string_view serial = "01P00A123456789";

PrinterSnapshot fresh_snapshot(std::string_view model) {
  // With observed_at 0 and no gcode_state seen, the activity is Unknown and there is no job.
  return build_snapshot(new_report_state(serial, model), 0, false);
}

// Merges each report at receive times 1, 2, 3, ...
PrinterSnapshot merged(std::string_view model, const std::vector<std::string_view>& reports) {
  // Each call starts from a new state, so cases never see one another's reports.
  SessionState state(new_report_state(serial, model));
  std::uint64_t now = 0;
  // json::parse throws on bad text, so every case's reports must be valid JSON; ++now gives the
  // first report time 1.
  for (auto text : reports) report_merge(state, json::parse(text), ++now);
  // The snapshot is taken under the lock like any other caller's.
  return snapshot(state);
}

// The defaults describe a job with only a name: progress 0, no layer and no remaining time.
PrinterJob job(std::string name, std::uint8_t progress = 0, std::optional<JobLayer> layer = std::nullopt,
               std::optional<std::uint32_t> remaining = std::nullopt) {
  return PrinterJob{std::move(name), progress, layer, remaining};
}

// merge_print_fields gives every hms entry Warning and empty text, so only the code varies.
PrinterError hms(std::string code) { return PrinterError{std::move(code), ErrorSeverity::Warning, ""}; }

struct MergeCase {
  const char* name;
  std::string_view model;
  // Reports merge in this order, so later ones overwrite or keep earlier fields.
  std::vector<std::string_view> reports;
  // Edits from the snapshot of a fresh state; observed_at is then the last receive time.
  std::function<void(PrinterSnapshot&)> expect;
};

void run(const std::vector<MergeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the same model's fresh snapshot means serial, model and the Unknown activity
    // need not be repeated in each case.
    PrinterSnapshot expected = fresh_snapshot(c.model);
    c.expect(expected);
    // merged stamps reports 1 to n, so the last stamp equals the report count.
    expected.observed_at = c.reports.size();
    EXPECT_EQ(merged(c.model, c.reports), expected);
  }
}

TEST(NewReportState, StartValuesAndModelFromNameOrCode) {
  struct Case {
    std::string_view model_name;
    std::string_view model;
    // Whether a chamber is read depends only on the model, given as code or as name.
    bool has_chamber;
  } cases[] = {
      {"C12", "P1S", true},     {"P1S", "P1S", true},          {"C11", "P1P", false},
      {"N1", "A1 mini", false}, {"BL-P003", "BL-P003", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_name);
    // An unknown code such as "BL-P003" stays as given, and an empty name gives an empty model
    // without a chamber.
    const ReportState r = new_report_state(serial, c.model_name);
    EXPECT_EQ(r.serial, serial);
    EXPECT_EQ(r.model, c.model);
    EXPECT_EQ(r.has_chamber, c.has_chamber);
    EXPECT_EQ(r.connection, PrinterConnection::Online);
    EXPECT_EQ(r.activity, PrinterActivity::Idle);
  }

  // A fresh C12 state: no job, no chamber until a report gives one, zero temperatures and no
  // errors.
  PrinterSnapshot expected;
  expected.id = "bambu:01P00A123456789";
  expected.serial = "01P00A123456789";
  expected.model = "P1S";
  expected.vendor = "bambu";
  expected.connection = PrinterConnection::Online;
  expected.activity = PrinterActivity::Unknown;
  SessionState state(new_report_state(serial, "C12"));
  // The activity is Unknown although the stored one is Idle, because no gcode_state has been seen.
  EXPECT_EQ(snapshot(state), expected);
  // connected starts false even though the report's connection reads Online.
  EXPECT_FALSE(state.connected);
  EXPECT_FALSE(state.gcode_state_seen);
}

TEST(ReportMerge, Temperatures) {
  run({
      {"nozzle only changes nozzle current",
       "C12",
       {R"({"print":{"nozzle_temper":220.5}})"},
       [](auto& s) { s.temps.nozzle.current = 220.5f; }},
      {"every temperature member, integers, negatives and fractions",
       "C12",
       {R"({"print":{"nozzle_temper":24.7,"nozzle_target_temper":250,"bed_temper":-5,"bed_target_temper":60.25}})"},
       [](auto& s) {
         // The integer 250 and the fraction 24.7 both become floats; 24.7f is what narrowing 24.7
         // gives.
         s.temps.nozzle = {24.7f, 250};
         s.temps.bed = {-5, 60.25f};
       }},
      {"members of other types are ignored",
       "C12",
       {R"({"print":{"nozzle_temper":"220","nozzle_target_temper":null,"bed_temper":true,"bed_target_temper":[60]}})"},
       [](auto&) {}},
      {"beyond the 32-bit range becomes infinity",
       "C12",
       {R"({"print":{"nozzle_temper":1e300,"bed_temper":-1e300}})"},
       [](auto& s) {
         // 1e300 lies beyond float's range and narrows to infinity, and -1e300 to minus infinity.
         s.temps.nozzle.current = std::numeric_limits<float>::infinity();
         s.temps.bed.current = -std::numeric_limits<float>::infinity();
       }},
      {"later partial reports keep earlier values",
       "C12",
       {R"({"print":{"nozzle_temper":200,"bed_temper":60}})", R"({"print":{"bed_temper":61}})"},
       [](auto& s) {
         // The second report names only bed_temper, so the nozzle keeps 200.
         s.temps.nozzle.current = 200;
         s.temps.bed.current = 61;
       }},
  });
}

TEST(ReportMerge, ChamberOnlyForModelsWithTheSensor) {
  // One report shared by every case; only the model decides whether it lands.
  const std::string_view chamber_35 = R"({"print":{"chamber_temper":35}})";
  run({
      {"C11 (P1P) ignores it", "C11", {chamber_35}, [](auto&) {}},
      {"the name P1P ignores it", "P1P", {chamber_35}, [](auto&) {}},
      {"C12 (P1S) takes it with target 0",
       "C12",
       {chamber_35},
       [](auto& s) {
         // The chamber target is always 0, since no report member carries one.
         s.temps.chamber = TempPair{35, 0};
       }},
      {"an unlisted code reading X1C takes it",
       "X1C",
       {chamber_35},
       [](auto& s) {
         // An unlisted code that reads as X1C still gets a chamber.
         s.temps.chamber = TempPair{35, 0};
       }},
      {"a text value is ignored", "C12", {R"({"print":{"chamber_temper":"35"}})"}, [](auto&) {}},
      {"once present it stays",
       "C12",
       {chamber_35, R"({"print":{"nozzle_temper":20}})", R"({"print":{"chamber_temper":null}})"},
       [](auto& s) {
         // The later null is not a number and is ignored, so the earlier reading stays.
         s.temps.chamber = TempPair{35, 0};
         s.temps.nozzle.current = 20;
       }},
  });
}

TEST(ReportMerge, GcodeStateToActivity) {
  struct Case {
    // Spliced raw into the report text, so each value is JSON, quotes included.
    const char* value;  // JSON
    PrinterActivity activity;
  } cases[] = {
      {R"("RUNNING")", PrinterActivity::Printing},
      {R"("PREPARE")", PrinterActivity::Printing},
      {R"("SLICING")", PrinterActivity::Printing},
      {R"("PAUSE")", PrinterActivity::Paused},
      {R"("FINISH")", PrinterActivity::Finished},
      {R"("FAILED")", PrinterActivity::Error},
      {R"("IDLE")", PrinterActivity::Idle},
      {R"("running")", PrinterActivity::Idle},
      {R"(" RUNNING")", PrinterActivity::Idle},
      {R"("")", PrinterActivity::Idle},
      {R"("OFFLINE")", PrinterActivity::Idle},
      // Not a text: the state has still not been named.
      {"1", PrinterActivity::Unknown},
      {"null", PrinterActivity::Unknown},
      {R"(["RUNNING"])", PrinterActivity::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SessionState state(new_report_state(serial, "C12"));
    // Doubled braces are literal braces in fmt, so the report is {"print":{"gcode_state":VALUE}}.
    report_merge(state, json::parse(fmt::format(R"({{"print":{{"gcode_state":{}}}}})", c.value)), 7);
    EXPECT_EQ(snapshot(state).activity, c.activity);
    // gcode_state_seen is set exactly when the value is text, whatever the text says.
    EXPECT_EQ(state.gcode_state_seen, c.activity != PrinterActivity::Unknown);
  }
}

TEST(ReportMerge, ActivityPersists) {
  run({
      {"unknown before any gcode_state",
       "C12",
       {R"({"print":{"nozzle_temper":30}})"},
       [](auto& s) { s.temps.nozzle.current = 30; }},
      {"idle, then a report without gcode_state keeps idle",
       "C12",
       {R"({"print":{"gcode_state":"IDLE"}})", R"({"print":{"nozzle_temper":30}})"},
       [](auto& s) {
         // IDLE is text, so the activity is named and stays Idle while later reports lack
         // gcode_state.
         s.activity = PrinterActivity::Idle;
         s.temps.nozzle.current = 30;
       }},
      {"a later non-text gcode_state keeps printing",
       "C12",
       {R"({"print":{"gcode_state":"RUNNING"}})", R"({"print":{"gcode_state":5}})"},
       [](auto& s) { s.activity = PrinterActivity::Printing; }},
      {"gcode_state outside print does not count", "C12", {R"({"gcode_state":"RUNNING"})"}, [](auto&) {}},
  });
}

TEST(ReportMerge, ProgressAndRemainingTime) {
  // Each case sets gcode_file so that a job exists to carry progress and remaining time.
  run({
      {"mc_percent above 100 gives 100",
       "C12",
       {R"({"print":{"gcode_file":"a.gcode","mc_percent":150}})"},
       [](auto& s) { s.job = job("a.gcode", 100); }},
      {"mc_percent at the top of 64 bits still gives 100",
       "C12",
       {R"({"print":{"gcode_file":"a.gcode","mc_percent":18446744073709551615}})"},
       [](auto& s) { s.job = job("a.gcode", 100); }},
      {"negative, fractional and text mc_percent are ignored",
       "C12",
       {R"({"print":{"gcode_file":"a.gcode","mc_percent":10}})", R"({"print":{"mc_percent":-1}})",
        R"({"print":{"mc_percent":42.5}})", R"({"print":{"mc_percent":"42"}})",
        R"({"print":{"mc_percent":4e1}})"},
       [](auto& s) { s.job = job("a.gcode", 10); }},
      {"mc_remaining_time in minutes",
       "C12",
       {R"({"print":{"gcode_file":"a.gcode","mc_remaining_time":90}})"},
       [](auto& s) { s.job = job("a.gcode", 0, std::nullopt, 5400); }},
      {"the last minute count that fits",
       "C12",
       {R"({"print":{"gcode_file":"a.gcode","mc_remaining_time":71582788}})"},
       [](auto& s) { s.job = job("a.gcode", 0, std::nullopt, 4294967280u); }},
      {"from 71582789 minutes the seconds saturate",
       "C12",
       {R"({"print":{"gcode_file":"a.gcode","mc_remaining_time":71582789}})"},
       [](auto& s) { s.job = job("a.gcode", 0, std::nullopt, 4294967295u); }},
      {"a huge minute count saturates too",
       "C12",
       {R"({"print":{"gcode_file":"a.gcode","mc_remaining_time":18446744073709551615}})"},
       [](auto& s) { s.job = job("a.gcode", 0, std::nullopt, 4294967295u); }},
      {"zero is a value; negative and fractional are ignored",
       "C12",
       {R"({"print":{"gcode_file":"a.gcode","mc_remaining_time":0}})",
        R"({"print":{"mc_remaining_time":-5}})", R"({"print":{"mc_remaining_time":1.5}})"},
       [](auto& s) { s.job = job("a.gcode", 0, std::nullopt, 0); }},
  });
}

TEST(ReportMerge, Layers) {
  // Merged first so a job exists; without any name the snapshot would drop the layer.
  const std::string_view file = R"({"print":{"gcode_file":"a.gcode"}})";
  run({
      {"layer_num alone gives total 0",
       "C12",
       {file, R"({"print":{"layer_num":12}})"},
       [](auto& s) {
         // layer_num alone makes a layer whose total falls back to 0.
         s.job = job("a.gcode", 0, JobLayer{12, 0});
       }},
      {"then total_layer_num alone keeps the current",
       "C12",
       {file, R"({"print":{"layer_num":12}})", R"({"print":{"total_layer_num":250}})"},
       [](auto& s) {
         // The earlier current 12 is kept when only the total arrives.
         s.job = job("a.gcode", 0, JobLayer{12, 250});
       }},
      {"total_layer_num alone gives current 0",
       "C12",
       {file, R"({"print":{"total_layer_num":250}})"},
       [](auto& s) {
         s.job = job("a.gcode", 0, JobLayer{0, 250});
       }},
      {"both, then a new current",
       "C12",
       {file, R"({"print":{"layer_num":3,"total_layer_num":100}})", R"({"print":{"layer_num":4}})"},
       [](auto& s) {
         s.job = job("a.gcode", 0, JobLayer{4, 100});
       }},
      {"the lowest 32 bits are kept",
       "C12",
       {file, R"({"print":{"layer_num":4294967301,"total_layer_num":4294967296}})"},
       [](auto& s) {
         // 4294967301 is 2^32 + 5 and 4294967296 is 2^32, so the low 32 bits give 5 and 0.
         s.job = job("a.gcode", 0, JobLayer{5, 0});
       }},
      {"negative, fractional and text values leave layer absent",
       "C12",
       {file, R"({"print":{"layer_num":-1}})", R"({"print":{"layer_num":1.0}})",
        R"({"print":{"total_layer_num":"250"}})"},
       [](auto& s) { s.job = job("a.gcode"); }},
      {"an ignored member does not move the other",
       "C12",
       {file, R"({"print":{"layer_num":7,"total_layer_num":90}})",
        R"({"print":{"layer_num":-1,"total_layer_num":91}})"},
       [](auto& s) {
         // layer_num -1 is not a whole number, so current stays 7 while the total moves to 91.
         s.job = job("a.gcode", 0, JobLayer{7, 91});
       }},
  });
}

TEST(ReportMerge, JobNames) {
  run({
      {"subtask_name is trimmed",
       "C12",
       {R"({"print":{"subtask_name":"  Benchy  "}})"},
       [](auto& s) { s.job = job("Benchy"); }},
      {"Unicode white space is trimmed as well",
       "C12",
       {R"({"print":{"subtask_name":"\u3000\u00a0Benchy v2\t\u2009\n"}})"},
       [](auto& s) { s.job = job("Benchy v2"); }},
      {"the job name wins over the file name",
       "C12",
       {R"({"print":{"subtask_name":"Benchy","gcode_file":"/sdcard/benchy.gcode"}})"},
       [](auto& s) { s.job = job("Benchy"); }},
      {"three blanks clear the job name; the file name shows",
       "C12",
       {R"({"print":{"subtask_name":"Benchy","gcode_file":"/sdcard/benchy.gcode"}})",
        R"({"print":{"subtask_name":"   "}})"},
       [](auto& s) { s.job = job("/sdcard/benchy.gcode"); }},
      {"with neither name there is no job, whatever progress says",
       "C12",
       {R"({"print":{"subtask_name":"Benchy","mc_percent":50,"layer_num":3,"mc_remaining_time":10}})",
        R"({"print":{"subtask_name":"   "}})"},
       [](auto&) {}},
      {"an empty gcode_file clears the file name",
       "C12",
       {R"({"print":{"gcode_file":"a.gcode"}})", R"({"print":{"gcode_file":""}})"},
       [](auto&) {}},
      {"a name of another type is ignored",
       "C12",
       {R"({"print":{"subtask_name":"Benchy"}})", R"({"print":{"subtask_name":5,"gcode_file":null}})"},
       [](auto& s) { s.job = job("Benchy"); }},
  });
}

TEST(ReportMerge, HmsErrors) {
  // attr 50331904 is 0x03000100 and code 65543 is 0x00010007, which gives 0300_0100_0001_0007.
  const std::string_view one = R"({"print":{"hms":[{"attr":50331904,"code":65543}]}})";
  run({
      {"one entry", "C12", {one}, [](auto& s) { s.errors = {hms("0300_0100_0001_0007")}; }},
      {"an empty array empties the list", "C12", {one, R"({"print":{"hms":[]}})"}, [](auto&) {}},
      {"hms of another type leaves the list",
       "C12",
       {one, R"({"print":{"hms":{"attr":1,"code":2}}})"},
       [](auto& s) { s.errors = {hms("0300_0100_0001_0007")}; }},
      {"a new array replaces the list",
       "C12",
       {one, R"({"print":{"hms":[{"attr":1,"code":2}]}})"},
       [](auto& s) { s.errors = {hms("0000_0001_0000_0002")}; }},
      {"unusable elements are skipped, the rest keep their order",
       "C12",
       {R"({"print":{"hms":[
           {"attr":1,"code":"65543"},
           {"attr":-1,"code":1},
           {"attr":1.5,"code":1},
           {"attr":1},
           {"code":1},
           [1,2],
           "0300_0100_0001_0007",
           {"attr":3203334144,"code":131074,"action":0,"timestamp":1700000000},
           {"attr":0,"code":0},
           {"attr":18446744073709551615,"code":4294967296}
         ]}})"},
       [](auto& s) {
         // Only the last three elements have whole attr and code: 3203334144 is 0xBEEF0000 and
         // 131074 is 0x00020002, extra members are ignored, and the last keeps the low 32 bits of
         // each.
         s.errors = {hms("BEEF_0000_0002_0002"), hms("0000_0000_0000_0000"), hms("FFFF_FFFF_0000_0000")};
       }},
  });
}

TEST(ReportMerge, ReportsWithoutAPrintObjectOnlyAdvanceObservedAt) {
  // Gives the state values that a stray report could disturb: a temperature, a named activity and
  // a job.
  const std::string_view seeded =
      R"({"print":{"nozzle_temper":200,"gcode_state":"RUNNING","subtask_name":"Benchy"}})";
  // Arrays, top-level members, a non-object print, scalars and an empty object; none has an object
  // under print.
  for (std::string_view other :
       {R"([{"print":{"nozzle_temper":1}}])", R"({"nozzle_temper":1})", R"({"print":"x"})",
        R"({"print":null})", R"({"print":[{"nozzle_temper":1}]})", "5", R"("print")", "null", R"({})"}) {
    SCOPED_TRACE(other);
    SessionState state(new_report_state(serial, "C12"));
    report_merge(state, json::parse(seeded), 10);
    // Taken before the second merge, so only observed_at may differ afterwards.
    PrinterSnapshot expected = snapshot(state);
    report_merge(state, json::parse(other), 11);
    expected.observed_at = 11;
    EXPECT_EQ(snapshot(state), expected);
  }
  // Even a first report without print leaves the activity unknown.
  SessionState state(new_report_state(serial, "C12"));
  // An empty array is valid JSON but not an object.
  report_merge(state, json::array(), 42);
  EXPECT_EQ(state.observed_at, 42u);
  EXPECT_FALSE(state.gcode_state_seen);
}

TEST(ReportMerge, BuiltValuesCountLikeParsedOnes) {
  // Values built in code are signed integers where parsed ones are unsigned.
  SessionState state(new_report_state(serial, "C12"));
  // json{...} with 42 builds a signed integer, so this goes through whole_number's signed branch;
  // -3 is refused.
  report_merge(state,
               json{{"print",
                     {{"gcode_file", "a.gcode"},
                      {"mc_percent", 42},
                      {"layer_num", -3},
                      {"total_layer_num", 9},
                      {"hms", json::array({json{{"attr", 50331904}, {"code", 65543}}})}}}},
               1);
  const PrinterSnapshot s = snapshot(state);
  ASSERT_TRUE(s.job.has_value());
  // layer_num -3 was ignored, so the current layer stays 0 beside the total 9.
  EXPECT_EQ(*s.job, job("a.gcode", 42, JobLayer{0, 9}));
  EXPECT_EQ(s.errors, std::vector<PrinterError>{hms("0300_0100_0001_0007")});
}

// A full report as an X1C sends it after the full-report request, trimmed of members not read.
constexpr std::string_view pushall = R"({"print":{
  "ams":{"ams":[{"humidity":"4","id":"0","temp":"25.9","tray":[{"id":"0","tray_type":"PLA"}]}],"ams_exist_bits":"1"},
  "bed_target_temper":55.0,"bed_temper":54.96875,"big_fan1_speed":"0","chamber_temper":31.0,
  "command":"push_status","fan_gear":0,"gcode_file":"/data/Metadata/plate_1.gcode","gcode_state":"RUNNING",
  "hms":[{"attr":50331904,"code":65543}],"layer_num":37,"lights_report":[{"mode":"on","node":"chamber_light"}],
  "mc_percent":24,"mc_print_stage":"2","mc_remaining_time":83,"msg":0,"nozzle_diameter":"0.4",
  "nozzle_target_temper":220.0,"nozzle_temper":219.8125,"print_error":0,"print_type":"local",
  "sequence_id":"0","spd_lvl":2,"subtask_name":"Calibration cube ","total_layer_num":160,
  "upgrade_state":{"sequence_id":0},"wifi_signal":"-52dBm"}})";

TEST(ReportMerge, FullReport) {
  // The code BL-P001 is expected to read as model X1C, with a chamber.
  SessionState state(new_report_state("00M09A350100123", "BL-P001"));
  report_merge(state, json::parse(pushall), 1'700'000'123);

  PrinterSnapshot expected;
  expected.id = "bambu:00M09A350100123";
  expected.serial = "00M09A350100123";
  expected.model = "X1C";
  expected.vendor = "bambu";
  expected.connection = PrinterConnection::Online;
  expected.activity = PrinterActivity::Printing;
  // "Calibration cube " loses its trailing blank and wins over gcode_file; 83 minutes is 4980
  // seconds.
  expected.job = job("Calibration cube", 24, JobLayer{37, 160}, 83 * 60);
  // 219.8125 and 54.96875 are exact in float, so the comparison is exact too.
  expected.temps = PrinterTemps{{219.8125f, 220}, {54.96875f, 55}, TempPair{31, 0}};
  expected.errors = {hms("0300_0100_0001_0007")};
  expected.observed_at = 1'700'000'123;
  EXPECT_EQ(snapshot(state), expected);
}

TEST(Snapshot, KeepsReportValuesWhenTheLinkBreaks) {
  SessionState state(new_report_state("00M09A350100123", "BL-P001"));
  report_merge(state, json::parse(pushall), 100);
  {
    // Session fields are written under the mutex, as every write must be.
    std::lock_guard lock(state.mutex);
    state.connected = true;
    state.observed_at = 105;
  }
  const PrinterSnapshot before = snapshot(state);
  {
    std::lock_guard lock(state.mutex);
    state.connected = false;
    // Only the connection changes; the report values stay, so the job still shows.
    state.report.connection = PrinterConnection::Offline;
  }
  PrinterSnapshot expected = before;
  expected.connection = PrinterConnection::Offline;
  EXPECT_EQ(snapshot(state), expected);
  EXPECT_TRUE(expected.job.has_value());
}

TEST(Snapshot, EachCopyBelongsToOneMoment) {
  // Every report sets the temperatures and the receive time to one number, so a mixed
  // snapshot would show two different numbers.
  SessionState state(new_report_state(serial, "C12"));
  // Each report carries i as every temperature, as the layer and as the receive time.
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i)
      report_merge(
          state,
          json{{"print", {{"nozzle_temper", i}, {"bed_temper", i}, {"chamber_temper", i}, {"layer_num", i}}}},
          static_cast<std::uint64_t>(i));
  });
  int mixed = 0;
  for (int i = 0; i < 2000; ++i) {
    const PrinterSnapshot s = snapshot(state);
    // Every value up to 2000 is exact in float, so comparing readings with the time as float is
    // exact.
    const auto at = static_cast<float>(s.observed_at);
    const bool chamber_ok =
        s.observed_at == 0 ? !s.temps.chamber : s.temps.chamber && s.temps.chamber->current == at;
    if (s.temps.nozzle.current != at || s.temps.bed.current != at || !chamber_ok) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
  // After the writer joins, its last receive time, 2000, is the one kept.
  EXPECT_EQ(snapshot(state).observed_at, 2000u);
}

TEST(Snapshot, EqualityIsMemberwiseWithIeeeTemperatures) {
  // The publisher compares consecutive snapshots: NaN never equals itself, -0 equals 0.
  PrinterSnapshot a = fresh_snapshot("C12");
  PrinterSnapshot b = a;
  // -0.0f equals 0.0f under IEEE ==, so the defaulted equality still holds.
  b.temps.bed.target = -0.0f;
  EXPECT_EQ(a, b);
  b.observed_at = 1;
  EXPECT_NE(a, b);
  // A NaN reading makes a snapshot unequal to itself.
  a.temps.chamber = TempPair{std::nanf(""), 0};
  EXPECT_NE(a, a);
}

TEST(PrinterConnection, DebugTextsAreTheNames) {
  const std::pair<PrinterConnection, std::string_view> cases[] = {
      {PrinterConnection::Online, "Online"},
      {PrinterConnection::Offline, "Offline"},
      {PrinterConnection::Unauthorized, "Unauthorized"},
      {PrinterConnection::DeveloperModeOff, "DeveloperModeOff"},
      {PrinterConnection::HostUnavailable, "HostUnavailable"},
  };
  // Each enumerator's text is its own name.
  for (const auto& [connection, text] : cases) EXPECT_EQ(debug_text(connection), text);
}

}  // namespace
}  // namespace korvane::bambu
