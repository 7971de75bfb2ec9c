/*
 * Unit tests that pin exact texts and JSON shapes for the upload helpers: file-name reading, the
 * hub-only API URL rule, the https-only storage URL rule, container sizes and progress steps,
 * register reply parsing, the request bodies and records, HTTP error text, the per-digest cancel
 * marks and the default settings. Table-driven tests name the failing input in their message.
 */
#include "gcode_library/hub_api.h"

#include <gtest/gtest.h>

#include "gcode_library/cancelled.h"
#include "gcode_library/upload.h"

using namespace korvane::hub::gcode;

namespace {

const char* kHub = "hub.korvane.tech";

TEST(GcodeFileName, LastComponentOrRefusal) {
  struct Case {
    std::string path;
    std::string want;  // empty: refused
  } cases[] = {
      {"/home/me/part.gcode", "part.gcode"},
      {"/home/me/part.gcode/", "part.gcode"},
      {"/home/me/./part.gcode/.", "part.gcode"},
      {"C:\\Users\\me\\p.gcode", "p.gcode"},
      {"plain.gcode", "plain.gcode"},
      {"/home/me/..", ""},
      {"/", ""},
      {"", ""},
      {"/tmp/\xff.gcode", ""},
  };
  // A case with an empty want expects a refusal; rfind at position 0 checks the common message
  // prefix.
  for (const auto& c : cases) {
    auto r = gcode_file_name(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().rfind("Invalid file path: ", 0), 0u) << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
  // The invalid byte is replaced in the message, so the error text itself is valid UTF-8.
  EXPECT_EQ(gcode_file_name("/tmp/\xff.gcode").error(), "Invalid file path: /tmp/\xef\xbf\xbd.gcode");
}

TEST(HubApiUrl, HttpsToTheHubHostOnly) {
  const std::string path = "/api/v1/gcode/register";
  struct Case {
    std::string base;
    std::string want;
  } cases[] = {
      {"https://hub.korvane.tech", "https://hub.korvane.tech/api/v1/gcode/register"},
      {"https://hub.korvane.tech//", "https://hub.korvane.tech/api/v1/gcode/register"},
      {"https://hub.korvane.tech:8443/", "https://hub.korvane.tech:8443/api/v1/gcode/register"},
      {"https://hub.korvane.tech/v2/", "https://hub.korvane.tech/v2/api/v1/gcode/register"},
      {"HTTPS://HUB.korvane.TECH", "HTTPS://HUB.korvane.TECH/api/v1/gcode/register"},
      {"http://hub.korvane.tech", "Upload blocked: http://hub.korvane.tech is not the Korvane API"},
      {"https://other.example", "Upload blocked: https://other.example is not the Korvane API"},
      {"https://hub.korvane.tech.other.example", "Upload blocked: https://hub.korvane.tech.other.example is not the Korvane API"},
      {"mailto:someone", "Invalid API base: missing host"},
      {"hub.korvane.tech", "Invalid API base: relative URL without a base"},
  };
  // Success and failure are compared in one column. The longer host that only starts with the
  // hub's name shows that the host check is equality, not prefix. The uppercase base shows that
  // scheme and host are compared after parsing, while the returned text keeps its casing.
  for (const auto& c : cases) {
    auto r = hub_api_url(c.base, path, kHub);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.want) << c.base;
  }
  EXPECT_EQ(*hub_api_url("https://127.0.0.1:9/", "/x", "127.0.0.1"), "https://127.0.0.1:9/x");
}

TEST(CheckUploadUrl, AnyHttpsHost) {
  // The query comes back untouched; only the scheme is checked.
  EXPECT_EQ(*check_upload_url("https://storage.example/b/k?X-Sig=1"), "https://storage.example/b/k?X-Sig=1");
  EXPECT_EQ(check_upload_url("http://storage.example/b").error(), "Upload blocked: http://storage.example/b is not https");
  EXPECT_EQ(check_upload_url("/relative").error(), "Invalid upload URL: relative URL without a base");
}

TEST(UploadSizes, ContainerSizeAndProgressStep) {
  // Traced from the numbers: 0 bytes give 40. One full segment gives 1048576 + 40. One byte more
  // starts a second segment and adds 16 (1048633). 2.5 segments take three: 40 + 2 × 16 = 72 over
  // 2621440.
  EXPECT_EQ(expected_container_size(0), 40u);
  EXPECT_EQ(expected_container_size(1048576), 1048616u);
  EXPECT_EQ(expected_container_size(1048577), 1048633u);
  EXPECT_EQ(expected_container_size(2621440), 2621512u);
  EXPECT_EQ(progress_step(0), 1u);
  EXPECT_EQ(progress_step(399), 1u);
  EXPECT_EQ(progress_step(400), 2u);
  // 1048616 / 200 = 5243.08, truncated to 5243; below 400 the floor of 1 applies.
  EXPECT_EQ(progress_step(1048616), 5243u);
}

TEST(RegisterReply, StatusRequiredUploadUrlOptional) {
  auto exists = parse_register_reply(R"({"upload_url":"https://s/x","status":"exists","extra":[1]})");
  ASSERT_TRUE(exists.ok()) << exists.error();
  EXPECT_EQ(exists->status, "exists");
  EXPECT_EQ(exists->upload_url, "https://s/x");
  auto null_url = parse_register_reply(R"({"status":"new","upload_url":null})");
  ASSERT_TRUE(null_url.ok());
  EXPECT_FALSE(null_url->upload_url);
  EXPECT_FALSE(parse_register_reply(R"({"status":"new"})")->upload_url);

  EXPECT_EQ(parse_register_reply(R"({"upload_url":"https://s/x"})").error(), "missing field `status`");
  // A reply nested past the limit is refused, also with a member after the deep one.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // The depth is refused before the later status member is reached, so the nesting error wins over
  // a missing-field error.
  EXPECT_EQ(parse_register_reply(R"({"extra":)" + deep + R"(,"status":"new"})").error(), "nesting deeper than 127 levels");
  EXPECT_EQ(parse_register_reply(R"({"status":1})").error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(parse_register_reply(R"({"status":"new","upload_url":5})").error(),
            "invalid type: integer `5`, expected a string");
  // A non-object, empty input and truncated JSON all fail; their texts are not pinned here.
  EXPECT_FALSE(parse_register_reply("[]").ok());
  EXPECT_FALSE(parse_register_reply("").ok());
  EXPECT_FALSE(parse_register_reply("{\"status\":").ok());
}

TEST(HubBodies, MembersInOrder) {
  EXPECT_EQ(korvane::base::json::dump(register_body("p.gcode", 5, "ab")),
            R"({"filename":"p.gcode","plain_size":5,"segment_size":1048576,"sha256":"ab"})");
  korvane::kvx::DataKey dek{};
  dek.fill(0xff);
  korvane::kvx::Salt salt{};
  auto body = finalize_body(40, dek, salt);
  EXPECT_EQ(korvane::base::json::dump(body),
            R"({"cipher_size":40,"dek":"//////////////////////////////////////////8=","salt":"AAAAAAAAAAAAAAAAAAAAAA=="})");
  // 44 base64 characters ending in one "=" mean 32 key bytes; 24 ending in "==" mean 16 salt
  // bytes.
  EXPECT_EQ(body["dek"].get<std::string>().size(), 44u);
  EXPECT_EQ(body["salt"].get<std::string>().size(), 24u);
}

TEST(UploadRecords, MembersInOrder) {
  // Member order is part of what is checked, and a missing cipher size is written as null.
  EXPECT_EQ(korvane::base::json::dump(to_json(GcodeUploadResult{"ab", 3, std::nullopt, true})),
            R"({"sha256":"ab","plain_size":3,"cipher_size":null,"existed":true})");
  EXPECT_EQ(korvane::base::json::dump(to_json(GcodeUploadResult{"ab", 0, 40, false})),
            R"({"sha256":"ab","plain_size":0,"cipher_size":40,"existed":false})");
  EXPECT_EQ(korvane::base::json::dump(to_json(GcodeUploadProgress{"", "hashing", 1, 2})),
            R"({"sha256":"","stage":"hashing","done":1,"total":2})");
}

TEST(HubHttpError, BodyDecodedByItsCharset) {
  EXPECT_EQ(hub_http_error_text(403, std::nullopt, "denied"), "HTTP 403: denied");
  // A declared latin1 charset is converted to UTF-8; without a charset, invalid bytes are
  // replaced.
  EXPECT_EQ(hub_http_error_text(500, "text/plain; charset=latin1", "caf\xe9"), "HTTP 500: caf\xc3\xa9");
  EXPECT_EQ(hub_http_error_text(500, "text/plain", "a\xff"), "HTTP 500: a\xef\xbf\xbd");
  EXPECT_EQ(hub_http_error_text(502, std::nullopt, ""), "HTTP 502: ");
}

TEST(CancelledUploads, MarkPerDigest) {
  auto& marks = gcode_upload_cancels();
  // A run's ticket sees only cancels made after it began, and only for the digest named.
  auto run = marks.begin();
  marks.cancel("d1");
  EXPECT_TRUE(run.cancelled("d1"));
  EXPECT_FALSE(run.cancelled("d2"));
  // A run that starts after the cancel is not its target.
  auto later = marks.begin();
  EXPECT_FALSE(later.cancelled("d1"));
  // cancelled_since takes the raw sequence, just as the encryption worker does with its copied
  // ticket.
  EXPECT_TRUE(marks.cancelled_since("d1", run.sequence()));
}

TEST(GcodeUploadSettings, ProductionLimits) {
  GcodeUploadSettings settings;
  // These pin the defaults that upload_gcode_asset falls back on when the app holds no settings.
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(settings.request_deadline, std::chrono::seconds(1800));
  EXPECT_EQ(kBodyChannelCapacity, 2u);
  EXPECT_EQ(kUploadSegmentSize, 1048576u);
  EXPECT_EQ(kHashReadSize, 1048576u);
}

}  // namespace
