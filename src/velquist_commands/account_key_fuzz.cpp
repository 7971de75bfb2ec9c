// Fuzz target for the account key of an access token: any input is refused with one of the three
// session texts, or gives a key that reads back as a JSON array of the issuer and a non-empty
// subject.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "velquist_commands/account_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::hub::labels;
  auto key = account_key_of_token(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!key.ok()) {
    if (key.error() != kInvalidSession && key.error() != kMissingIdentity && key.error() != kMissingIssuer) {
      std::fprintf(stderr, "unexpected failure text: %s\n", key.error().c_str());
      std::abort();
    }
    return 0;
  }
  auto parsed = korvane::base::json::parse_strict(*key);
  if (!parsed.ok() || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() ||
      !(*parsed)[1].is_string() || (*parsed)[1].get_ref<const std::string&>().empty()) {
    std::fprintf(stderr, "key does not read back: %s\n", key->c_str());
    std::abort();
  }
  return 0;
}
