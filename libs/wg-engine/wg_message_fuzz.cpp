// Reads arbitrary bytes as one datagram: through the message reader, then through a session's
// decapsulation (which also authenticates), so every message type, truncated or oversized,
// takes its refusal path without reading past the datagram.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "wg-engine/message.h"
#include "wg-engine/session.h"
#include "wg-engine/test_support.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::wg;
  static korvane::base::ManualClock clock;
  static testing::FakeRandom random(7);
  static Session session(
      [] {
        SessionConfig c;
        c.private_key = testing::key_from_byte(1);
        c.peer_public_key = testing::public_of(testing::key_from_byte(2));
        return c;
      }(),
      clock, random);
  const Bytes datagram(data, size);
  const auto parsed = parse_message(datagram);
  if (parsed) {
    if (const auto* d = std::get_if<DataMessage>(&*parsed)) check(d->encrypted.size() + kDataHeaderSize == size);
    if (std::holds_alternative<InitiationMessage>(*parsed)) check(size == kInitiationSize);
    if (std::holds_alternative<ResponseMessage>(*parsed)) check(size == kResponseSize);
    if (std::holds_alternative<CookieReplyMessage>(*parsed)) check(size == kCookieReplySize);
  }
  std::vector<std::uint8_t> out(65536);
  const Output o = session.decapsulate(std::nullopt, datagram, out);
  if (!parsed && size > 0) check(o.kind == ResultKind::Err && o.error == ErrorKind::InvalidMessage);
  if (o.kind != ResultKind::Err && o.kind != ResultKind::Done)
    check(o.bytes.data() >= out.data() && o.bytes.data() + o.bytes.size() <= out.data() + out.size());
  return 0;
}
