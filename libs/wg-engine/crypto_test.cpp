/*
 * Checks the crypto layer against fixed expected outputs and against itself. Several tests rebuild
 * a higher-level result from the lower-level calls (kdf from hmac, TransportCipher from
 * aead_seal), so they also fix how those functions are put together. Tampering cases check that a
 * failed open reports false and leaves no plaintext behind.
 */
#include "wg-engine/crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wg-engine/test_support.h"

namespace korvane::wg {
namespace {

using testing::from_hex;
using testing::to_hex;

// Views the string's bytes without copying, so the view is good only while `s` lives; temporaries
// passed in one call expression live long enough.
Bytes text(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(Crypto, Blake2sKnownAnswer) {
  std::array<std::uint8_t, kHashSize> out{};
  // hash takes a list of byte views and hashes them in order as one input.
  ASSERT_TRUE(hash(out, {text("abc")}));
  EXPECT_EQ(to_hex(out), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The parts are hashed as one concatenation.
  std::array<std::uint8_t, kHashSize> split{};
  // An empty part between others adds nothing, so "a" + "" + "bc" must give the same digest as
  // "abc".
  ASSERT_TRUE(hash(split, {text("a"), text(""), text("bc")}));
  EXPECT_EQ(split, out);
}

// Expected values from Python's hashlib and hmac (independent implementations).
TEST(Crypto, KeyedBlake2sAndHmacMatchPython) {
  std::array<std::uint8_t, kMacSize> m{};
  const std::string key(32, 'k');
  // The key is 32 bytes of 'k', a full-size BLAKE2s key.
  ASSERT_TRUE(mac(m, text(key), {text("abc")}));
  EXPECT_EQ(to_hex(m), "da5b50d8f2073c6d2bc49dc3f556bde3");
  std::array<std::uint8_t, kHashSize> h{};
  ASSERT_TRUE(hmac(h, text("key"), {text("The quick brown fox "), text("jumps over the lazy dog")}));
  EXPECT_EQ(to_hex(h), "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
}

// kdf is expected to be HMAC chaining: t0 = HMAC(key, input), t1 = HMAC(t0, 1), t2 = HMAC(t0, t1
// || 2), t3 = HMAC(t0, t2 || 3), with outputs a, b, c taking t1, t2, t3.
TEST(Crypto, KdfChainsHmacs) {
  // Sixty-four hex digits decode to a 32-byte key.
  const auto key = from_hex(std::string(64, '7'));
  const std::string input = "input";
  SecretKey a, b, c;
  ASSERT_TRUE(kdf(key, text(input), &a, &b, &c));
  std::array<std::uint8_t, kHashSize> t0{}, t1{}, t2{}, t3{};
  const std::uint8_t one = 1, two = 2, three = 3;
  ASSERT_TRUE(hmac(t0, key, {text(input)}));
  ASSERT_TRUE(hmac(t1, t0, {Bytes(&one, 1)}));
  ASSERT_TRUE(hmac(t2, t0, {t1, Bytes(&two, 1)}));
  ASSERT_TRUE(hmac(t3, t0, {t2, Bytes(&three, 1)}));
  EXPECT_EQ(to_hex(a.bytes()), to_hex(t1));
  EXPECT_EQ(to_hex(b.bytes()), to_hex(t2));
  EXPECT_EQ(to_hex(c.bytes()), to_hex(t3));
  // The first output may overwrite the key it came from.
  SecretKey chain(key);
  // The key and the first output are the same storage, so kdf must finish reading the key before
  // it writes the output; the handshake code relies on this when it updates its chaining key in
  // place.
  ASSERT_TRUE(kdf(chain.bytes(), text(input), &chain));
  EXPECT_EQ(to_hex(chain.bytes()), to_hex(t1));
}

// Besides the known answer, an all-zero public key must make x25519 fail and leave the shared
// secret all zero rather than holding a partial result.
TEST(Crypto, X25519KnownAnswerAndLowOrderPoint) {
  SecretKey alice(from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  PublicKey pub{};
  ASSERT_TRUE(x25519_public(alice, pub));
  EXPECT_EQ(to_hex(pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  PublicKey bob{};
  const auto bob_bytes = from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::copy(bob_bytes.begin(), bob_bytes.end(), bob.begin());
  SecretKey shared;
  ASSERT_TRUE(x25519(alice, bob, shared));
  EXPECT_EQ(to_hex(shared.bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  PublicKey zero{};
  EXPECT_FALSE(x25519(alice, zero, shared));
  EXPECT_EQ(to_hex(shared.bytes()), std::string(64, '0'));
}

TEST(Crypto, ChaChaPolyRoundTripAndTamper) {
  std::vector<std::uint8_t> key;
  // The key is the 32 bytes 0x80 through 0x9f.
  for (int i = 0x80; i < 0xa0; ++i) key.push_back(static_cast<std::uint8_t>(i));
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  const auto ad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> sealed(plain.size() + kTagSize);
  ASSERT_TRUE(aead_seal(key, 0x4746454443424140ULL, text(plain), ad, sealed.data()));
  std::vector<std::uint8_t> opened(plain.size());
  ASSERT_TRUE(aead_open(key, 0x4746454443424140ULL, sealed, ad, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), plain);
  // Flipping one ciphertext bit must fail the tag, and the check after it expects the output
  // buffer zeroed.
  sealed[3] ^= 1;
  EXPECT_FALSE(aead_open(key, 0x4746454443424140ULL, sealed, ad, opened.data()));
  EXPECT_EQ(opened, std::vector<std::uint8_t>(plain.size(), 0));  // nothing unauthenticated left
}

// The protocol's nonce layout (four zero bytes, then the little-endian counter), checked against
// Python cryptography's ChaCha20Poly1305.
TEST(Crypto, ChaChaPolyMatchesPythonForProtocolNonce) {
  std::vector<std::uint8_t> key;
  for (int i = 0x80; i < 0xa0; ++i) key.push_back(static_cast<std::uint8_t>(i));
  // Three bytes of plaintext plus the tag give the 19 bytes compared below.
  std::vector<std::uint8_t> sealed(3 + kTagSize);
  ASSERT_TRUE(aead_seal(key, 5, text("abc"), text("ad"), sealed.data()));
  EXPECT_EQ(to_hex(sealed), "528eb07d8c008ecac343c0df81093d956acf43");
}

// TransportCipher with explicit padding must equal the one-shot seal of the plaintext zero-padded
// to a multiple of 16, with empty associated data and the same counter (here the size itself).
TEST(Crypto, TransportCipherMatchesOneShotWithPadding) {
  SecretKey key(from_hex(std::string(64, 'a')));
  TransportCipher seal(key, TransportCipher::Direction::Seal);
  TransportCipher open(key, TransportCipher::Direction::Open);
  ASSERT_TRUE(seal.ok() && open.ok());
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 1420u}) {
    std::vector<std::uint8_t> plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    // Padding to the next multiple of 16: sizes 0 and 16 get 0, 1 and 17 get 15, 15 gets 1, 100
    // gets 12, and 1420 (remainder 12) gets 4.
    const std::size_t padding = (16 - size % 16) % 16;
    std::vector<std::uint8_t> padded = plain;
    padded.resize(size + padding, 0);
    std::vector<std::uint8_t> a(size + padding + kTagSize), b(a.size());
    ASSERT_TRUE(seal.seal(size, plain, padding, a.data()));
    ASSERT_TRUE(aead_seal(key.bytes(), size, padded, {}, b.data()));
    EXPECT_EQ(a, b) << size;
    std::vector<std::uint8_t> back(size + padding);
    // Opening gives back the padded plaintext, zeros included; trimming is left to the caller.
    ASSERT_TRUE(open.open(size, a, back.data()));
    EXPECT_EQ(back, padded);
    // Opening under a different counter uses a different nonce, so the tag must fail.
    EXPECT_FALSE(open.open(size + 1, a, back.data()));
  }
  // A cipher made for sealing refuses to open.
  EXPECT_FALSE(seal.open(0, std::vector<std::uint8_t>(16), nullptr));  // wrong direction
}

TEST(Crypto, XChaChaPolyRoundTripAndTamper) {
  const auto key = from_hex(std::string(64, 'c'));
  std::array<std::uint8_t, kXNonceSize> nonce{};
  // Only the last of the 24 nonce bytes is set.
  nonce[23] = 9;
  std::vector<std::uint8_t> sealed(16 + kTagSize), opened(16);
  const std::string cookie = "0123456789abcdef";
  ASSERT_TRUE(xaead_seal(key, nonce, text(cookie), text("mac1"), sealed.data()));
  ASSERT_TRUE(xaead_open(key, nonce, sealed, text("mac1"), opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), cookie);
  // Changing the associated data alone must fail the tag.
  EXPECT_FALSE(xaead_open(key, nonce, sealed, text("mac2"), opened.data()));
}

TEST(Crypto, SecretWipesAndComparesInConstantTime) {
  Secret<8> s(from_hex("0102030405060708"));
  EXPECT_EQ(to_hex(s.bytes()), "0102030405060708");
  s.wipe();
  EXPECT_EQ(to_hex(s.bytes()), "0000000000000000");
  EXPECT_TRUE(equal_ct(text("abc"), text("abc")));
  EXPECT_FALSE(equal_ct(text("abc"), text("abd")));
  // Views of different lengths compare unequal.
  EXPECT_FALSE(equal_ct(text("abc"), text("ab")));
}

}  // namespace
}  // namespace korvane::wg
