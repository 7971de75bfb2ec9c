// Fuzz target for what the device plugin reads from outside: settings.json, which must read back
// to the same map once written, and ifconfig's output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "plugins/device/identity.h"
#include "plugins/device/settings_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::plugins::device;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)ether_address(input);
  auto values = parse_settings(input);
  if (!values) return 0;
  const auto text = settings_text(*values);
  auto again = parse_settings(text);
  if (!again || *again != *values) {
    std::fprintf(stderr, "written settings do not read back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
