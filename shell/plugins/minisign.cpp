/*
 * Parses minisign public keys and checks signature files against a message with OpenSSL's Ed25519.
 * A key line is base64 of 42 bytes, cut into a 2-byte algorithm tag, an 8-byte key id and a
 * 32-byte public key; decode_minisign_key only adds an outer base64 layer before the same parse.
 * minisign_verify first checks the four-line shape and the key id, then runs two Ed25519 checks in
 * turn: one over the message or its BLAKE2b-512 hash, chosen by the signature's tag, and one over
 * the signature plus the trusted comment. No state is kept between calls.
 */
#include "shell/plugins/minisign.h"

#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.h"

namespace korvane::shell::plugins {

namespace {

// Both prefixes include their trailing space and are matched case-sensitively at the start of a
// line.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n' and strips one trailing '\r'. "a\r\nb\n" gives {"a", "b"}, because the final
// newline empties the text and ends the loop, while "a\n\nb" keeps the empty middle line. Empty
// text gives no lines at all.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// `sig` must point at 64 bytes. Ed25519 takes the whole message in one DigestVerify with no
// digest. Any OpenSSL failure, such as a key it refuses, reads as a failed verification rather
// than as a separate error.
bool ed25519_verify(const std::array<std::uint8_t, 32>& pk, const std::uint8_t* sig, const void* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const unsigned char*>(msg), len) == 1;
}

// Returns the 64 raw hash bytes. A build of OpenSSL without BLAKE2b-512, or an output of any other
// length, becomes an error instead of a short hash.
base::Result<std::string> blake2b512(std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (EVP_Digest(message.data(), message.size(), out, &out_len, EVP_blake2b512(), nullptr) != 1 || out_len != 64)
    return base::err("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

}  // namespace

// One line is taken as the key line itself. Two lines are accepted only when the first is an
// untrusted comment. Three or more lines are refused.
base::Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = split_lines(text);
  std::string_view key_line;
  if (lines.size() == 1) key_line = lines[0];
  else if (lines.size() == 2 && starts_with(lines[0], kUntrusted)) key_line = lines[1];
  else return base::err("not a minisign public key");
  auto raw = base::base64_decode(key_line);
  // 42 bytes is 2 tag bytes, 8 key id bytes and 32 key bytes, matching the offsets copied below.
  if (!raw.ok() || raw->size() != 42) return base::err("not a minisign public key");
  if (raw->compare(0, 2, "Ed") != 0) return base::err("unsupported minisign key algorithm");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

// The outer base64 must decode to the text of a whole key file (or a lone key line), which the
// plain parser then reads.
base::Result<MinisignKey> decode_minisign_key(std::string_view base64_text) {
  auto text = base::base64_decode(base64_text);
  if (!text.ok()) return base::err("the update key is not base64 text");
  return parse_minisign_key(*text);
}

base::Status minisign_verify(const MinisignKey& key, std::string_view signature_file, std::string_view message) {
  auto lines = split_lines(signature_file);
  // A final newline leaves no extra line; anything after the fourth line is not ours.
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return base::err("not a minisign signature");
  auto sig = base::base64_decode(lines[1]);
  // 74 bytes is a 2-byte tag, the 8-byte key id and the 64-byte signature at offset 10.
  if (!sig.ok() || sig->size() != 74) return base::err("not a minisign signature");
  auto global = base::base64_decode(lines[3]);
  if (!global.ok() || global->size() != 64) return base::err("not a minisign signature");

  // "Ed" signs the message itself; "ED" signs its BLAKE2b-512 hash.
  std::string_view alg(sig->data(), 2);
  if (alg != "Ed" && alg != "ED") return base::err("unsupported minisign signature algorithm");
  // The key id is compared before any cryptography, so a file signed with another key fails with
  // its own message.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return base::err("signature made with another key");
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data() + 10);

  bool good = false;
  if (alg == "ED") {
    auto hash = blake2b512(message);
    if (!hash.ok()) return std::move(hash).take_error();
    good = ed25519_verify(key.public_key, sig_bytes, hash->data(), hash->size());
  } else {
    good = ed25519_verify(key.public_key, sig_bytes, message.data(), message.size());
  }
  if (!good) return base::err("signature verification failed");

  // The trusted comment is bound by a second signature over the signature and the comment.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment.append(lines[2].substr(kTrusted.size()));
  if (!ed25519_verify(key.public_key, reinterpret_cast<const std::uint8_t*>(global->data()), signed_comment.data(),
                      signed_comment.size()))
    return base::err("trusted comment signature verification failed");
  return {};
}

}  // namespace korvane::shell::plugins
