/*
 * Builds the contribution document for one annotation and gates it on consent, a valid review and
 * a derivable recording key, checked in that order. export_saved_annotation first loads the newest
 * saved record from the store, rejects a missing one and one whose revision differs from what the
 * caller has open, and only then hands it to labels_export. Keys are written by hand in ascending
 * byte order, so a new field must be placed at its sorted position.
 */
#include "velquist-labels/contribution_export.h"

#include "velquist-labels/json_text.h"
#include "velquist-labels/validation.h"

namespace korvane::velquist {

base::Result<std::string> labels_export(const Annotation& record, bool consent) {
  // Consent is checked before anything about the record itself.
  if (!consent) return base::err("Explicit permission to share this recording is required");
  // The stored review is validated again here, so a record given directly is checked too; a
  // negative duration fails as "Invalid annotation".
  if (auto ok = validate_review(record.review); !ok) return std::move(ok).take_error();
  // The key can fail for an unknown source kind, as "Invalid recording identity".
  auto key = recording_key(record.source);
  if (!key) return std::move(key).take_error();

  JsonWriter w(JsonWriter::Layout::Compact, 1024);
  w.begin_object();
  w.key("annotation");
  write_export_review(w, record.review);
  w.key("consent");
  w.begin_object();
  w.boolean_field("affirmed", true);
  w.string_field("scope", "selected recording and annotation for Velquist model training");
  w.string_field("version", "1");
  w.end_object();
  w.key("instructions");
  w.string(
      "Attach the matching video. Verify its hash and time mapping before dataset admission. Split train/eval by "
      "recording and printer, not neighboring frames.");
  w.key("mediaSha256");
  // A source without a digest writes null, keeping the key present in every document.
  if (record.source.sha256) w.string(*record.source.sha256);
  else w.null();
  w.string_field("pointBasis", "video_frame_fraction_top_left");
  w.string_field("recordingKey", *key);
  w.boolean_field("requiresMediaVerification", true);
  w.integer_field("revision", record.revision);
  w.string_field("schema", "velquist.contribution.v1");
  w.string_field("sourceKind", record.source.kind);
  w.string_field("status", "pending_review");
  w.string_field("timebase", "video_seconds");
  w.end_object();
  return w.take();
}

base::Result<std::string> export_saved_annotation(VelquistStore& store, std::string_view account_key,
                                                  const Source& source, std::uint64_t expected_revision,
                                                  bool consent) {
  // The result holds an optional record; a store error, such as an empty account, is passed on as
  // is.
  auto loaded = store.labels_load(account_key, source);
  if (!loaded) return std::move(loaded).take_error();
  // No saved record yet for this source.
  if (!*loaded) return base::err("Save annotation first");
  // The revision check comes before consent, so a stale view is reported even when consent is
  // missing.
  if ((*loaded)->revision != expected_revision)
    return base::err("CONFLICT: annotation changed; reopen before exporting");
  return labels_export(**loaded, consent);
}

}  // namespace korvane::velquist
