/*
 * Tests the record readers and writers: the argument readers over parsed JSON values, the strict
 * parser for revision file text with its positioned errors, and the indented, compact and export
 * writers. Golden files under testdata fix the stored text byte for byte, and parsing those files
 * must give back the same records. Builders supply a valid source and review in object form. The
 * refusal tables pair each input with the exact message it must produce.
 */
#include "velquist-labels/records.h"

#include <string>

#include <gtest/gtest.h>

#include "velquist-labels/json_text.h"
#include "velquist-labels/labels_test_support.h"

namespace korvane::velquist {
namespace {

using json = base::json::Json;
using testing::read_all;
using testing::testdata;

// All six Source members in object form, with sha256 given as null.
json source_json() {
  return json{{"kind", "moonraker"}, {"printerId", "p1"}, {"recordingId", "42"},
              {"version", "3"},      {"title", "Benchy"},  {"sha256", nullptr}};
}

// A valid review object without cameraPosition, with duration as the integer 30.
json review_json() {
  return json{{"verdict", "clean"}, {"duration", 30},     {"defects", json::array()}, {"note", ""},
              {"printerModel", ""}, {"material", ""},     {"camera", ""}};
}

// Overloads that fold a result into "ok" or its error text for the refusal tables.
std::string arg_error(const base::Result<Source>& r) { return r.ok() ? "ok" : r.error(); }
std::string arg_error(const base::Result<Review>& r) { return r.ok() ? "ok" : r.error(); }
std::string arg_error(const base::Result<PrinterProfile>& r) { return r.ok() ? "ok" : r.error(); }

TEST(SourceArg, ReadsObjectAndArrayForms) {
  auto from_object = source_arg(source_json());
  ASSERT_TRUE(from_object.ok()) << from_object.error();
  EXPECT_EQ(from_object->recordingId, "42");
  EXPECT_FALSE(from_object->sha256.has_value());

  // sha256 is a Null member, so an object may leave it out entirely.
  json without_digest = source_json();
  without_digest.erase("sha256");
  auto missing_digest = source_arg(without_digest);
  ASSERT_TRUE(missing_digest.ok());
  EXPECT_FALSE(missing_digest->sha256.has_value());

  // The array form must still give all six elements, null included, and it reads to the same
  // record.
  auto from_array = source_arg(json::parse(R"(["moonraker","p1","42","3","Benchy",null])"));
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, *from_object);
}

TEST(SourceArg, RefusalsNameTheProblem) {
  json extra = source_json();
  extra["owner"] = "me";
  // An unknown key lists every key in declared order. Five array elements fall short because
  // sha256 cannot be left off. An empty object names kind, the first required member. Wrong JSON
  // types name the expected type; for sha256 that is a string, since a non-null optional reads as
  // its inner type.
  struct Case {
    json value;
    const char* message;
  } cases[] = {
      {extra, "unknown field `owner`, expected one of `kind`, `printerId`, `recordingId`, `version`, `title`, `sha256`"},
      {json::parse(R"(["moonraker","p1","42","3","Benchy"])"),
       "invalid length 5, expected struct Source with 6 elements"},
      {json::parse(R"(["moonraker","p1","42","3","Benchy",null,1])"),
       "invalid length 7, expected fewer elements in array"},
      {json::object(), "missing field `kind`"},
      {json(5), "invalid type: integer `5`, expected struct Source"},
      {json(nullptr), "invalid type: null, expected struct Source"},
      {json("x"), "invalid type: string \"x\", expected struct Source"},
      {json::parse(R"({"kind":true,"printerId":"","recordingId":"","version":"","title":""})"),
       "invalid type: boolean `true`, expected a string"},
      {json::parse(R"({"kind":"file","printerId":"","recordingId":"","version":"","title":"","sha256":7})"),
       "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(arg_error(source_arg(c.value)), c.message) << c.value.dump();
}

TEST(ReviewArg, OptionalMembersMayBeMissingOrNull) {
  json with_null = review_json();
  with_null["cameraPosition"] = nullptr;
  // A missing cameraPosition and an explicit null read the same, and the integer duration reads as
  // 30.0.
  for (const json& j : {review_json(), with_null}) {
    auto r = review_arg(j);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->cameraPosition.has_value());
    EXPECT_EQ(r->duration, 30.0);
  }
  json defects = review_json();
  defects["verdict"] = "defect";
  // Defects may mix forms: a three-element array with point left off, and an object whose point is
  // itself an array.
  defects["defects"] = json::parse(R"([[1,2,"blob"],{"start":3,"end":4,"kind":"other","point":[3.5,0,1]}])");
  auto r = review_arg(defects);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->defects.size(), 2u);
  EXPECT_FALSE(r->defects[0].point.has_value());
  EXPECT_EQ(r->defects[1].point, (DefectPoint{3.5, 0, 1}));

  // Seven elements: the camera position left off the end.
  auto seven = review_arg(json::parse(R"(["clean",30,[],"","","",""])"));
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_FALSE(seven->cameraPosition.has_value());
}

TEST(ReviewArg, RefusalsNameTheProblem) {
  auto with = [](const char* key, json value) {
    json j = review_json();
    j[key] = std::move(value);
    return j;
  };
  // Note the two-member wording for cameraPosition's unknown key. A two-element Defect fails
  // because kind, unlike point, cannot be left off. An object missing members names duration, the
  // first required member after verdict in declared order.
  struct Case {
    json value;
    const char* message;
  } cases[] = {
      {with("note", nullptr), "invalid type: null, expected a string"},
      {with("duration", "30"), "invalid type: string \"30\", expected f64"},
      {with("defects", json::object()), "invalid type: map, expected a sequence"},
      {with("defects", json::parse(R"([[1,2,"blob",null,5]])")), "invalid length 5, expected fewer elements in array"},
      {with("defects", json::parse(R"([[1,2]])")), "invalid length 2, expected struct Defect with 4 elements"},
      {with("cameraPosition", json::parse(R"({"xPercent":1,"z":2})")),
       "unknown field `z`, expected `xPercent` or `yPercent`"},
      {with("cameraPosition", 1.5), "invalid type: floating point `1.5`, expected struct CameraPosition"},
      {with("extra", 1),
       "unknown field `extra`, expected one of `verdict`, `duration`, `defects`, `note`, `printerModel`, "
       "`material`, `camera`, `cameraPosition`"},
      {json::parse(R"(["clean",30,[],"",""])"), "invalid length 5, expected struct Review with 8 elements"},
      {json::parse(R"({"verdict":"clean"})"), "missing field `duration`"},
  };
  for (const Case& c : cases) EXPECT_EQ(arg_error(review_arg(c.value)), c.message) << c.value.dump();
}

TEST(PrinterProfileArg, ReadsAndRefuses) {
  // An object may leave out the Null cameraPosition, but the array form needs all three elements.
  auto p = printer_profile_arg(json::parse(R"({"printerModel":"X1C","camera":"cam"})"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_FALSE(p->cameraPosition.has_value());
  auto arr = printer_profile_arg(json::parse(R"(["X1C","cam",[10,20]])"));
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->cameraPosition, (CameraPosition{10, 20}));
  EXPECT_EQ(arg_error(printer_profile_arg(json::parse(R"(["X1C","cam"])"))),
            "invalid length 2, expected struct PrinterProfile with 3 elements");
  EXPECT_EQ(arg_error(printer_profile_arg(json::parse(R"({"printerModel":"","camera":"","id":1})"))),
            "unknown field `id`, expected one of `printerModel`, `camera`, `cameraPosition`");
}

// Exercises the writer's escaping and number paths: non-ASCII text, quotes, a slash, a tab, a raw
// control byte and a backslash, very small fractional numbers, one defect without a point, and an
// updatedMs beyond 32 bits.
Annotation full_annotation() {
  Annotation a;
  a.source = testing::moonraker_source();
  a.source.title = "Пробный \"запуск\"/1";
  a.review.verdict = "defect";
  a.review.duration = 600;
  a.review.defects.push_back(Defect{12.25, 30, "stringing", DefectPoint{20.5, 0.5, 0.00001}});
  a.review.defects.push_back(Defect{0, 1.5e-7, "blob", std::nullopt});
  a.review.note = std::string("slash / и\ttab\x01\\");
  a.review.printerModel = "P1S";
  a.review.material = "PLA";
  a.review.camera = "top";
  a.review.cameraPosition = CameraPosition{100, 0};
  a.revision = 7;
  a.updatedMs = 1700000000123;
  return a;
}

TEST(StoredRecordText, MatchesTheGoldenFilesByteForByte) {
  EXPECT_EQ(stored_record_text(full_annotation()), read_all(testdata("annotation_full.json")));
  // A default profile at revision 2 must match the same golden file the store test compares its
  // second save with.
  SavedPrinterProfile p;
  p.revision = 2;
  EXPECT_EQ(stored_record_text(p), read_all(testdata("profile_revision_2.json")));
}

// Reading the golden files back gives the records that wrote them, so the text and the reader
// agree.
TEST(ParseStoredRecord, GoldenFilesReadBackToTheSameRecords) {
  auto a = parse_stored_record(read_all(testdata("annotation_full.json")), RecordKind::Annotation);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(std::get<Annotation>(*a), full_annotation());
  auto p = parse_stored_record(read_all(testdata("profile_revision_2.json")), RecordKind::PrinterProfile);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(std::get<SavedPrinterProfile>(*p).revision, 2u);
  EXPECT_FALSE(std::get<SavedPrinterProfile>(*p).profile.cameraPosition.has_value());
}

// A trailing newline, trailing whitespace, CRLF line ends, and a compact form with reordered keys,
// array-form members and escaped characters all read as the same record.
TEST(ParseStoredRecord, LayoutChangesReadAsTheSameRecord) {
  const std::string golden = read_all(testdata("annotation_full.json"));
  std::string crlf;
  // Rebuilds the golden text with every newline turned into CRLF.
  for (char c : golden) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string reordered =
      R"({"updatedMs":1700000000123,"revision":7,"review":["defect",600,[{"kind":"stringing","end":30,"start":12.25,)"
      R"("point":{"y":1e-5,"x":0.5,"time":20.5}},[0,1.5e-7,"blob"]],"slash / \u0438\ttab\u0001\\","P1S","PLA","top",)"
      R"({"yPercent":0,"xPercent":100}],"source":{"sha256":null,"title":"Пробный \"запуск\"\/1","version":"3",)"
      R"("recordingId":"42","printerId":"p1","kind":"moonraker"},"schema":1})";
  for (const std::string& text : {golden + "\n", golden + " \t\r\n ", crlf, reordered}) {
    auto a = parse_stored_annotation(text);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(*a, full_annotation());
  }
}

TEST(ParseStoredRecord, ExtraTopLevelMembersAreSkippedAndDropped) {
  std::string text = read_all(testdata("annotation_first_save.json"));
  // Inserted at the start of the top-level object. The second "later" raises no duplicate error
  // because skipped keys are not tracked.
  text.insert(1, R"("later": {"a": [1, {"b": [[[[null, true, false, "x\u00e9"]]]]}], "c": -0.5e-3}, "later": 0,)");
  auto a = parse_stored_annotation(text);
  ASSERT_TRUE(a.ok()) << a.error();
  // Writing the record back gives the original golden text, so the skipped members are dropped.
  EXPECT_EQ(stored_record_text(*a), read_all(testdata("annotation_first_save.json")));

  // Nesting far deeper than any record: still read past without recursion.
  std::string deep = read_all(testdata("annotation_first_save.json"));
  deep.insert(1, "\"deep\": " + std::string(100000, '[') + std::string(100000, ']') + ",");
  EXPECT_TRUE(parse_stored_annotation(deep).ok());
}

// Keeps the message before the last " at line ", so the tables check the text and the line
// separately.
std::string without_position(const std::string& message) { return message.substr(0, message.rfind(" at line ")); }

struct Refusal {
  const char* what;
  std::string text;
  std::string message;  // without the position
  int line;
};

std::string first_save() { return read_all(testdata("annotation_first_save.json")); }
// Replaces only the first occurrence, and each pattern must be present in the golden text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(ParseStoredRecord, RefusalsGiveTheReaderMessageAndLine) {
  const std::string f = first_save();
  // Line numbers count within the golden text. A byte-order mark is refused, and anything after
  // the object counts as trailing characters. A revision beyond 64 bits reads as a float and then
  // fails as a type. Unknown members in source or review are refused, though top-level ones are
  // skipped. Comments, single quotes, trailing commas, NaN and a leading plus are all refused.
  const Refusal cases[] = {
      {"empty", "", "EOF while parsing a value", 1},
      {"byte-order mark", "\xEF\xBB\xBF" + f, "expected value", 1},
      {"second object", f + "\n{}", "trailing characters", 23},
      {"stray byte", f + " x", "trailing characters", 22},
      {"schema 1.0", replaced(f, "\"schema\": 1", "\"schema\": 1.0"), "invalid type: floating point `1.0`, expected u32", 2},
      {"schema too big", replaced(f, "\"schema\": 1", "\"schema\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32", 2},
      {"revision -1", replaced(f, "\"revision\": 1", "\"revision\": -1"), "invalid value: integer `-1`, expected u64", 20},
      {"revision 1.0", replaced(f, "\"revision\": 1", "\"revision\": 1.0"),
       "invalid type: floating point `1.0`, expected u64", 20},
      {"revision beyond 64 bits", replaced(f, "\"revision\": 1", "\"revision\": 18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64", 20},
      {"two revisions", replaced(f, "\"revision\": 1,", "\"revision\": 1,\n  \"revision\": 2,"),
       "duplicate field `revision`", 21},
      {"duplicate inside source", replaced(f, "\"title\": \"Benchy\",", "\"title\": \"a\", \"title\": \"b\","),
       "duplicate field `title`", 8},
      {"extra member in review", replaced(f, "\"camera\": \"\"", "\"camera\": \"\", \"extra\": 1"),
       "unknown field `extra`, expected one of `verdict`, `duration`, `defects`, `note`, `printerModel`, "
       "`material`, `camera`, `cameraPosition`", 18},
      {"extra member in source", replaced(f, "\"sha256\": null", "\"sha256\": null, \"x\": {}"),
       "unknown field `x`, expected one of `kind`, `printerId`, `recordingId`, `version`, `title`, `sha256`", 9},
      {"missing updatedMs", replaced(f, ",\n  \"updatedMs\": 1700000000123", ""), "missing field `updatedMs`", 21},
      {"note null", replaced(f, "\"note\": \"\"", "\"note\": null"), "invalid type: null, expected a string", 15},
      {"defects as text", replaced(f, "\"defects\": []", "\"defects\": \"[]\""),
       "invalid type: string \"[]\", expected a sequence", 14},
      {"comment", replaced(f, "\"schema\": 1,", "\"schema\": 1, // one"), "key must be a string", 2},
      {"single quotes", replaced(f, "\"Benchy\"", "'Benchy'"), "expected value", 8},
      {"trailing comma", replaced(f, "\"camera\": \"\"", "\"camera\": \"\","), "trailing comma", 19},
      {"raw tab in a string", replaced(f, "Benchy", "Ben\tchy"),
       "control character (\\u0000-\\u001F) found while parsing a string", 8},
      {"invalid escape", replaced(f, "Benchy", "Ben\\qchy"), "invalid escape", 8},
      {"invalid UTF-8", replaced(f, "Benchy", "Ben\xC3\x28hy"), "invalid unicode code point", 8},
      {"lone trailing surrogate", replaced(f, "Benchy", "\\udc00"), "lone leading surrogate in hex escape", 8},
      {"lead surrogate alone", replaced(f, "Benchy", "\\ud800x"), "unexpected end of hex escape", 8},
      {"lead surrogate and no trail", replaced(f, "Benchy", "\\ud800\\u0041"), "lone leading surrogate in hex escape", 8},
      {"short hex escape", replaced(f, "Benchy", "\\u12x4"), "invalid escape", 8},
      {"leading plus", replaced(f, "30.0", "+30.0"), "expected value", 13},
      {"leading zero", replaced(f, "30.0", "030.0"), "invalid number", 13},
      {"bare decimal point", replaced(f, "30.0", "30."), "invalid number", 13},
      {"exponent without digits", replaced(f, "30.0", "3e"), "invalid number", 13},
      {"NaN", replaced(f, "30.0", "NaN"), "expected value", 13},
      {"Infinity", replaced(f, "30.0", "Infinity"), "expected value", 13},
      {"too large", replaced(f, "30.0", "1e309"), "number out of range", 13},
      {"bad literal", replaced(f, "null", "nul1"), "expected ident", 9},
      {"missing colon", replaced(f, "\"schema\": 1", "\"schema\" 1"), "expected `:`", 2},
      {"missing comma", replaced(f, "\"schema\": 1,", "\"schema\": 1"), "expected `,` or `}`", 3},
      {"missing comma in array", replaced(f, "\"defects\": []", "\"defects\": [[1,2,\"blob\"] [3,4,\"blob\"]]"),
       "expected `,` or `]`", 14},
      {"truncated in object", f.substr(0, 30), "EOF while parsing an object", 3},
      {"truncated in string", f.substr(0, 37), "EOF while parsing a string", 4},
      {"truncated in list", f.substr(0, f.find("\"defects\": [") + 12), "EOF while parsing a list", 14},
      {"truncated after a comma", "{\"schema\": 1,", "EOF while parsing a value", 1},
  };
  // Each refusal must match the message without its position and must name the expected line.
  for (const Refusal& c : cases) {
    auto r = parse_stored_annotation(c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(without_position(r.error()), c.message) << c.what;
    EXPECT_NE(r.error().find(" at line " + std::to_string(c.line) + " column "), std::string::npos)
        << c.what << ": " << r.error();
  }
}

TEST(ParseStoredRecord, ArrayFormsAndTheirLengths) {
  // The shortest valid source and review arrays; the review leaves off its Omitted cameraPosition.
  const std::string source = R"(["moonraker","p1","42","3","t",null])";
  const std::string review = R"(["clean",30,[],"","","",""])";
  // Top-level array form, by position: schema, source, review, revision and updatedMs.
  auto ok = parse_stored_annotation("[1," + source + "," + review + ",4,5]");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->revision, 4u);
  EXPECT_EQ(ok->updatedMs, 5u);
  // In text input, a sixth element is refused as trailing characters rather than with a length
  // message.
  EXPECT_EQ(without_position(parse_stored_annotation("[1," + source + "," + review + ",4,5,6]").error()),
            "trailing characters");
  // updatedMs is Required, so four elements fall short.
  EXPECT_EQ(without_position(parse_stored_annotation("[1," + source + "," + review + ",4]").error()),
            "invalid length 4, expected struct Annotation with 5 elements");
  EXPECT_EQ(without_position(parse_stored_profile(R"([1,["m","c",null],2,3])").error()), "trailing characters");
  EXPECT_EQ(without_position(parse_stored_profile(R"([1,["m","c"],2])").error()),
            "invalid length 2, expected struct PrinterProfile with 3 elements");
  // Unlike an annotation, a profile file refuses an unknown top-level member.
  EXPECT_EQ(without_position(parse_stored_profile(R"({"schema":1,"profile":{"printerModel":"","camera":""},"revision":1,"x":0})").error()),
            "unknown field `x`, expected one of `schema`, `profile`, `revision`");
  // A bare boolean is neither an object nor an array.
  EXPECT_EQ(without_position(parse_stored_profile("true").error()),
            "invalid type: boolean `true`, expected struct SavedPrinterProfile");
}

TEST(CompactText, RepliesHaveNoWhitespaceAndWriteAbsentValuesTheirWay) {
  Annotation a;
  a.source = testing::moonraker_source();
  a.review = testing::clean_review();
  a.revision = 1;
  a.updatedMs = 2;
  // Doubles always carry a fraction (30.0) and integers never do. The Omitted cameraPosition is
  // left out, while the Null sha256 is written as null.
  EXPECT_EQ(compact_text(a),
            R"({"schema":1,"source":{"kind":"moonraker","printerId":"p1","recordingId":"42","version":"3",)"
            R"("title":"Benchy","sha256":null},"review":{"verdict":"clean","duration":30.0,"defects":[],"note":"",)"
            R"("printerModel":"","material":"","camera":""},"revision":1,"updatedMs":2})");
  EXPECT_EQ(compact_text(std::vector<Annotation>{}), "[]");
  EXPECT_EQ(compact_text(std::optional<Annotation>{}), "null");
  SavedPrinterProfile p;
  p.profile.printerModel = "X1C";
  p.revision = 3;
  // The profile's Null cameraPosition is written as null rather than left out.
  EXPECT_EQ(compact_text(p),
            R"({"schema":1,"profile":{"printerModel":"X1C","camera":"","cameraPosition":null},"revision":3})");
  p.profile.cameraPosition = CameraPosition{100, 0.5};
  // A present position writes both percents as doubles, with 100 written as 100.0.
  EXPECT_EQ(compact_text(std::optional<SavedPrinterProfile>(p)),
            R"({"schema":1,"profile":{"printerModel":"X1C","camera":"","cameraPosition":{"xPercent":100.0,)"
            R"("yPercent":0.5}},"revision":3})");
}

TEST(ExportReview, KeysInAscendingOrderAndAbsentValuesLeftOut) {
  JsonWriter w(JsonWriter::Layout::Compact);
  Review r = testing::defect_review();
  r.defects.push_back(Defect{1, 2, "blob", std::nullopt});
  write_export_review(w, r);
  // Keys are sorted at every level, inside defects, point and cameraPosition too, and the second
  // defect has no point key.
  EXPECT_EQ(w.text(),
            R"({"camera":"top","cameraPosition":{"xPercent":50.0,"yPercent":25.0},"defects":[{"end":30.0,)"
            R"("kind":"stringing","point":{"time":20.5,"x":0.5,"y":0.25},"start":12.25},{"end":2.0,"kind":"blob",)"
            R"("start":1.0}],"duration":600.0,"material":"PLA","note":"слой / сдвиг","printerModel":"P1S",)"
            R"("verdict":"defect"})");
  JsonWriter bare(JsonWriter::Layout::Compact);
  write_export_review(bare, testing::clean_review());
  // A clean review has no cameraPosition key at all.
  EXPECT_EQ(bare.text(),
            R"({"camera":"","defects":[],"duration":30.0,"material":"","note":"","printerModel":"","verdict":"clean"})");
}

}  // namespace
}  // namespace korvane::velquist
