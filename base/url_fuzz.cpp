// Fuzz target for the URL parser: any input either fails or parses to a URL whose serialisation
// parses again to the same URL (the href is a fixed point).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = korvane::base::parse_url(input);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = korvane::base::parse_url(href);
  if (!again) {
    std::fprintf(stderr, "href %s of a parsed URL fails to parse: %s\n", href.c_str(),
                 again.error().c_str());
    std::abort();
  }
  if (again->href() != href || *again != *url) {
    std::fprintf(stderr, "href %s parses to a different URL, href %s\n", href.c_str(),
                 again->href().c_str());
    std::abort();
  }
  return 0;
}
