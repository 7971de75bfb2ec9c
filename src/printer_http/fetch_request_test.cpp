#include <gtest/gtest.h>

#include "printer_http/fetch.h"

using namespace korvane;
using namespace korvane::hub::printer_http;

namespace {

base::Result<Request> build(HeaderPairs headers, std::string method = "GET", std::string body = "",
                            std::optional<std::string> origin = std::nullopt) {
  FetchMeta meta{"id", "http://10.0.0.1/", std::move(method), std::move(headers)};
  return build_printer_request(meta, *base::parse_url(meta.url), std::move(body), origin);
}

}  // namespace

TEST(PrinterRequest, HeaderFilter) {
  auto r = build({{"Accept-Charset", "x"}, {"Accept-Encoding", "br"}, {"Access-Control-Request-Headers", "x"},
                  {"Access-Control-Request-Method", "x"}, {"Connection", "close"}, {"Content-Length", "9"},
                  {"Cookie", "a\nb"}, {"Date", "x"}, {"DNT", "1"}, {"Expect", "100-continue"}, {"Host", "evil"},
                  {"Origin", "x"}, {"Referer", "x"}, {"Set-Cookie", "x"}, {"TE", "x"}, {"Trailer", "x"},
                  {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"}, {"Via", "x"}, {"Proxy-Authorization", "x"},
                  {"Sec-Fetch-Mode", "cors"}, {"Keep-Alive", "timeout=5"}, {"User-Agent", "page"},
                  {"X-Api-Key", "k"}, {"X-Two", "1"}, {"x-two", "2"}, {"X-Empty", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->headers, (HeaderPairs{{"keep-alive", "timeout=5"}, {"user-agent", "page"}, {"x-api-key", "k"},
                                     {"x-two", "1"}, {"x-two", "2"}, {"x-empty", ""}}));
}

TEST(PrinterRequest, Refusals) {
  struct Case {
    HeaderPairs headers;
    std::string method;
    std::optional<std::string> origin;
    std::string error;
  };
  const Case cases[] = {
      {{{"Bad Name", "x"}}, "GET", {}, "Invalid header name: Bad Name"},
      {{{"", "x"}}, "GET", {}, "Invalid header name: "},
      {{{"X-Line", "a\nb"}}, "GET", {}, "Invalid value for header x-line"},
      {{{"X-Cr", "a\rb"}}, "GET", {}, "Invalid value for header x-cr"},
      {{{"X-Nul", std::string("a\0b", 3)}}, "GET", {}, "Invalid value for header x-nul"},
      {{{"X-Del", "a\x7f"}}, "GET", {}, "Invalid value for header x-del"},
      {{}, "GE T", {}, "Invalid method: GE T"},
      {{}, "", {}, "Invalid method: "},
      {{}, "GET", std::string("http://a\nb"), "Invalid webview origin: http://a\nb"},
  };
  for (const auto& c : cases) {
    auto r = build(c.headers, c.method, "", c.origin);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // Latin-1 bytes and tabs are allowed in values.
  EXPECT_TRUE(build({{"X-A", "\tcaf\xe9"}}).ok());
}

TEST(PrinterRequest, EmptyBodiesRangeAndOrigin) {
  auto post = build({}, "POST");
  EXPECT_EQ(post->headers, (HeaderPairs{{"content-length", "0"}}));
  EXPECT_EQ(build({}, "PUT")->headers, (HeaderPairs{{"content-length", "0"}}));
  EXPECT_TRUE(build({}, "PATCH")->headers.empty());
  EXPECT_TRUE(build({}, "post")->headers.empty());  // methods are case-sensitive
  EXPECT_TRUE(build({}, "POST", "x")->headers.empty());
  EXPECT_EQ(build({{"Range", "bytes=0-9"}})->headers, (HeaderPairs{{"range", "bytes=0-9"}, {"accept-encoding", "identity"}}));
  auto with_origin = build({}, "GET", "", std::string("http://app.localhost"));
  EXPECT_EQ(with_origin->headers, (HeaderPairs{{"origin", "http://app.localhost"}}));
  EXPECT_EQ(build({}, "POST", "abc")->body, "abc");
}

TEST(PrinterRequest, WebviewOrigin) {
  EXPECT_EQ(webview_origin("http://app.localhost/index.html?x#y").value_or(""), "http://app.localhost");
  EXPECT_EQ(webview_origin("https://10.0.0.1:8443/a").value_or(""), "https://10.0.0.1:8443");
  EXPECT_EQ(webview_origin("http://10.0.0.1:80/a").value_or(""), "http://10.0.0.1");
  EXPECT_EQ(webview_origin("korvane://app/index.html").value_or(""), "korvane://localhost");
  EXPECT_FALSE(webview_origin(""));
  EXPECT_FALSE(webview_origin("::"));
}
