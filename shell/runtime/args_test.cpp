/*
 * Tests the argument readers' exact error wording, bytes payloads, optional strings, record
 * readers, channel arguments and case-insensitive headers. Each call is built with a fixed command
 * name so the expected messages can be compared in full.
 */
#include "shell/runtime/args.h"

#include <gtest/gtest.h>

using namespace korvane::shell;

namespace {
// Fixes the command name so every expected message names `stage_gcode_open`.
Invoke call_with(Body body) {
  Invoke c;
  c.command = "stage_gcode_open";
  c.body = std::move(body);
  return c;
}
}  // namespace

TEST(Args, UnsignedKeyMessages) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {R"({})", "invalid args `size` for command `stage_gcode_open`: command stage_gcode_open missing required key size"},
      {R"({"size":null})", "invalid args `size` for command `stage_gcode_open`: invalid type: null, expected u64"},
      {R"({"size":1.5})", "invalid args `size` for command `stage_gcode_open`: invalid type: floating point `1.5`, expected u64"},
      {R"({"size":-1})", "invalid args `size` for command `stage_gcode_open`: invalid value: integer `-1`, expected u64"},
      {R"({"size":"1"})", "invalid args `size` for command `stage_gcode_open`: invalid type: string \"1\", expected u64"},
  };
  // The args text goes into the assertion output, so a failing case names itself.
  for (const auto& c : cases) {
    auto call = call_with(Json::parse(c.args));
    auto r = Args(call).u64("size");
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error(), c.message);
  }
  // The largest u64 must still read, showing the range check admits the full unsigned range.
  auto ok = call_with(Json::parse(R"({"size":18446744073709551615})"));
  EXPECT_EQ(*Args(ok).u64("size"), 18446744073709551615ull);
}

TEST(Args, BytesPayloadHasNoKeys) {
  // Even a key name that would be valid fails, because a bytes payload has no keys at all.
  auto call = call_with(Bytes{1, 2});
  EXPECT_EQ(Args(call).string("fileName").error(),
            "invalid args `fileName` for command `stage_gcode_open`: command stage_gcode_open expected a value for key "
            "fileName but the IPC call used a bytes payload");
}

TEST(Args, OptionalStringTreatsNullAndAbsenceAlike) {
  auto absent = call_with(Json::object());
  auto null = call_with(Json::parse(R"({"authToken":null})"));
  auto given = call_with(Json::parse(R"({"authToken":"t"})"));
  // Both the absent key and an explicit null read as success with no value, not as errors.
  EXPECT_FALSE(Args(absent).optional_string("authToken")->has_value());
  EXPECT_FALSE(Args(null).optional_string("authToken")->has_value());
  EXPECT_EQ(**Args(given).optional_string("authToken"), "t");
}

TEST(Args, RecordReaderMessageBecomesTheReason) {
  auto call = call_with(Json::parse(R"({"source":{"kind":1}})"));
  std::function<korvane::base::Result<int>(const Json&)> reader = [](const Json&) -> korvane::base::Result<int> {
    return korvane::base::err("missing field `recordingId`");
  };
  // The reader's message is kept verbatim as the reason.
  EXPECT_EQ(Args(call).record<int>("source", reader).error(),
            "invalid args `source` for command `stage_gcode_open`: missing field `recordingId`");
}

TEST(Args, ChannelArgument) {
  auto call = call_with(Json::parse(R"({"progress":"__CHANNEL__:42","bad":"__CHANNEL__:x"})"));
  EXPECT_EQ(*Args(call).channel_id("progress"), 42u);
  // A non-numeric suffix fails rather than reading as 0.
  EXPECT_FALSE(Args(call).channel_id("bad").ok());
}

TEST(Headers, CaseInsensitive) {
  Headers h;
  h.set("Printer-Upload-Id", "u1");
  EXPECT_EQ(*h.get("printer-upload-id"), "u1");
  // Setting the same name in another case replaces the value instead of adding a second entry,
  // which the size check confirms.
  h.set("PRINTER-UPLOAD-ID", "u2");
  EXPECT_EQ(*h.get("Printer-Upload-Id"), "u2");
  EXPECT_EQ(h.all().size(), 1u);
  EXPECT_FALSE(h.get("Gcode-Stage-Id").has_value());
}
