// Signature files come from the update server: any bytes must give an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/plugins/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = korvane::shell::plugins::parse_minisign_key(
      "untrusted comment: minisign public key CB074D829FB74623\n"
      "RWQjRrefgk0Hyyc3BZDAoAwOGIXnnydf9lkwYsj7wqpyYYYfzGQKHOiY\n");
  if (!key.ok()) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)korvane::shell::plugins::minisign_verify(*key, text, "package");
  return 0;
}
