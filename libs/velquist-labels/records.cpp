#include "base/json.h"
#include "velquist-labels/records.h"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "velquist-labels/json_input.h"
#include "velquist-labels/json_text.h"

namespace korvane::velquist {

namespace {

using Kind = JsonInput::Kind;

// ---- reading -----------------------------------------------------------------------------------

template <typename R>
struct FieldDef {
  std::string_view key;
  bool optional;      // missing or null means absent
  bool may_end_array; // may be left off the end of the array form
  void (*read)(JsonInput&, R&);
};

template <typename R, std::size_t N>
struct RecordDef {
  std::string_view name;
  std::array<FieldDef<R>, N> fields;
  bool skips_unknown_keys;

  std::string expected_keys() const {
    if constexpr (N == 2) {
      return fmt::format("`{}` or `{}`", fields[0].key, fields[1].key);
    } else {
      std::string out = "one of ";
      for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}`{}`", i ? ", " : "", fields[i].key);
      return out;
    }
  }
};

template <typename R, std::size_t N>
R read_record(JsonInput& in, const RecordDef<R, N>& def) {
  R rec{};
  const Kind kind = in.peek();
  if (kind == Kind::Object) {
    in.begin_object();
    std::array<bool, N> seen{};
    std::string key;
    for (bool first = true; in.next_key(key, first); first = false) {
      std::size_t i = 0;
      while (i < N && def.fields[i].key != key) ++i;
      if (i == N) {
        if (def.skips_unknown_keys) {
          in.skip();
          continue;
        }
        in.fail(fmt::format("unknown field `{}`, expected {}", key, def.expected_keys()));
      }
      if (seen[i]) in.fail(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      def.fields[i].read(in, rec);
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && !def.fields[i].optional) in.fail(fmt::format("missing field `{}`", def.fields[i].key));
    return rec;
  }
  if (kind == Kind::Array) {
    in.begin_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (!in.next_element(i == 0)) {
        if (def.fields[i].may_end_array) break;
        in.fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, def.name, N));
      }
      def.fields[i].read(in, rec);
    }
    in.end_array();
    return rec;
  }
  in.invalid_type(fmt::format("struct {}", def.name));
  __builtin_unreachable();  // invalid_type throws
}

std::uint32_t read_u32(JsonInput& in) {
  return static_cast<std::uint32_t>(in.unsigned_integer(std::numeric_limits<std::uint32_t>::max(), "u32"));
}
std::uint64_t read_u64(JsonInput& in) {
  return in.unsigned_integer(std::numeric_limits<std::uint64_t>::max(), "u64");
}

CameraPosition read_camera_position(JsonInput& in);
DefectPoint read_defect_point(JsonInput& in);
Defect read_defect(JsonInput& in);
Source read_source(JsonInput& in);
Review read_review(JsonInput& in);
PrinterProfile read_printer_profile(JsonInput& in);

template <typename T>
std::optional<T> read_optional(JsonInput& in, T (*read)(JsonInput&)) {
  if (in.peek() == Kind::Null) {
    in.null();
    return std::nullopt;
  }
  return read(in);
}

std::string read_text(JsonInput& in) { return in.string(); }

const RecordDef<CameraPosition, 2> kCameraPosition{
    "CameraPosition",
    {{{"xPercent", false, false, [](JsonInput& in, CameraPosition& r) { r.xPercent = in.f64(); }},
      {"yPercent", false, false, [](JsonInput& in, CameraPosition& r) { r.yPercent = in.f64(); }}}},
    false};

const RecordDef<DefectPoint, 3> kDefectPoint{
    "DefectPoint",
    {{{"time", false, false, [](JsonInput& in, DefectPoint& r) { r.time = in.f64(); }},
      {"x", false, false, [](JsonInput& in, DefectPoint& r) { r.x = in.f64(); }},
      {"y", false, false, [](JsonInput& in, DefectPoint& r) { r.y = in.f64(); }}}},
    false};

const RecordDef<Defect, 4> kDefect{
    "Defect",
    {{{"start", false, false, [](JsonInput& in, Defect& r) { r.start = in.f64(); }},
      {"end", false, false, [](JsonInput& in, Defect& r) { r.end = in.f64(); }},
      {"kind", false, false, [](JsonInput& in, Defect& r) { r.kind = in.string(); }},
      {"point", true, true, [](JsonInput& in, Defect& r) { r.point = read_optional(in, read_defect_point); }}}},
    false};

const RecordDef<Source, 6> kSource{
    "Source",
    {{{"kind", false, false, [](JsonInput& in, Source& r) { r.kind = in.string(); }},
      {"printerId", false, false, [](JsonInput& in, Source& r) { r.printerId = in.string(); }},
      {"recordingId", false, false, [](JsonInput& in, Source& r) { r.recordingId = in.string(); }},
      {"version", false, false, [](JsonInput& in, Source& r) { r.version = in.string(); }},
      {"title", false, false, [](JsonInput& in, Source& r) { r.title = in.string(); }},
      {"sha256", true, false, [](JsonInput& in, Source& r) { r.sha256 = read_optional(in, read_text); }}}},
    false};

void read_defects(JsonInput& in, Review& r) {
  if (in.peek() != Kind::Array) in.invalid_type("a sequence");
  in.begin_array();
  for (bool first = true; in.next_element(first); first = false) r.defects.push_back(read_defect(in));
  in.end_array();
}

const RecordDef<Review, 8> kReview{
    "Review",
    {{{"verdict", false, false, [](JsonInput& in, Review& r) { r.verdict = in.string(); }},
      {"duration", false, false, [](JsonInput& in, Review& r) { r.duration = in.f64(); }},
      {"defects", false, false, read_defects},
      {"note", false, false, [](JsonInput& in, Review& r) { r.note = in.string(); }},
      {"printerModel", false, false, [](JsonInput& in, Review& r) { r.printerModel = in.string(); }},
      {"material", false, false, [](JsonInput& in, Review& r) { r.material = in.string(); }},
      {"camera", false, false, [](JsonInput& in, Review& r) { r.camera = in.string(); }},
      {"cameraPosition", true, true,
       [](JsonInput& in, Review& r) { r.cameraPosition = read_optional(in, read_camera_position); }}}},
    false};

const RecordDef<PrinterProfile, 3> kPrinterProfile{
    "PrinterProfile",
    {{{"printerModel", false, false, [](JsonInput& in, PrinterProfile& r) { r.printerModel = in.string(); }},
      {"camera", false, false, [](JsonInput& in, PrinterProfile& r) { r.camera = in.string(); }},
      {"cameraPosition", true, false,
       [](JsonInput& in, PrinterProfile& r) { r.cameraPosition = read_optional(in, read_camera_position); }}}},
    false};

// A newer program may add top-level members; this one reads past them (and drops them).
const RecordDef<Annotation, 5> kAnnotation{
    "Annotation",
    {{{"schema", false, false, [](JsonInput& in, Annotation& r) { r.schema = read_u32(in); }},
      {"source", false, false, [](JsonInput& in, Annotation& r) { r.source = read_source(in); }},
      {"review", false, false, [](JsonInput& in, Annotation& r) { r.review = read_review(in); }},
      {"revision", false, false, [](JsonInput& in, Annotation& r) { r.revision = read_u64(in); }},
      {"updatedMs", false, false, [](JsonInput& in, Annotation& r) { r.updatedMs = read_u64(in); }}}},
    true};

const RecordDef<SavedPrinterProfile, 3> kSavedPrinterProfile{
    "SavedPrinterProfile",
    {{{"schema", false, false, [](JsonInput& in, SavedPrinterProfile& r) { r.schema = read_u32(in); }},
      {"profile", false, false,
       [](JsonInput& in, SavedPrinterProfile& r) { r.profile = read_printer_profile(in); }},
      {"revision", false, false, [](JsonInput& in, SavedPrinterProfile& r) { r.revision = read_u64(in); }}}},
    false};

CameraPosition read_camera_position(JsonInput& in) { return read_record(in, kCameraPosition); }
DefectPoint read_defect_point(JsonInput& in) { return read_record(in, kDefectPoint); }
Defect read_defect(JsonInput& in) { return read_record(in, kDefect); }
Source read_source(JsonInput& in) { return read_record(in, kSource); }
Review read_review(JsonInput& in) { return read_record(in, kReview); }
PrinterProfile read_printer_profile(JsonInput& in) { return read_record(in, kPrinterProfile); }

template <typename R>
base::Result<R> read_argument(const base::json::Json& value, R (*read)(JsonInput&)) {
  try {
    ValueInput in(value);
    return read(in);
  } catch (const ReadFailure& f) {
    return base::err(f.message);
  }
}

template <typename R, std::size_t N>
base::Result<R> read_stored(std::string_view bytes, const RecordDef<R, N>& def) {
  try {
    TextInput in(bytes);
    R rec = read_record(in, def);
    in.finish();
    return rec;
  } catch (const ReadFailure& f) {
    return base::err(f.message);
  }
}

// ---- writing -----------------------------------------------------------------------------------

void write_camera_position(JsonWriter& w, const CameraPosition& c) {
  w.begin_object();
  w.number_field("xPercent", c.xPercent);
  w.number_field("yPercent", c.yPercent);
  w.end_object();
}

void write_point(JsonWriter& w, const DefectPoint& p) {
  w.begin_object();
  w.number_field("time", p.time);
  w.number_field("x", p.x);
  w.number_field("y", p.y);
  w.end_object();
}

void write_source(JsonWriter& w, const Source& s) {
  w.begin_object();
  w.string_field("kind", s.kind);
  w.string_field("printerId", s.printerId);
  w.string_field("recordingId", s.recordingId);
  w.string_field("version", s.version);
  w.string_field("title", s.title);
  w.key("sha256");
  if (s.sha256) w.string(*s.sha256);
  else w.null();
  w.end_object();
}

void write_review(JsonWriter& w, const Review& r) {
  w.begin_object();
  w.string_field("verdict", r.verdict);
  w.number_field("duration", r.duration);
  w.key("defects");
  w.begin_array();
  for (const Defect& d : r.defects) {
    w.begin_object();
    w.number_field("start", d.start);
    w.number_field("end", d.end);
    w.string_field("kind", d.kind);
    if (d.point) {
      w.key("point");
      write_point(w, *d.point);
    }
    w.end_object();
  }
  w.end_array();
  w.string_field("note", r.note);
  w.string_field("printerModel", r.printerModel);
  w.string_field("material", r.material);
  w.string_field("camera", r.camera);
  if (r.cameraPosition) {
    w.key("cameraPosition");
    write_camera_position(w, *r.cameraPosition);
  }
  w.end_object();
}

void write_annotation(JsonWriter& w, const Annotation& a) {
  w.begin_object();
  w.integer_field("schema", a.schema);
  w.key("source");
  write_source(w, a.source);
  w.key("review");
  write_review(w, a.review);
  w.integer_field("revision", a.revision);
  w.integer_field("updatedMs", a.updatedMs);
  w.end_object();
}

void write_profile(JsonWriter& w, const SavedPrinterProfile& p) {
  w.begin_object();
  w.integer_field("schema", p.schema);
  w.key("profile");
  w.begin_object();
  w.string_field("printerModel", p.profile.printerModel);
  w.string_field("camera", p.profile.camera);
  w.key("cameraPosition");
  if (p.profile.cameraPosition) write_camera_position(w, *p.profile.cameraPosition);
  else w.null();
  w.end_object();
  w.integer_field("revision", p.revision);
  w.end_object();
}

}  // namespace

base::Result<Source> source_arg(const base::json::Json& value) { return read_argument(value, read_source); }
base::Result<Review> review_arg(const base::json::Json& value) { return read_argument(value, read_review); }
base::Result<PrinterProfile> printer_profile_arg(const base::json::Json& value) {
  return read_argument(value, read_printer_profile);
}

base::Result<Annotation> parse_stored_annotation(std::string_view bytes) { return read_stored(bytes, kAnnotation); }
base::Result<SavedPrinterProfile> parse_stored_profile(std::string_view bytes) {
  return read_stored(bytes, kSavedPrinterProfile);
}

base::Result<StoredRecord> parse_stored_record(std::string_view bytes, RecordKind kind) {
  if (kind == RecordKind::Annotation) {
    auto r = parse_stored_annotation(bytes);
    if (!r) return std::move(r).take_error();
    return StoredRecord{std::move(r).value()};
  }
  auto r = parse_stored_profile(bytes);
  if (!r) return std::move(r).take_error();
  return StoredRecord{std::move(r).value()};
}

std::string stored_record_text(const Annotation& record) {
  JsonWriter w(JsonWriter::Layout::Indented);
  write_annotation(w, record);
  return w.take();
}

std::string stored_record_text(const SavedPrinterProfile& record) {
  JsonWriter w(JsonWriter::Layout::Indented);
  write_profile(w, record);
  return w.take();
}

std::string compact_text(const Annotation& record) {
  JsonWriter w(JsonWriter::Layout::Compact);
  write_annotation(w, record);
  return w.take();
}

std::string compact_text(const std::vector<Annotation>& records) {
  JsonWriter w(JsonWriter::Layout::Compact, 128 + records.size() * 512);
  w.begin_array();
  for (const Annotation& a : records) write_annotation(w, a);
  w.end_array();
  return w.take();
}

std::string compact_text(const SavedPrinterProfile& record) {
  JsonWriter w(JsonWriter::Layout::Compact);
  write_profile(w, record);
  return w.take();
}

std::string compact_text(const std::optional<Annotation>& record) {
  return record ? compact_text(*record) : std::string("null");
}

std::string compact_text(const std::optional<SavedPrinterProfile>& record) {
  return record ? compact_text(*record) : std::string("null");
}

void write_export_review(JsonWriter& w, const Review& r) {
  w.begin_object();
  w.string_field("camera", r.camera);
  if (r.cameraPosition) {
    w.key("cameraPosition");
    write_camera_position(w, *r.cameraPosition);
  }
  w.key("defects");
  w.begin_array();
  for (const Defect& d : r.defects) {
    w.begin_object();
    w.number_field("end", d.end);
    w.string_field("kind", d.kind);
    if (d.point) {
      w.key("point");
      write_point(w, *d.point);
    }
    w.number_field("start", d.start);
    w.end_object();
  }
  w.end_array();
  w.number_field("duration", r.duration);
  w.string_field("material", r.material);
  w.string_field("note", r.note);
  w.string_field("printerModel", r.printerModel);
  w.string_field("verdict", r.verdict);
  w.end_object();
}

}  // namespace korvane::velquist
