#pragma once
// Verification of minisign signatures: Ed25519 over the message, or over its BLAKE2b-512 hash
// (the prehashed form minisign writes by default), plus the global signature that binds the
// trusted comment.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::shell::plugins {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// A public key: either the key line alone (base64) or a whole public-key file (its untrusted
// comment line, then the key line).
base::Result<MinisignKey> parse_minisign_key(std::string_view text);

// The configured form of the key: the base64 text of a whole public-key file.
base::Result<MinisignKey> decode_minisign_key(std::string_view base64_text);

// Checks `message` against the text of a signature file (untrusted comment, signature line,
// trusted comment, global signature). Success only when both signatures verify under `key`.
base::Status minisign_verify(const MinisignKey& key, std::string_view signature_file, std::string_view message);

}  // namespace korvane::shell::plugins
