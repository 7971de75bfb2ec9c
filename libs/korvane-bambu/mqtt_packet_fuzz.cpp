// Reads arbitrary bytes as a stream of broker packets. The first byte picks how the stream is cut
// into reads and whether a small size limit applies, so one corpus covers splits and limits.
// Every QoS 0 message read is written again and must read back the same.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvane-bambu/mqtt_packet.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_round_trip(const korvane::bambu::Publish& p) {
  if (p.qos != 0) return;
  auto bytes = korvane::bambu::encode_publish(p.topic, p.payload, p.retain);
  check(bytes.ok());
  check(bytes->size() == korvane::bambu::publish_packet_size(p.topic, p.payload));
  korvane::bambu::PacketReader reader(bytes->size());
  std::span<const std::uint8_t> input(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto again = reader.next(input);
  check(again.ok() && again->has_value() && input.empty());
  check(std::get<korvane::bambu::Publish>(**again) == p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + (data[0] & 0x3f);
  const std::size_t limit = (data[0] & 0x40) ? 64 : 1'048'576;
  korvane::bambu::PacketReader reader(limit);
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  while (!stream.empty()) {
    std::span<const std::uint8_t> input = stream.first(std::min(step, stream.size()));
    stream = stream.subspan(input.size());
    while (!input.empty()) {
      const std::size_t before = input.size();
      auto next = reader.next(input);
      if (!next) return 0;  // the stream is dead after an error
      check(input.size() < before);
      if (!*next) break;
      if (const auto* p = std::get_if<korvane::bambu::Publish>(&**next)) check_round_trip(*p);
      check(!korvane::bambu::debug_text(**next).empty());
    }
  }
  return 0;
}
