// Parses arbitrary bytes as an SSDP datagram from a few senders and checks what an accepted
// announcement promises: an upper-case serial of 8 to 32 letters and digits, a private host,
// text fields of 1 to 128 bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "korvane-bambu/ssdp.h"

namespace {

using korvane::bambu::Ipv4Address;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(const std::string& text) { check(!text.empty() && text.size() <= 128); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Ipv4Address sources[] = {{{192, 168, 1, 7}}, {{127, 0, 0, 1}}, {{8, 8, 8, 8}}};
  for (const Ipv4Address& source : sources) {
    const auto a = korvane::bambu::ssdp_parse_notify(std::span(data, size), source);
    if (!a) continue;
    check(size <= korvane::bambu::kMaxSsdpDatagram);
    check(a->serial.size() >= 8 && a->serial.size() <= 32);
    for (char c : a->serial) check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
    check(a->host.is_private());
    check(source.is_private() || a->host != source);
    check_text(a->model_code);
    if (a->device_name) check_text(*a->device_name);
    if (a->firmware) check_text(*a->firmware);
    check(korvane::bambu::parse_ipv4(a->host.text()) == a->host);
  }
  return 0;
}
