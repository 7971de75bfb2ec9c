// Fuzz target for the registration file reader: any input either is refused or reads to a record
// whose written text reads back to the same record (less the never-written private key).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "plugins/vpn/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::plugins::vpn;
  auto state = parse_registration_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  state->private_key.reset();
  const auto text = registration_state_text(*state);
  auto again = parse_registration_state(text);
  if (!again || *again != *state) {
    std::fprintf(stderr, "written record does not read back: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
