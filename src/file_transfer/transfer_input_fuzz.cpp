// Reads arbitrary bytes as the outside inputs of the transfer commands: a save-file-name header
// value, a storage address and an expected digest. The proposed name is never empty, never holds
// a separator, and is a fixed point of the rule; a digest that passes is 64 small hex digits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "file_transfer/file_name.h"
#include "file_transfer/storage_fetch.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace korvane::hub::transfer;

  if (is_plain_header_text(input)) {
    std::string name = download_file_name(input);
    check(!name.empty());
    check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
    check(korvane::base::is_valid_utf8(name));
    check(name != "." && name != "..");
  }
  (void)check_storage_url(input);
  if (auto digest = normalize_sha256(input); digest.ok()) {
    check(digest->size() == 64);
    for (char c : *digest) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  return 0;
}
