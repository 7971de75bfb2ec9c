#include "printer_http/frames.h"

#include <gtest/gtest.h>

#include "printer_http/http_text.h"

using namespace korvane::hub::printer_http;

namespace {

std::string frame(std::string_view meta, std::string_view body = {}) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(meta.size());
  f += static_cast<char>(n >> 24);
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += meta;
  f += body;
  return f;
}

}  // namespace

TEST(FetchFrames, RefusedFrames) {
  struct Case {
    std::string frame;
    std::string error_prefix;
  };
  const std::string m = R"({"id":"a","url":"http://10.0.0.1/","method":"GET"})";
  const Case cases[] = {
      {"", "Malformed frame: no length prefix"},
      {std::string("\0\0\0", 3), "Malformed frame: no length prefix"},
      {std::string("\0\0\0\x0a", 4) + "123456789", "Malformed frame: metadata runs past the frame"},
      {std::string("\0\0\0\0", 4), "Malformed frame: [json.exception.parse_error"},
      {frame(R"({"url":"http://10.0.0.1/","method":"GET"})"), "Malformed frame: missing field `id`"},
      {frame(R"({"id":"a","method":"GET"})"), "Malformed frame: missing field `url`"},
      {frame(R"({"id":"a","url":"u"})"), "Malformed frame: missing field `method`"},
      {frame(R"({"id":1,"url":"u","method":"GET"})"), "Malformed frame: invalid type: integer `1`, expected a string"},
      {frame(R"({"id":"a","id":"b","url":"u","method":"GET"})"), "Malformed frame: duplicate key \"id\""},
      {frame(R"({"id":"a","url":"u","method":"GET","x":1,"x":2})"), "Malformed frame: duplicate key \"x\""},
      {frame(m + " x"), "Malformed frame: [json.exception.parse_error"},
      {frame(R"([1,2])"), "Malformed frame: invalid type: sequence, expected a map"},
      {frame(R"({"id":"a","url":"u","method":"GET","headers":null})"), "Malformed frame: invalid type: null"},
      {frame(R"({"id":"a","url":"u","method":"GET","headers":[["a"]]})"), "Malformed frame: invalid length 1"},
      {frame(R"({"id":"a","url":"u","method":"GET","headers":[["a","b","c"]]})"), "Malformed frame: invalid length 3"},
      {frame(R"({"id":"a","url":"u","method":"GET","headers":[["a",1]]})"), "Malformed frame: invalid type: integer"},
      {frame("{\"id\":\"\xff\",\"url\":\"u\",\"method\":\"GET\"}"), "Malformed frame: [json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    auto r = decode_fetch_frame(c.frame);
    ASSERT_FALSE(r.ok()) << c.error_prefix;
    EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
  }
}

TEST(FetchFrames, AcceptedFrames) {
  auto r = decode_fetch_frame(frame(" {\"id\":\"a\",\"url\":\"http://10.0.0.1/\",\"method\":\"GET\",\"extra\":[1]}\n", "BODY"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->meta.id, "a");
  EXPECT_EQ(r->meta.method, "GET");
  EXPECT_TRUE(r->meta.headers.empty());
  EXPECT_EQ(r->body, "BODY");

  r = decode_fetch_frame(frame(R"({"id":"a","url":"u","method":"PUT","headers":[["X-A","1"],["x-a","2"],["B",""]]})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->meta.headers, (HeaderPairs{{"X-A", "1"}, {"x-a", "2"}, {"B", ""}}));
  EXPECT_EQ(r->body, "");
}

TEST(FetchFrames, ReplyFrameOfA204) {
  korvane::net::Head head;
  head.status = 204;
  head.url = *korvane::base::parse_url("http://10.0.0.1:7125/x");
  head.headers = {{"Server", "x"}};
  auto bytes = encode_fetch_frame(fetch_reply_meta(head, true), "");
  ASSERT_TRUE(bytes.ok());
  const std::string json =
      R"({"status":204,"statusText":"No Content","url":"http://10.0.0.1:7125/x","headers":[["server","x"]],"done":true})";
  std::string expected = frame(json);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);
}

TEST(FetchFrames, ReplyHeadersGroupedByFirstAppearance) {
  korvane::net::Head head;
  head.status = 599;
  head.url = *korvane::base::parse_url("http://10.0.0.1/");
  head.headers = {{"Set-Cookie", "a=1"}, {"X-Y", "\xff"}, {"set-cookie", "b=2"}, {"Content-Type", "text/plain"}};
  auto meta = fetch_reply_meta(head, false);
  EXPECT_EQ(meta.status_text, "");
  EXPECT_EQ(meta.headers,
            (HeaderPairs{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-y", "\xEF\xBF\xBD"}, {"content-type", "text/plain"}}));
  auto bytes = encode_fetch_frame(meta, "body");
  ASSERT_TRUE(bytes.ok());
  std::string text(bytes->begin(), bytes->end());
  EXPECT_NE(text.find(R"("statusText":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("done":false})"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "body");
}

TEST(FetchFrames, ReasonPhrasesKeepTheOlderWordings) {
  EXPECT_EQ(reason_phrase(203).value_or(""), "Non Authoritative Information");
  EXPECT_EQ(reason_phrase(413).value_or(""), "Payload Too Large");
  EXPECT_EQ(reason_phrase(422).value_or(""), "Unprocessable Entity");
  EXPECT_EQ(reason_phrase(418).value_or(""), "I'm a teapot");
  EXPECT_FALSE(reason_phrase(599));
  EXPECT_FALSE(reason_phrase(306));
}

TEST(HttpText, LossyUtf8ReplacesMaximalSubparts) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xEF\xBF\xBD");           // truncated sequence: one mark
  EXPECT_EQ(utf8_lossy("\xe2\x82x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(utf8_lossy("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: each byte
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(is_valid_utf8("Привет"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
}
