#include "net/status.h"

#include <gtest/gtest.h>

using korvane::net::reason_phrase;
using korvane::net::status_text;

TEST(Status, ReasonPhrasesAndTheirText) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {203, "203 Non Authoritative Information"}, {401, "401 Unauthorized"}, {425, "425 Too Early"},
      {503, "503 Service Unavailable"},           {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
  EXPECT_FALSE(reason_phrase(299).has_value());
  EXPECT_EQ(reason_phrase(413).value_or(""), "Payload Too Large");
}
