/*
 * Table-driven tests of each validator in validation.h. Cases start from known-valid fixtures; a
 * small `with` helper copies a fixture and applies one change, so each case breaks one rule.
 * outcome turns a Status into "ok" or its message, so a single EXPECT_EQ checks both whether a
 * case passes and which message it gets. Boundaries are probed on both sides, often one ulp apart
 * via std::nextafter.
 */
#include "velquist-labels/validation.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "velquist-labels/labels_test_support.h"

namespace korvane::velquist {
namespace {

// Mapping success to "ok" lets a failing expectation print the actual message instead of a bare
// boolean.
std::string outcome(const base::Status& s) { return s.ok() ? "ok" : s.error(); }

// Exactly 64 valid lower-case hex digits, the length the identity check requires.
const std::string kDigest(64, 'a');

TEST(RecordingIdentity, Rules) {
  using testing::file_source;
  using testing::moonraker_source;
  // The source is taken by value, so the change hits a copy and the fixture itself stays valid for
  // the other cases.
  auto with = [](Source s, const std::function<void(Source&)>& change) {
    change(s);
    return s;
  };
  // Each case carries a label that is streamed on failure, since the table rows are otherwise
  // indistinguishable in the test output.
  struct Case {
    const char* what;
    Source source;
    bool passes;
  } cases[] = {
      {"moonraker", moonraker_source(), true},
      {"orbelund", with(moonraker_source(), [](Source& s) { s.kind = "orbelund"; }), true},
      {"kind case", with(moonraker_source(), [](Source& s) { s.kind = "Moonraker"; }), false},
      {"file, empty printer, digest", file_source(kDigest), true},
      {"file without digest", with(file_source(kDigest), [](Source& s) { s.sha256.reset(); }), false},
      {"moonraker, empty printer", with(moonraker_source(), [](Source& s) { s.printerId.clear(); }), false},
      {"upper-case digest", file_source(std::string(64, 'F')), true},
      {"63 digits", file_source(std::string(63, 'a')), false},
      {"65 digits", file_source(std::string(65, 'a')), false},
      {"a g", file_source(std::string(63, 'a') + "g"), false},
      {"digest on moonraker", with(moonraker_source(), [](Source& s) { s.sha256 = std::string(64, '0'); }), true},
      {"empty recording", with(moonraker_source(), [](Source& s) { s.recordingId.clear(); }), false},
      {"recording 2048", with(moonraker_source(), [](Source& s) { s.recordingId.assign(2048, 'r'); }), true},
      {"recording 2049", with(moonraker_source(), [](Source& s) { s.recordingId.assign(2049, 'r'); }), false},
      {"printer 512", with(moonraker_source(), [](Source& s) { s.printerId.assign(512, 'p'); }), true},
      {"printer 513", with(moonraker_source(), [](Source& s) { s.printerId.assign(513, 'p'); }), false},
      {"title 2049", with(moonraker_source(), [](Source& s) { s.title.assign(2049, 't'); }), false},
      {"version empty", with(moonraker_source(), [](Source& s) { s.version.clear(); }), true},
      {"version 129", with(moonraker_source(), [](Source& s) { s.version.assign(129, 'v'); }), false},
  };
  // Every refusal must carry the one fixed identity message.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_recording_identity(c.source)), c.passes ? "ok" : "Invalid recording identity") << c.what;
}

TEST(ValidateReview, Rules) {
  // The smallest double above 604800, so the week limit is shown to be inclusive to the last
  // representable step.
  const double next_above_week = std::nextafter(604800.0, 1e9);
  // Defaults to the valid defect review, so a case that changes only one field fails on that field
  // alone.
  auto with = [](const std::function<void(Review&)>& change, Review r = testing::defect_review()) {
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    Review review;
    const char* result;
  } cases[] = {
      {"valid", testing::defect_review(), "ok"},
      {"clean, no defects", testing::clean_review(), "ok"},
      {"verdict case", with([](Review& r) { r.verdict = "Defect"; }), "Invalid annotation"},
      {"verdict blank", with([](Review& r) { r.verdict = "clean "; r.defects.clear(); }), "Invalid annotation"},
      {"clean with a defect", with([](Review& r) { r.verdict = "clean"; }), "Invalid annotation"},
      {"defect without one", with([](Review& r) { r.defects.clear(); }), "Invalid annotation"},
      {"201 defects", with([](Review& r) { r.verdict = "exclude"; r.defects.assign(201, r.defects[0]); }),
       "Invalid annotation"},
      {"200 defects", with([](Review& r) { r.defects.assign(200, r.defects[0]); }), "ok"},
      {"duration a week", with([](Review& r) { r.duration = 604800; }), "ok"},
      {"duration above a week", with([&](Review& r) { r.duration = next_above_week; }), "Invalid annotation"},
      {"duration 0", with([](Review& r) { r.duration = 0; r.verdict = "clean"; r.defects.clear(); }),
       "Invalid annotation"},
      {"duration -0", with([](Review& r) { r.duration = -0.0; r.verdict = "clean"; r.defects.clear(); }),
       "Invalid annotation"},
      {"duration NaN", with([](Review& r) { r.duration = std::nan(""); }), "Invalid annotation"},
      {"duration infinite", with([](Review& r) { r.duration = INFINITY; }), "Invalid annotation"},
      {"duration subnormal",
       with([](Review& r) { r.duration = std::numeric_limits<double>::denorm_min(); r.verdict = "uncertain"; r.defects.clear(); }),
       "ok"},
      {"note 8000 bytes", with([](Review& r) {
         // "ж" is two UTF-8 bytes: 4000 copies make exactly the 8000-byte limit.
         r.note.clear();
         for (int i = 0; i < 4000; ++i) r.note += "ж";
       }),
       "ok"},
      {"note 8002 bytes", with([](Review& r) {
         // 4001 copies make 8002 bytes, just over the limit. This shows the limit counts bytes,
         // not characters.
         r.note.clear();
         for (int i = 0; i < 4001; ++i) r.note += "ж";
       }),
       "Invalid annotation"},
      {"printer model 257", with([](Review& r) { r.printerModel.assign(257, 'm'); }), "Invalid annotation"},
      {"material 257", with([](Review& r) { r.material.assign(257, 'm'); }), "Invalid annotation"},
      {"camera 512", with([](Review& r) { r.camera.assign(512, 'c'); }), "ok"},
      {"camera 513", with([](Review& r) { r.camera.assign(513, 'c'); }), "Invalid annotation"},
      {"camera 100,0", with([](Review& r) { r.cameraPosition = CameraPosition{100, 0}; }), "ok"},
      {"camera -0", with([](Review& r) { r.cameraPosition = CameraPosition{-0.0, -0.0}; }), "ok"},
      {"camera 100.0001", with([](Review& r) { r.cameraPosition = CameraPosition{100.0001, 0}; }),
       "Invalid camera position"},
      {"camera negative", with([](Review& r) { r.cameraPosition = CameraPosition{0, -1}; }), "Invalid camera position"},
      {"camera NaN", with([](Review& r) { r.cameraPosition = CameraPosition{std::nan(""), 0}; }),
       "Invalid camera position"},
      {"end at duration + 0.001", with([](Review& r) { r.defects[0].end = r.duration + 0.001; r.defects[0].point.reset(); }),
       "ok"},
      {"end beyond duration + 0.001",
       with([](Review& r) { r.defects[0].end = std::nextafter(r.duration + 0.001, 1e9); r.defects[0].point.reset(); }),
       "Invalid defect interval"},
      {"start equals end", with([](Review& r) { r.defects[0].start = r.defects[0].end; }), "Invalid defect interval"},
      {"start -0", with([](Review& r) { r.defects[0].start = -0.0; r.defects[0].point.reset(); }), "ok"},
      {"start negative", with([](Review& r) { r.defects[0].start = -0.5; }), "Invalid defect interval"},
      {"start NaN", with([](Review& r) { r.defects[0].start = std::nan(""); }), "Invalid defect interval"},
      {"kind unknown", with([](Review& r) { r.defects[0].kind = "warping"; }), "Invalid defect interval"},
      {"kind under_extrusion", with([](Review& r) { r.defects[0].kind = "under_extrusion"; }), "ok"},
      {"point at start - 0.001", with([](Review& r) { r.defects[0].point->time = r.defects[0].start + (-0.001); }), "ok"},
      {"point at end + 0.001", with([](Review& r) { r.defects[0].point->time = r.defects[0].end + 0.001; }), "ok"},
      {"point before start - 0.001",
       with([](Review& r) { r.defects[0].point->time = std::nextafter(r.defects[0].start + (-0.001), -1e9); }),
       "Invalid defect point"},
      {"point x 1.0", with([](Review& r) { r.defects[0].point->x = 1.0; }), "ok"},
      {"point x 1.0000001", with([](Review& r) { r.defects[0].point->x = 1.0000001; }), "Invalid defect point"},
      {"point y NaN", with([](Review& r) { r.defects[0].point->y = std::nan(""); }), "Invalid defect point"},
      // The first failing rule decides: a bad camera position is reported before a bad defect.
      {"camera before defects",
       with([](Review& r) { r.cameraPosition = CameraPosition{101, 0}; r.defects[0].kind = "x"; }),
       "Invalid camera position"},
  };
  // The table ends with a case where two rules fail, checking that the camera position is reported
  // first.
  for (const Case& c : cases) EXPECT_EQ(outcome(validate_review(c.review)), c.result) << c.what;
}

TEST(ValidatePrinterProfile, Rules) {
  // A default profile has empty strings and no camera position, and passes.
  PrinterProfile p;
  EXPECT_EQ(outcome(validate_printer_profile(p)), "ok");
  p.printerModel.assign(257, 'm');
  EXPECT_EQ(outcome(validate_printer_profile(p)), "Invalid printer profile");
  // Model back at the 256 limit, so the next failure can only come from the 513-byte camera.
  p.printerModel.assign(256, 'm');
  p.camera.assign(513, 'c');
  EXPECT_EQ(outcome(validate_printer_profile(p)), "Invalid printer profile");
  p.camera.clear();
  // 100.5 is above the 0–100 range; the camera position's own message passes through.
  p.cameraPosition = CameraPosition{100.5, 0};
  EXPECT_EQ(outcome(validate_printer_profile(p)), "Invalid camera position");
  p.cameraPosition = CameraPosition{100, 0};
  EXPECT_EQ(outcome(validate_printer_profile(p)), "ok");
}

// An id passes if it fits in 512 bytes and holds at least one code point that is not white space.
// Surrounding spaces are allowed. The case made only of tab, newline, U+00A0, U+3000 and U+2028 is
// expected to count as all white space.
TEST(PrinterIdentity, Rules) {
  struct Case {
    std::string id;
    bool passes;
  } cases[] = {
      {"p1", true},
      {" p1 ", true},
      {"   ", false},
      {"", false},
      {"\t\n\u00a0\u3000\u2028", false},
      {"\u00a0x\u00a0", true},
      {std::string(512, 'p'), true},
      {std::string(513, 'p'), false},
      {std::string(510, ' ') + "p", true},
  };
  // The id itself is streamed as the failure label.
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_printer_identity(c.id)), c.passes ? "ok" : "Invalid printer identity") << c.id;
}

}  // namespace
}  // namespace korvane::velquist
