/*
 * Exercises the head parser, the Content-Length reconciliation, the body rule and the header text
 * helpers through fixed tables of lines and header lists. Each row gets a fresh parser or Head, so
 * one case cannot leak state into the next.
 */
#include "net/head.h"

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "net/headers.h"

using namespace korvane::net;

TEST(HeadParser, KeepsTheFinalHeadInOrder) {
  HeadParser p;
  // The interim 100 head and its X-Interim header are dropped at its blank line. The folded "
  // two" joins X-Folded with one space, and the padded length is trimmed to "12".
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n",
                           "Set-Cookie: a=1\r\n", "set-cookie: b=2\r\n", "X-Folded: one\r\n", "  two\r\n",
                           "Content-Length:  12 \r\n", "\r\n"})
    ASSERT_TRUE(p.feed(line)) << line;
  ASSERT_TRUE(p.complete());
  EXPECT_EQ(p.status(), 404);
  EXPECT_EQ(p.reason(), "Not Found");
  Head head;
  head.headers = p.take_headers();
  // Both Set-Cookie spellings stay, in arrival order and as sent, with no merging by case.
  EXPECT_EQ(head.headers, (HeaderList{{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"X-Folded", "one two"}, {"Content-Length", "12"}}));
  EXPECT_EQ(head.content_length(), 12u);
  EXPECT_FALSE(head.header("X-Interim"));
  // Trailers after the body change nothing.
  EXPECT_TRUE(p.feed("X-Trailer: 1\r\n"));
}

TEST(HeadParser, EarlyHintsAreInterim) {
  HeadParser p;
  // 103 is interim like 100, so its Link header must not survive into the final list.
  for (const char* line : {"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                           "Content-Length: 5\r\n"}) {
    ASSERT_TRUE(p.feed(line)) << line;
    // complete stays false even after the 200 line and its header, until the final blank line
    // arrives.
    EXPECT_FALSE(p.complete());
  }
  ASSERT_TRUE(p.feed("\r\n"));
  ASSERT_TRUE(p.complete());
  EXPECT_EQ(p.status(), 200);
  EXPECT_EQ(p.take_headers(), (HeaderList{{"Content-Length", "5"}}));
}

TEST(HeadParser, RefusesLinesThatAreNoHead) {
  // Rows with a null second line must fail on the first; the others must pass the status line and
  // fail on the second.
  struct Case {
    const char* first;
    const char* second;
  } cases[] = {
      {"HTTP/1.1 20 OK\r\n", nullptr}, {"HTTP/1.1 2000 OK\r\n", nullptr}, {"HTTP/1.1\r\n", nullptr},
      {"X-Before: 1\r\n", nullptr},   {"HTTP/1.1 200 OK\r\n", ": no name\r\n"}, {"HTTP/1.1 200 OK\r\n", "no colon\r\n"},
      {"HTTP/1.1 200 OK\r\n", " folded first\r\n"},
  };
  for (const auto& c : cases) {
    HeadParser p;
    bool ok = p.feed(c.first);
    if (c.second) {
      ASSERT_TRUE(ok) << c.first;
      ok = p.feed(c.second);
    }
    EXPECT_FALSE(ok) << c.first << (c.second ? c.second : "");
    EXPECT_FALSE(p.complete());
  }
  HeadParser h2;
  // An HTTP/2 status line has no reason text, which the parser accepts and leaves empty.
  EXPECT_TRUE(h2.feed("HTTP/2 204\r\n"));
  EXPECT_TRUE(h2.feed("\r\n"));
  EXPECT_EQ(h2.status(), 204);
  EXPECT_EQ(h2.reason(), "");
}

// content_length turns every error into nullopt, so the conflicting, negative, empty and oversized
// rows expect no length.
TEST(Head, ContentLengthMustBeOneNumber) {
  struct Case {
    HeaderList headers;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {{}, std::nullopt},
      {{{"Content-Length", "7"}, {"content-length", "7"}}, 7},
      {{{"Content-Length", "7"}, {"Content-Length", "8"}}, std::nullopt},
      // A list of one value is that value.
      {{{"Content-Length", "7, 7"}}, 7},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "99999999999999999999999"}}, std::nullopt},
      {{{"Content-Length", "262144"}}, 262144},
      {{{"content-length", " 7 "}}, 7},
      {{{"Content-Length", "1,2"}}, std::nullopt},
      // A transfer coding overrides any length, in whichever order the two arrive.
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, std::nullopt},
      {{{"Content-Length", "5"}, {"transfer-encoding", "gzip, chunked"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Head h;
    h.headers = c.headers;
    // The first header's value labels a failing row.
    EXPECT_EQ(h.content_length(), c.length) << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

TEST(Head, DeclaredLengthsThatDisagreeCannotFrameABody) {
  struct Case {
    HeaderList headers;
    std::string error;  // empty: the length below
    std::optional<std::uint64_t> length;
  } cases[] = {
      {{}, "", std::nullopt},
      {{{"Content-Length", "11"}, {"content-length", "11"}}, "", 11},
      {{{"Content-Length", "11,11"}, {"Content-Length", " 11 , 11 "}}, "", 11},
      {{{"Content-Length", "5"}, {"Content-Length", "11"}}, "invalid reply framing: Content-Length 5 and 11 differ", {}},
      {{{"Content-Length", "11"}, {"Content-Length", "5"}}, "invalid reply framing: Content-Length 11 and 5 differ", {}},
      {{{"Content-Length", "5, 11"}}, "invalid reply framing: Content-Length 5 and 11 differ", {}},
      {{{"Content-Length", "5,"}}, "invalid reply framing: a Content-Length is no length", {}},
      {{{"Content-Length", "5"}, {"Content-Length", "x"}}, "invalid reply framing: a Content-Length is no length", {}},
  };
  // Error texts are compared exactly, including the order in which the two values first disagree.
  for (const auto& c : cases) {
    auto got = declared_length(c.headers);
    const std::string what = c.headers.empty() ? "none" : c.headers[0].second;
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << what << ": " << got.error();
      EXPECT_EQ(*got, c.length) << what;
    } else {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(got.error(), c.error) << what;
    }
  }
  // HEAD, 1xx, 204 and 304 carry no body; the lowercase "head" is not HEAD, so its reply does.
  for (const auto& [method, status, body] : std::vector<std::tuple<std::string, int, bool>>{
           {"GET", 200, true}, {"HEAD", 200, false}, {"head", 200, true}, {"GET", 204, false},
           {"GET", 304, false}, {"GET", 101, false}, {"POST", 500, true}})
    EXPECT_EQ(reply_has_body(method, status), body) << method << " " << status;
}

TEST(Headers, TextRules) {
  EXPECT_TRUE(is_token("X-Api-Key"));
  for (const char* bad : {"", "Bad Name", "a:b", "é", "a\r"}) EXPECT_FALSE(is_token(bad)) << bad;
  // Control bytes, DEL and high bytes pass; only CR, LF and NUL are refused.
  EXPECT_TRUE(is_header_value("Bearer a\tb \x01\x7f\xff"));
  // The NUL case needs the explicit length 3, or the string would stop at the NUL.
  for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_FALSE(is_header_value(bad));
  for (const char* name : {"Host", "content-length", "Transfer-Encoding", "CONNECTION", "Expect", "TE"})
    EXPECT_TRUE(is_framing_header(name)) << name;
  // Keep-Alive is no framing the library writes: a caller that passes it on sends it.
  for (const char* name : {"Content-Type", "Authorization", "Accept", "Keep-Alive"})
    EXPECT_FALSE(is_framing_header(name)) << name;
  HeaderList h{{"A", "1"}, {"b", "2"}, {"a", "3"}};
  // find_header returns the first match regardless of case, and remove_header drops every match.
  EXPECT_EQ(find_header(h, "a"), "1");
  remove_header(h, "A");
  EXPECT_EQ(h, (HeaderList{{"b", "2"}}));
}
