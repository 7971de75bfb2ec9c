#pragma once
// The records of the annotation store and their JSON forms: what the front end sends, what the
// commands answer, what a revision file holds, and the review inside a contribution document.
// Readers check shapes and types only; ranges and allowed values are validation's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

#include "base/result.h"

namespace korvane::velquist {

struct CameraPosition {
  double xPercent = 0;
  double yPercent = 0;
  bool operator==(const CameraPosition&) const = default;
};

struct DefectPoint {
  double time = 0;
  double x = 0;
  double y = 0;
  bool operator==(const DefectPoint&) const = default;
};

struct Defect {
  double start = 0;
  double end = 0;
  std::string kind;
  std::optional<DefectPoint> point;
  bool operator==(const Defect&) const = default;
};

struct Review {
  std::string verdict;
  double duration = 0;
  std::vector<Defect> defects;
  std::string note;
  std::string printerModel;
  std::string material;
  std::string camera;
  std::optional<CameraPosition> cameraPosition;
  bool operator==(const Review&) const = default;
};

struct Source {
  std::string kind;
  std::string printerId;
  std::string recordingId;
  std::string version;
  std::string title;
  std::optional<std::string> sha256;
  bool operator==(const Source&) const = default;
};

struct Annotation {
  std::uint32_t schema = 1;
  Source source;
  Review review;
  std::uint64_t revision = 0;
  std::uint64_t updatedMs = 0;
  bool operator==(const Annotation&) const = default;
};

struct PrinterProfile {
  std::string printerModel;
  std::string camera;
  std::optional<CameraPosition> cameraPosition;
  bool operator==(const PrinterProfile&) const = default;
};

struct SavedPrinterProfile {
  std::uint32_t schema = 1;
  PrinterProfile profile;
  std::uint64_t revision = 0;
  bool operator==(const SavedPrinterProfile&) const = default;
};

// Command arguments, already parsed by the dispatcher. The failure is the reader's message
// without a position; the dispatcher wraps it with the argument's key and the command's name.
base::Result<Source> source_arg(const base::json::Json& value);
base::Result<Review> review_arg(const base::json::Json& value);
base::Result<PrinterProfile> printer_profile_arg(const base::json::Json& value);

// The bytes of one revision file, read strictly; a failure names the line and column.
enum class RecordKind { Annotation, PrinterProfile };
using StoredRecord = std::variant<Annotation, SavedPrinterProfile>;
base::Result<StoredRecord> parse_stored_record(std::string_view bytes, RecordKind kind);
base::Result<Annotation> parse_stored_annotation(std::string_view bytes);
base::Result<SavedPrinterProfile> parse_stored_profile(std::string_view bytes);

// The complete text of a revision file: indented, no byte after the closing brace.
std::string stored_record_text(const Annotation& record);
std::string stored_record_text(const SavedPrinterProfile& record);

// Command replies: compact JSON text; an absent record is null.
std::string compact_text(const Annotation& record);
std::string compact_text(const std::vector<Annotation>& records);
std::string compact_text(const SavedPrinterProfile& record);
std::string compact_text(const std::optional<Annotation>& record);
std::string compact_text(const std::optional<SavedPrinterProfile>& record);

class JsonWriter;
// The review as it sits in a contribution document: keys in ascending byte order at every
// level, an absent camera position or defect point left out.
void write_export_review(JsonWriter& out, const Review& review);

}  // namespace korvane::velquist
