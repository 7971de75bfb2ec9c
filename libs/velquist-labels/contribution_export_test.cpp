/*
 * Tests the export through a store rooted in a temporary tree: the exact golden text of a
 * Moonraker recording, the fields of a file recording, the order in which failures win, and the
 * checks labels_export makes on a record given directly.
 */
#include "velquist-labels/contribution_export.h"

#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "base/test_support.h"
#include "velquist-labels/labels_test_support.h"

namespace korvane::velquist {
namespace {

using testing::clean_review;
using testing::defect_review;
using testing::file_source;
using testing::moonraker_source;

// The account key is itself JSON text, an array of two strings, passed through as is.
const std::string kAccount = R"(["issuer-a","42"])";

class ExportTest : public ::testing::Test {
 protected:
  base::testing::TempTree tree_;
  VelquistStore store_{tree_.root()};
};

TEST_F(ExportTest, TheGoldenDocumentOfAMoonrakerRecording) {
  Review r = defect_review();
  // With the camera position removed, the golden text has no such key, only the camera value.
  r.cameraPosition.reset();
  // Saving with expected revision 0 creates revision 1, the revision every export below expects.
  ASSERT_TRUE(store_.labels_save(kAccount, moonraker_source(), r, 0).ok());
  auto doc = export_saved_annotation(store_, kAccount, moonraker_source(), 1, true);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(*doc,
            R"({"annotation":{"camera":"top","defects":[{"end":30.0,"kind":"stringing","point":{"time":20.5,"x":0.5,)"
            R"("y":0.25},"start":12.25}],"duration":600.0,"material":"PLA","note":"слой / сдвиг","printerModel":"P1S",)"
            R"("verdict":"defect"},"consent":{"affirmed":true,"scope":"selected recording and annotation for Velquist )"
            R"(model training","version":"1"},"instructions":"Attach the matching video. Verify its hash and time )"
            R"(mapping before dataset admission. Split train/eval by recording and printer, not neighboring frames.",)"
            R"("mediaSha256":null,"pointBasis":"video_frame_fraction_top_left","recordingKey":)"
            R"("84e307262f5c0f8ce68b523d528ce4333e1337c3fac584758ce2a1fac68f46f8","requiresMediaVerification":true,)"
            R"("revision":1,"schema":"velquist.contribution.v1","sourceKind":"moonraker","status":"pending_review",)"
            R"("timebase":"video_seconds"})");
  // A second export of the same stored record gives the same text byte for byte.
  EXPECT_EQ(*export_saved_annotation(store_, kAccount, moonraker_source(), 1, true), *doc);

  // Keys are sorted at every level.
  const auto parsed = nlohmann::ordered_json::parse(*doc);
  // The empty string sorts before any key, so the first comparison always holds.
  std::string previous;
  for (const auto& [key, value] : parsed.items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
}

// The recording key of a file source is the SHA-256 of the JSON array of "file" and the digest
// alone; the printer id set below does not enter it.
TEST_F(ExportTest, AFileRecordingCarriesItsDigestAndAKeyOfTheDigestAlone) {
  const std::string digest(64, 'd');
  Source a = file_source(digest);
  a.printerId = "p1";
  ASSERT_TRUE(store_.labels_save(kAccount, a, clean_review(), 0).ok());
  auto doc = export_saved_annotation(store_, kAccount, a, 1, true);
  ASSERT_TRUE(doc.ok()) << doc.error();
  const auto j = base::json::Json::parse(*doc);
  EXPECT_EQ(j["mediaSha256"], digest);
  EXPECT_EQ(j["sourceKind"], "file");
  EXPECT_EQ(j["recordingKey"], sha256_hex(R"(["file","dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"])"));
  // The clean review has no defects, so defects is an empty array and not missing.
  EXPECT_EQ(j["annotation"]["defects"], base::json::Json::array());
  EXPECT_FALSE(j["annotation"].contains("cameraPosition"));
}

// Before any save, a missing record wins over both a wrong revision and missing consent; after a
// save, a stale revision wins over missing consent, and consent is checked before nothing else
// fails.
TEST_F(ExportTest, ChecksComeInTheirOrder) {
  EXPECT_EQ(export_saved_annotation(store_, kAccount, moonraker_source(), 0, false).error(), "Save annotation first");
  EXPECT_EQ(export_saved_annotation(store_, kAccount, moonraker_source(), 1, true).error(), "Save annotation first");
  ASSERT_TRUE(store_.labels_save(kAccount, moonraker_source(), clean_review(), 0).ok());
  EXPECT_EQ(export_saved_annotation(store_, kAccount, moonraker_source(), 0, false).error(),
            "CONFLICT: annotation changed; reopen before exporting");
  EXPECT_EQ(export_saved_annotation(store_, kAccount, moonraker_source(), 1, false).error(),
            "Explicit permission to share this recording is required");
  // An empty account fails in the store's load, with its own message, even with consent given.
  EXPECT_EQ(export_saved_annotation(store_, "", moonraker_source(), 1, true).error(),
            "Sign in to save annotations");
}

// labels_export is called without a store, so these checks hold for whatever record reaches it.
TEST(LabelsExport, ChecksTheStoredRecordAgain) {
  Annotation a;
  a.source = moonraker_source();
  a.review = clean_review();
  a.revision = 3;
  EXPECT_TRUE(labels_export(a, true).ok());
  EXPECT_EQ(labels_export(a, false).error(), "Explicit permission to share this recording is required");
  a.review.duration = -1;
  EXPECT_EQ(labels_export(a, true).error(), "Invalid annotation");
  a.review = clean_review();
  // An unknown source kind leaves the review valid but the recording key underivable.
  a.source.kind = "usb";
  EXPECT_EQ(labels_export(a, true).error(), "Invalid recording identity");
}

}  // namespace
}  // namespace korvane::velquist
