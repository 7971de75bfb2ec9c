#include "printer_http/network_rule.h"

#include <gtest/gtest.h>

using namespace korvane::hub::printer_http;

TEST(PrinterNetwork, Rule) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"http://172.31.255.255:8080/", nullptr},
      {"http://100.127.0.1/", nullptr},
      {"http://10.0.0.1:7125/printer/info", nullptr},
      {"http://127.0.0.2:1/", nullptr},
      {"http://192.168.1.5./", nullptr},  // a trailing dot is still the address
      {"http://0xC0.168.1.1/", nullptr},  // so is a hexadecimal spelling
      {"http://172.32.0.1/", "Blocked: http://172.32.0.1/ is outside the printer network"},
      {"http://100.128.0.1/", "Blocked: http://100.128.0.1/ is outside the printer network"},
      {"http://169.254.1.1/", "Blocked: http://169.254.1.1/ is outside the printer network"},
      {"https://192.168.1.10/", "Blocked: https://192.168.1.10/ is outside the printer network"},
      {"http://localhost/", "Blocked: http://localhost/ is outside the printer network"},
      {"http://[::1]/", "Blocked: http://[::1]/ is outside the printer network"},
      {"http://8.8.8.8/", "Blocked: http://8.8.8.8/ is outside the printer network"},
      {"HTTP://LOCALHOST:80/a", "Blocked: http://localhost/a is outside the printer network"},
      {"http://\xef\xbc\xacocalhost/", "Blocked: http://localhost/ is outside the printer network"},  // "Ｌ"
      {"ftp://10.0.0.1/", "Blocked: ftp://10.0.0.1/ is outside the printer network"},
      {"http://192.168.1.10\\@evil.com/", nullptr},  // backslash ends the host in http URLs
      {"http://admin:secret@8.8.8.8/a", "Blocked: http://8.8.8.8/a is outside the printer network"},
      {"not a url", "Invalid URL: "},
      {"http://1.2.3.4.5/", "Invalid URL: "},
  };
  for (const auto& c : cases) {
    auto r = parse_printer_url(c.url);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.url << ": " << (r.ok() ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().substr(0, std::string(c.error).size()), c.error) << c.url;
    EXPECT_EQ(r.error().find("secret"), std::string::npos) << c.url;
  }
  auto odd = parse_printer_url("http://192.168.1.10\\@evil.com/");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->href(), "http://192.168.1.10/@evil.com/");
}
