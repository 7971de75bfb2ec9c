/*
 * Gives engine tests deterministic inputs that need no real entropy or network. FakeRandom is a
 * seeded xorshift byte source that can be switched to answer zeros or to fail. Keys are built from
 * one repeated byte, and the matching public key comes from x25519_public. Hex helpers convert
 * both ways. The packet builders write minimal IPv4/UDP and IPv6 datagrams with their length
 * fields set and, for IPv4, a header checksum.
 */
#pragma once
// For tests of the engine and its peers: a repeatable random source, key helpers and packet
// builders.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wg-engine/crypto.h"
#include "wg-engine/random.h"

namespace korvane::wg::testing {

// A xorshift stream from a seed; `zeros` makes it answer zero bytes, `fail` makes it fail.
class FakeRandom final : public Random {
 public:
  // A zero seed becomes 1, because a xorshift state of zero stays zero forever.
  explicit FakeRandom(std::uint64_t seed = 1) : state_(seed ? seed : 1) {}
  bool fill(std::span<std::uint8_t> out) override {
    // With fail set, out is left unwritten.
    if (fail) return false;
    for (auto& b : out) {
      // Zero bytes do not advance the state, so clearing zeros resumes the stream where it paused.
      if (zeros) {
        b = 0;
        continue;
      }
      // Each byte advances the 64-bit state once with shifts of 13, 7 and 17, then keeps bits 24
      // to 31, so equal seeds give equal byte streams.
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      b = static_cast<std::uint8_t>(state_ >> 24);
    }
    return true;
  }
  bool zeros = false;
  bool fail = false;

 private:
  std::uint64_t state_;
};

inline SecretKey key_from_byte(std::uint8_t b) {
  std::vector<std::uint8_t> bytes(kKeySize, b);
  return SecretKey(bytes);
}

inline PublicKey public_of(const SecretKey& k) {
  PublicKey p{};
  x25519_public(k, p);
  return p;
}

// Reads two digits at a time, and a trailing odd digit is dropped; std::stoul throws if a pair
// does not start with a hex digit.
inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Lowercase, high nibble first, so a round trip of "0aFF" gives "0aff".
inline std::string to_hex(Bytes b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Sums big-endian 16-bit words, padding an odd last byte with a zero low byte, then folds carries
// back in. For example, a sum of 0x2a5f3 folds to 0xa5f5, and its complement is 0x5a0a.
inline std::uint16_t ip_checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP packet (UDP checksum left 0, which IPv4 allows).
inline std::vector<std::uint8_t> ipv4_udp(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                                          std::uint16_t sport, std::uint16_t dport, const std::string& payload) {
  const std::size_t total = 20 + 8 + payload.size();
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  // The checksum is taken while bytes 10 and 11 are still zero, as the sum requires; the UDP
  // header starts right after, at byte 20.
  const std::uint16_t sum = ip_checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  // The UDP length counts the 8-byte UDP header plus the payload.
  p[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<std::uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// An IPv6 packet with a payload of `payload_size` bytes (next header 59: no next header).
inline std::vector<std::uint8_t> ipv6_packet(std::uint8_t src_last, std::size_t payload_size) {
  // The payload bytes stay 0xab, and only the 40-byte header is zeroed.
  std::vector<std::uint8_t> p(40 + payload_size, 0xab);
  std::fill(p.begin(), p.begin() + 40, 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload_size >> 8);
  p[5] = static_cast<std::uint8_t>(payload_size);
  p[6] = 59;
  p[7] = 64;
  // The source address spans bytes 8 to 23 and the destination spans 24 to 39; only the first and
  // last byte of each is set.
  p[8] = 0xfd;
  p[23] = src_last;
  p[24] = 0xfd;
  p[39] = 1;
  return p;
}

}  // namespace korvane::wg::testing
