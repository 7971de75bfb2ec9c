#include "printer_http/head.h"

#include <gtest/gtest.h>

#include "printer_http/error.h"

using namespace korvane::hub::printer_http;

TEST(ReplyHead, InterimHeadsAreSkipped) {
  HeadParser p;
  for (const char* line : {"HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                           "Content-Length: 5\r\n", "X-Folded: a\r\n", "  b\r\n"}) {
    EXPECT_TRUE(p.feed(line)) << line;
    EXPECT_FALSE(p.complete());
  }
  EXPECT_TRUE(p.feed("\r\n"));
  EXPECT_TRUE(p.complete());
  EXPECT_EQ(p.status(), 200);
  EXPECT_EQ(p.take_headers(), (HeaderPairs{{"Content-Length", "5"}, {"X-Folded", "a b"}}));
}

TEST(ReplyHead, ContentLength) {
  struct Case {
    HeaderPairs headers;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {{{"Content-Length", "262144"}}, 262144},
      {{{"content-length", " 7 "}}, 7},
      {{{"Content-Length", "7"}, {"content-length", "7"}}, 7},
      {{{"Content-Length", "7"}, {"content-length", "8"}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", "1,2"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{}, std::nullopt},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, std::nullopt},
      {{{"Content-Length", "5"}, {"transfer-encoding", "gzip, chunked"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    ResponseHead h;
    h.headers = c.headers;
    EXPECT_EQ(h.content_length(), c.length);
  }
}

TEST(ReplyHead, RedirectTargetResolvesAgainstTheAnsweringUrl) {
  ResponseHead h;
  h.url = *korvane::base::parse_url("http://10.0.0.1:8080/a/b?x");
  h.status = 302;
  h.headers = {{"Location", "../c"}};
  EXPECT_EQ(redirect_location(h)->href(), "http://10.0.0.1:8080/c");
  h.headers = {{"Location", "http://10.0.0.2/"}};
  EXPECT_EQ(redirect_location(h)->href(), "http://10.0.0.2/");
  h.status = 200;
  EXPECT_FALSE(redirect_location(h));
  h.status = 307;
  h.headers = {};
  EXPECT_FALSE(redirect_location(h));
  h.headers = {{"Location", "http://[::1"}};
  EXPECT_FALSE(redirect_location(h));
}

TEST(ErrorChain, JoinsCauses) {
  EXPECT_EQ(error_chain_string(ClientError{"A", nullptr}), "A");
  auto c = std::make_shared<const ClientError>(ClientError{"C", nullptr});
  auto b = std::make_shared<const ClientError>(ClientError{"B", c});
  EXPECT_EQ(error_chain_string(ClientError{"A", b}), "A: B: C");
}
