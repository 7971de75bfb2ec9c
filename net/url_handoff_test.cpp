// The library is handed the serialisation of our parsed URL; it must read it back as we wrote it,
// so what our checks saw is what goes on the wire.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include "base/url.h"

using namespace korvane;

TEST(UrlHandoff, TheLibraryReadsOurSerialisationUnchanged) {
  for (const char* text : {
           "http://127.0.0.1:7125/printer/files?path=a%20b&x=1",
           "HTTP://User:P%40ss@LOCALHOST:80/./a/../b/%2e%2E/c",
           "https://hub.korvane.test/api/v1/%E2%82%AC?q=\"quoted\"&r={x}",
           "http://0x7f.1/",
           "http://[::FFFF:127.0.0.1]:8080/x",
           "http://192.168.1.20:7125/a\\b?c d",
           "https://host_with_underscore.test/",
           "http://10.0.0.1/path;params?",
           "https://id.korvane.test:8443/if/flow/default/?query=next%3D%2F",
       }) {
    auto url = base::parse_url(text);
    ASSERT_TRUE(url.ok()) << text;
    const std::string href = url->href();
    CURLU* h = curl_url();
    ASSERT_EQ(curl_url_set(h, CURLUPART_URL, href.c_str(), CURLU_PATH_AS_IS), CURLUE_OK) << href;
    char* back = nullptr;
    ASSERT_EQ(curl_url_get(h, CURLUPART_URL, &back, 0), CURLUE_OK) << href;
    std::string seen = back;
    curl_free(back);
    char* host = nullptr;
    curl_url_get(h, CURLUPART_HOST, &host, 0);
    EXPECT_EQ(std::string(host), url->host) << href;
    curl_free(host);
    curl_url_cleanup(h);
    // The library leaves out a port that is the scheme's default and an empty query, as the
    // request line does; everything else reads back byte for byte.
    std::string expected = href;
    if (expected.back() == '?') expected.pop_back();
    EXPECT_EQ(seen, expected) << text;
  }
}
