/*
 * Checks the endpoint rule against a table of URLs, including WHATWG host normal forms (hex,
 * octal, shortened and percent-encoded IPv4, userinfo and backslash tricks). It also checks that
 * the returned URL is the normalised one the request will use, and that refused or unparsable
 * input produces the exact expected error message.
 */
#include "lib/endpoint.h"

#include <gtest/gtest.h>

using korvane::hub::check_printer_endpoint;

namespace {
// Passed to every check; only https URLs whose parsed host equals this are admitted.
constexpr const char* kHub = "hub.korvane.tech";
}

TEST(CheckPrinterEndpoint, AdmitsOnlyPrinterNetworksAndTheHub) {
  // One row per URL, with whether the check must admit it.
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"http://192.168.1.20:7125/any/path?x=1", true},
      {"http://172.32.0.1/", false},
      {"http://172.31.255.255/", true},
      {"http://172.16.0.1/", true},
      {"http://172.15.255.255/", false},
      {"http://100.127.0.1/", true},
      {"http://100.128.0.1/", false},
      {"http://100.63.0.1/", false},
      {"http://169.254.10.10/", true},
      {"http://127.0.0.1/", true},
      {"http://10.0.0.5/", true},
      {"http://8.8.8.8/", false},
      {"http://localhost/", false},
      {"http://printer.local/", false},
      {"http://[::1]/", true},
      {"http://[::1]:7125/x", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[fe80::1]/", false},
      {"http://[::ffff:10.0.0.5]/", false},
      {"https://10.0.0.5/", false},
      {"https://hub.korvane.tech/api", true},
      {"https://HUB.korvane.tech/api", true},   // host names are lower-cased first
      {"https://hub.korvane.tech.evil.com/", false},
      {"http://hub.korvane.tech/", false},
      {"ftp://10.0.0.5/", false},
      {"ws://10.0.0.5/", false},
      // WHATWG normal forms: the host the request goes to is the host that was checked.
      {"http://0x7f.1/", true},           // 127.0.0.1
      {"http://3232235777/", true},       // 192.168.1.1
      {"http://10.1/", true},             // 10.0.0.1
      {"http://192.168.1.1./", true},
      {"HTTP://10.0.0.5", true},
      {"http://user:pw@10.0.0.5/", true},
      {"http://10.0.0.5@8.8.8.8/", false},  // userinfo, host 8.8.8.8
      {"http://192.168.1.10\\@evil.com/", true},  // backslash ends the host: 192.168.1.10
      {"http://8.8.8.8\\@10.0.0.5/", false},
      {"http://%31%30.0.0.5/", true},
      {"http://0300.0250.1.1/", true},    // octal 192.168.1.1
      {"http://10.0.0.5.example.com/", false},
      {"http://\xef\xbc\x91\xef\xbc\x90.0.0.5/", true},  // full-width "１０": 10.0.0.5
  };
  for (const auto& c : cases) {
    auto r = check_printer_endpoint(c.url, kHub);
    // On a mismatch, the output names the URL and, for a refusal, the error text, so the failing
    // row is easy to find.
    EXPECT_EQ(r.ok(), c.admitted) << c.url << (r.ok() ? "" : " -> " + r.error());
    // A refused row must carry the Blocked message, so every refused row in this table has to
    // parse and then fail the host rule; an unparsable row would fail here with an Invalid URL
    // message.
    if (!c.admitted && !r.ok()) {
      EXPECT_EQ(r.error(), std::string("Blocked: ") + c.url + " is not a trusted printer endpoint");
    }
  }
}

TEST(CheckPrinterEndpoint, HandsBackTheNormalisedUrl) {
  auto r = check_printer_endpoint("http://0x7f.1:7125/a/../b", kHub);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->href(), "http://127.0.0.1:7125/b");
  auto tricky = check_printer_endpoint("http://192.168.1.10\\@evil.com/", kHub);
  ASSERT_TRUE(tricky.ok());
  EXPECT_EQ(tricky->host, "192.168.1.10");
}

TEST(CheckPrinterEndpoint, Messages) {
  // The refusal quotes the input unchanged, while parse failures carry the parser's own message
  // after "Invalid URL:".
  EXPECT_EQ(check_printer_endpoint("ftp://10.0.0.5/x", kHub).error(),
            "Blocked: ftp://10.0.0.5/x is not a trusted printer endpoint");
  // The refusal quotes the text as received, not the normalised URL.
  EXPECT_EQ(check_printer_endpoint("HTTP://LOCALHOST", kHub).error(),
            "Blocked: HTTP://LOCALHOST is not a trusted printer endpoint");
  // Without a scheme the text is relative, and it cannot parse without a base.
  EXPECT_EQ(check_printer_endpoint("10.0.0.5/file", kHub).error(), "Invalid URL: relative URL without a base");
  // file and mailto URLs do parse but have an empty host or none, so they stop at the host check
  // before any scheme is looked at.
  EXPECT_EQ(check_printer_endpoint("file:///etc/passwd", kHub).error(), "Invalid URL: missing host");
  EXPECT_EQ(check_printer_endpoint("mailto:a@10.0.0.5", kHub).error(), "Invalid URL: missing host");
  // An octet above 255 makes the parse fail, which is a different error from a refusal.
  EXPECT_EQ(check_printer_endpoint("http://256.0.0.1/", kHub).error(), "Invalid URL: invalid IPv4 address");
}
