#pragma once
// The primitives of the WireGuard protocol: BLAKE2s (hash, keyed MAC, HMAC and the HKDF-style
// KDF built on it), X25519, ChaCha20-Poly1305 from OpenSSL and XChaCha20-Poly1305 from libsodium.
// Every secret lives in a Secret, which wipes itself when dropped.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <openssl/crypto.h>
#include <openssl/types.h>

namespace korvane::wg {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using PublicKey = std::array<std::uint8_t, kKeySize>;

// Fixed-size key material that is cleansed on destruction and on wipe().
template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(Bytes from) { assign(from); }
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret& operator=(const Secret& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  ~Secret() { wipe(); }

  void assign(Bytes from) {
    bytes_.fill(0);
    for (std::size_t i = 0; i < N && i < from.size(); ++i) bytes_[i] = from[i];
  }
  void wipe() { OPENSSL_cleanse(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  Bytes bytes() const { return Bytes(bytes_.data(), N); }
  MutableBytes mutable_bytes() { return MutableBytes(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey = Secret<kKeySize>;

// Constant-time equality; different lengths are unequal.
bool equal_ct(Bytes a, Bytes b);

// BLAKE2s-256 over the concatenation of the parts.
bool hash(std::span<std::uint8_t, kHashSize> out, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output (MAC1, MAC2 and the cookie value).
bool mac(std::span<std::uint8_t, kMacSize> out, Bytes key, std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256.
bool hmac(std::span<std::uint8_t, kHashSize> out, Bytes key, std::initializer_list<Bytes> parts);
// KDF1/2/3 of the protocol: up to three 32-byte outputs from a chaining key and an input; pass
// nullptr for the outputs not wanted. The outputs may alias the key.
bool kdf(Bytes key, Bytes input, SecretKey* out1, SecretKey* out2 = nullptr, SecretKey* out3 = nullptr);

// ChaCha20-Poly1305 with the 96-bit nonce 0^32 || little-endian counter. `out` gets the
// ciphertext and tag (plaintext size + 16); open writes the plaintext (ciphertext size - 16).
bool aead_seal(Bytes key, std::uint64_t counter, Bytes plaintext, Bytes ad, std::uint8_t* out);
bool aead_open(Bytes key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out);

// XChaCha20-Poly1305 (cookie replies).
bool xaead_seal(Bytes key, std::span<const std::uint8_t, kXNonceSize> nonce, Bytes plaintext, Bytes ad,
                std::uint8_t* out);
bool xaead_open(Bytes key, std::span<const std::uint8_t, kXNonceSize> nonce, Bytes sealed, Bytes ad,
                std::uint8_t* out);

// X25519: the public key of a private key, and the shared secret (fails on an all-zero result).
bool x25519_public(const SecretKey& private_key, PublicKey& out);
bool x25519(const SecretKey& private_key, const PublicKey& peer, SecretKey& shared);

// One direction of a transport keypair: the key is expanded once into an OpenSSL context, so a
// packet costs only its nonce set-up and the cipher pass.
class TransportCipher {
 public:
  enum class Direction { Seal, Open };
  TransportCipher(const SecretKey& key, Direction direction);
  ~TransportCipher();
  TransportCipher(const TransportCipher&) = delete;
  TransportCipher& operator=(const TransportCipher&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  // Encrypts the plaintext followed by `zero_padding` (< 16) zero bytes; writes
  // plaintext.size() + zero_padding + 16 bytes.
  bool seal(std::uint64_t counter, Bytes plaintext, std::size_t zero_padding, std::uint8_t* out);
  // Writes sealed.size() - 16 bytes; false when the tag does not match.
  bool open(std::uint64_t counter, Bytes sealed, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Direction direction_;
};

}  // namespace korvane::wg
