// The socket table reader on arbitrary text: it answers or not, and never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh_tunnel/peer_uid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::hub::ssh::SocketEnd a;
  a.address = {127, 0, 0, 1};
  a.port = 0xD431;
  korvane::hub::ssh::SocketEnd b;
  b.address = {127, 0, 0, 1};
  b.port = 2222;
  (void)korvane::hub::ssh::socket_uid(text, false, a, b);
  (void)korvane::hub::ssh::socket_uid(text, true, a, b);
  return 0;
}
