/*
 * Reads and writes the store's records as JSON from per-type tables. Each record type's Shape
 * holds a RecordDef: the type's name and, for each member, its key, its absence rule, and a reader
 * and writer that field<> builds from a member pointer. read_value and write_value pick a branch
 * from the C++ type at compile time: number, string, optional, vector or, failing those, the
 * type's Shape. Nested records therefore recurse through the same pair. A failed read leaves as a
 * ReadFailure exception, which read_argument and read_stored turn into an error result; the
 * exported functions only choose the input, layout and key order.
 */
#include "base/json.h"
#include "velquist-labels/records.h"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "velquist-labels/json_input.h"
#include "velquist-labels/json_text.h"

namespace korvane::velquist {

namespace {

using Kind = JsonInput::Kind;

// ---- record shapes -----------------------------------------------------------------------------

// What an absent optional member means: required members are never absent; `Null` members are
// written as null; `Omitted` members are left out, and may also be left off the end of the array form.
enum class Absent { Required, Null, Omitted };

// Revision files and replies keep the declared member order; contribution documents sort keys.
enum class KeyOrder { Declared, Sorted };

// One member of record R. read assigns the parsed value into the record. write emits the key and
// value and hands the key order on, so nested records follow the same order.
template <typename R>
struct FieldDef {
  std::string_view key;
  Absent absent;
  void (*read)(JsonInput&, R&);
  void (*write)(JsonWriter&, std::string_view key, const R&, KeyOrder);
};

template <typename R, std::size_t N>
struct RecordDef {
  std::string_view name;
  std::array<FieldDef<R>, N> fields;
  bool skips_unknown_keys;
  std::array<std::size_t, N> by_key{};  // field indices in ascending byte order of their keys

  // Runs once per Shape when the table is built, so Sorted output needs no sorting per write. For
  // PrinterProfile, the keys printerModel, camera and cameraPosition give by_key {1, 2, 0}, since
  // camera is a prefix of cameraPosition.
  constexpr RecordDef(std::string_view name, std::array<FieldDef<R>, N> fields, bool skips_unknown_keys = false)
      : name(name), fields(fields), skips_unknown_keys(skips_unknown_keys) {
    for (std::size_t i = 0; i < N; ++i) by_key[i] = i;
    std::sort(by_key.begin(), by_key.end(),
              [this](std::size_t a, std::size_t b) { return this->fields[a].key < this->fields[b].key; });
  }

  // The list used in unknown-field messages, in declared order. A two-member record gives
  // "`xPercent` or `yPercent`", and larger records give "one of" followed by every key.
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

// Each record type's shape, defined below in dependency order.
template <typename R>
struct Shape;

// Compile-time tests that steer read_value and write_value to their optional and vector branches.
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// ---- reading -----------------------------------------------------------------------------------

template <typename R, std::size_t N>
R read_record(JsonInput& in, const RecordDef<R, N>& def) {
  // Value-initialized, so a member missing from the input keeps its default, and an absent
  // optional ends up the same as an explicit null.
  R rec{};
  const Kind kind = in.peek();
  if (kind == Kind::Object) {
    in.begin_object();
    std::array<bool, N> seen{};
    std::string key;
    for (bool first = true; in.next_key(key, first); first = false) {
      // A linear search over at most eight keys, the size of Review.
      std::size_t i = 0;
      while (i < N && def.fields[i].key != key) ++i;
      if (i == N) {
        // Only Annotation's shape sets this; every other record refuses keys it does not know.
        if (def.skips_unknown_keys) {
          in.skip();
          continue;
        }
        in.fail(fmt::format("unknown field `{}`, expected {}", key, def.expected_keys()));
      }
      // seen covers known members only, so a skipped unknown key may repeat, as the tests show
      // with two "later" members.
      if (seen[i]) in.fail(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      def.fields[i].read(in, rec);
    }
    // Checked after the whole object, so members may come in any order. Only Required members must
    // appear; Null and Omitted ones may be missing.
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && def.fields[i].absent == Absent::Required)
        in.fail(fmt::format("missing field `{}`", def.fields[i].key));
    return rec;
  }
  // In the array form, elements fill members by position in declared order; a Defect reads as
  // [start, end, kind, point].
  if (kind == Kind::Array) {
    in.begin_array();
    for (std::size_t i = 0; i < N; ++i) {
      if (!in.next_element(i == 0)) {
        // Only an Omitted member may be left off, and leaving it off ends the array early. A
        // seven-element Review leaves cameraPosition empty, while a five-element Source fails
        // because its sha256 is Null, not Omitted.
        if (def.fields[i].absent == Absent::Omitted) break;
        in.fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, def.name, N));
      }
      def.fields[i].read(in, rec);
    }
    // As the tests show, elements beyond N are refused.
    in.end_array();
    return rec;
  }
  // Anything that is neither an object nor an array, such as an integer, null or a string, gives
  // "expected struct" with the record's name.
  in.invalid_type(fmt::format("struct {}", def.name));
  __builtin_unreachable();  // invalid_type throws
}

template <typename T>
T read_value(JsonInput& in) {
  // Integer-valued JSON is accepted where a double is expected, as duration 30 in the tests shows.
  if constexpr (std::is_same_v<T, double>) {
    return in.f64();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return in.string();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    // The bound is checked before the narrowing cast, so 4294967296 is refused rather than
    // wrapped.
    return static_cast<std::uint32_t>(in.unsigned_integer(std::numeric_limits<std::uint32_t>::max(), "u32"));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return in.unsigned_integer(std::numeric_limits<std::uint64_t>::max(), "u64");
  } else if constexpr (kIsOptional<T>) {
    if (in.peek() == Kind::Null) {
      in.null();
      return std::nullopt;
    }
    // A non-null value is read as the inner type, so a wrong value reports that type; a number in
    // sha256 gives "expected a string".
    return read_value<typename T::value_type>(in);
  } else if constexpr (kIsVector<T>) {
    // Anything but an array is refused as "a sequence", an object included.
    if (in.peek() != Kind::Array) in.invalid_type("a sequence");
    T out;
    in.begin_array();
    for (bool first = true; in.next_element(first); first = false)
      out.push_back(read_value<typename T::value_type>(in));
    in.end_array();
    return out;
  } else {
    return read_record(in, Shape<T>::def);
  }
}

// ---- writing -----------------------------------------------------------------------------------

template <typename R, std::size_t N>
void write_record(JsonWriter& w, const RecordDef<R, N>& def, const R& rec, KeyOrder order) {
  w.begin_object();
  for (std::size_t i = 0; i < N; ++i) {
    // Sorted walks by_key and hands Sorted down, so keys are ordered at every nesting level;
    // Declared keeps table order.
    const FieldDef<R>& f = def.fields[order == KeyOrder::Sorted ? def.by_key[i] : i];
    f.write(w, f.key, rec, order);
  }
  w.end_object();
}

template <typename T>
void write_value(JsonWriter& w, const T& value, KeyOrder order) {
  if constexpr (std::is_same_v<T, double>) {
    w.number(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    w.integer(value);
  } else if constexpr (kIsOptional<T>) {
    // An empty optional writes null. Omitted members never get here empty, because their writer
    // returns before emitting the key.
    if (value) write_value(w, *value, order);
    else w.null();
  } else if constexpr (kIsVector<T>) {
    w.begin_array();
    for (const auto& element : value) write_value(w, element, order);
    w.end_array();
  } else {
    write_record(w, Shape<T>::def, value, order);
  }
}

// ---- the shapes --------------------------------------------------------------------------------

template <typename M>
struct MemberPointer;
// Splits a pointer-to-member type into its record and member types for field<>.
template <typename R, typename T>
struct MemberPointer<T R::*> {
  using Record = R;
  using Value = T;
};

template <auto M, Absent A = Absent::Required>
constexpr FieldDef<typename MemberPointer<decltype(M)>::Record> field(std::string_view key) {
  using R = typename MemberPointer<decltype(M)>::Record;
  using T = typename MemberPointer<decltype(M)>::Value;
  // Ties optional types to the non-Required rules, so a Required optional, or a Null or Omitted
  // member that is not optional, does not compile.
  static_assert(kIsOptional<T> == (A != Absent::Required));
  // M and A are template arguments, so both lambdas capture nothing and convert to the plain
  // function pointers FieldDef stores.
  return {key, A, [](JsonInput& in, R& r) { r.*M = read_value<T>(in); },
          [](JsonWriter& w, std::string_view key, const R& r, KeyOrder order) {
            if constexpr (A == Absent::Omitted) {
              // An empty Omitted member writes no key at all, unlike a Null member, which writes
              // null.
              if (!(r.*M)) return;
            }
            w.key(key);
            write_value(w, r.*M, order);
          }};
}

template <>
struct Shape<CameraPosition> {
  static constexpr RecordDef def{"CameraPosition", std::array{field<&CameraPosition::xPercent>("xPercent"),
                                                              field<&CameraPosition::yPercent>("yPercent")}};
};

template <>
struct Shape<DefectPoint> {
  static constexpr RecordDef def{"DefectPoint",
                                 std::array{field<&DefectPoint::time>("time"), field<&DefectPoint::x>("x"),
                                            field<&DefectPoint::y>("y")}};
};

template <>
struct Shape<Defect> {
  // Member order here is the array-form order. point is last, so a Defect array may stop after
  // kind.
  static constexpr RecordDef def{"Defect",
                                 std::array{field<&Defect::start>("start"), field<&Defect::end>("end"),
                                            field<&Defect::kind>("kind"),
                                            field<&Defect::point, Absent::Omitted>("point")}};
};

template <>
struct Shape<Source> {
  static constexpr RecordDef def{
      "Source", std::array{field<&Source::kind>("kind"), field<&Source::printerId>("printerId"),
                           field<&Source::recordingId>("recordingId"), field<&Source::version>("version"),
                           field<&Source::title>("title"), field<&Source::sha256, Absent::Null>("sha256")}};
};

template <>
struct Shape<Review> {
  // cameraPosition comes last, which is what lets a seven-element Review array be accepted.
  static constexpr RecordDef def{
      "Review", std::array{field<&Review::verdict>("verdict"), field<&Review::duration>("duration"),
                           field<&Review::defects>("defects"), field<&Review::note>("note"),
                           field<&Review::printerModel>("printerModel"), field<&Review::material>("material"),
                           field<&Review::camera>("camera"),
                           field<&Review::cameraPosition, Absent::Omitted>("cameraPosition")}};
};

template <>
struct Shape<PrinterProfile> {
  // cameraPosition is Null: it may be missing from an object, is written as null when absent, and
  // still needs its slot in the three-element array form.
  static constexpr RecordDef def{
      "PrinterProfile", std::array{field<&PrinterProfile::printerModel>("printerModel"),
                                   field<&PrinterProfile::camera>("camera"),
                                   field<&PrinterProfile::cameraPosition, Absent::Null>("cameraPosition")}};
};

// A newer program may add top-level members; this one reads past them (and drops them).
template <>
struct Shape<Annotation> {
  static constexpr RecordDef def{"Annotation",
                                 std::array{field<&Annotation::schema>("schema"), field<&Annotation::source>("source"),
                                            field<&Annotation::review>("review"),
                                            field<&Annotation::revision>("revision"),
                                            field<&Annotation::updatedMs>("updatedMs")},
                                 true};
};

template <>
struct Shape<SavedPrinterProfile> {
  // Unknown keys are not skipped here, unlike in Annotation, so an extra top-level member in a
  // profile file is refused.
  static constexpr RecordDef def{
      "SavedPrinterProfile",
      std::array{field<&SavedPrinterProfile::schema>("schema"), field<&SavedPrinterProfile::profile>("profile"),
                 field<&SavedPrinterProfile::revision>("revision")}};
};

// Unlike read_stored, no finish step follows the value.
template <typename R>
base::Result<R> read_argument(const base::json::Json& value) {
  try {
    ValueInput in(value);
    return read_value<R>(in);
  } catch (const ReadFailure& f) {
    return base::err(f.message);
  }
}

template <typename R>
base::Result<R> read_stored(std::string_view bytes) {
  try {
    TextInput in(bytes);
    R rec = read_value<R>(in);
    // Refuses anything but whitespace after the value; a second object gives "trailing
    // characters".
    in.finish();
    return rec;
  } catch (const ReadFailure& f) {
    return base::err(f.message);
  }
}

template <typename T>
std::string record_text(const T& value, JsonWriter::Layout layout, std::size_t reserve = 128) {
  // reserve sets the writer's starting capacity. Stored text and replies always use declared key
  // order.
  JsonWriter w(layout, reserve);
  write_value(w, value, KeyOrder::Declared);
  return w.take();
}

}  // namespace

base::Result<Source> source_arg(const base::json::Json& value) { return read_argument<Source>(value); }
base::Result<Review> review_arg(const base::json::Json& value) { return read_argument<Review>(value); }
base::Result<PrinterProfile> printer_profile_arg(const base::json::Json& value) {
  return read_argument<PrinterProfile>(value);
}

base::Result<Annotation> parse_stored_annotation(std::string_view bytes) { return read_stored<Annotation>(bytes); }
base::Result<SavedPrinterProfile> parse_stored_profile(std::string_view bytes) {
  return read_stored<SavedPrinterProfile>(bytes);
}

// Any kind other than Annotation is read as a printer profile.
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
  return record_text(record, JsonWriter::Layout::Indented);
}

std::string stored_record_text(const SavedPrinterProfile& record) {
  return record_text(record, JsonWriter::Layout::Indented);
}

std::string compact_text(const Annotation& record) { return record_text(record, JsonWriter::Layout::Compact); }

std::string compact_text(const std::vector<Annotation>& records) {
  // The starting capacity grows with the count: three records reserve 128 + 3 × 512 = 1664 bytes.
  return record_text(records, JsonWriter::Layout::Compact, 128 + records.size() * 512);
}

std::string compact_text(const SavedPrinterProfile& record) {
  return record_text(record, JsonWriter::Layout::Compact);
}

std::string compact_text(const std::optional<Annotation>& record) {
  return record ? compact_text(*record) : std::string("null");
}

std::string compact_text(const std::optional<SavedPrinterProfile>& record) {
  return record ? compact_text(*record) : std::string("null");
}

// Only the Sorted order differs from the reply writer; an absent Omitted member is left out in
// both.
void write_export_review(JsonWriter& w, const Review& r) { write_value(w, r, KeyOrder::Sorted); }

}  // namespace korvane::velquist
