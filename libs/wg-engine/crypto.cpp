/*
 * Implements the primitives declared in crypto.h on OpenSSL's provider API, with libsodium for
 * XChaCha20-Poly1305. Algorithms are fetched once into function-local statics and reused. A failed
 * fetch stays nullptr, and callers turn it into a false return. hash streams its parts into a
 * digest. mac and hmac share mac_run, and kdf chains hmac calls. ChaCha20-Poly1305 comes in two
 * forms: aead_seal/aead_open create and free a context per call, while TransportCipher keys one
 * context at construction and only sets the nonce for each packet. Failure is always reported as
 * false.
 */
#include "wg-engine/crypto.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

namespace korvane::wg {

namespace {

// Fetched once: an implicit fetch on every packet would cost a provider lookup each time.
const EVP_CIPHER* chacha_poly() {
  // A function-local static is initialised once, even across threads. A failed fetch is not
  // retried for the life of the process.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

const EVP_MD* blake2s() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

// Fetches on every call; it is reached only from the two static initialisers below, so each MAC is
// fetched once.
EVP_MAC* mac_algorithm(const char* name) {
  return EVP_MAC_fetch(nullptr, name, nullptr);
}

EVP_MAC* blake2s_mac() {
  static EVP_MAC* m = mac_algorithm("BLAKE2SMAC");
  return m;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* m = mac_algorithm("HMAC");
  return m;
}

// Four zero bytes, then the counter little-endian. Counter 0x0102 gives 00 00 00 00 02 01 00 00 00
// 00 00 00.
void nonce_of(std::uint64_t counter, std::uint8_t (&nonce)[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Keys the MAC, feeds the non-empty parts in order, and requires exactly out_size bytes from
// final. The context is freed on every path once it exists.
bool mac_run(EVP_MAC* algorithm, const OSSL_PARAM* params, Bytes key, std::initializer_list<Bytes> parts,
             std::uint8_t* out, std::size_t out_size) {
  if (algorithm == nullptr) return false;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
  if (ctx == nullptr) return false;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1;
  for (Bytes part : parts) {
    if (!ok) break;
    if (!part.empty()) ok = EVP_MAC_update(ctx, part.data(), part.size()) == 1;
  }
  std::size_t written = 0;
  ok = ok && EVP_MAC_final(ctx, out, &written, out_size) == 1 && written == out_size;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// Sealing writes the ciphertext body and then the 16-byte tag at out + body. Opening treats the
// last 16 input bytes as the tag and writes only the body.
bool aead_one_shot(bool seal, Bytes key, std::uint64_t counter, Bytes input, Bytes ad, std::uint8_t* out) {
  if (key.size() != kKeySize || chacha_poly() == nullptr) return false;
  if (!seal && input.size() < kTagSize) return false;
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  // Example: opening 48 bytes yields a 32-byte body.
  const std::size_t body = seal ? input.size() : input.size() - kTagSize;
  int n = 0;
  bool ok;
  if (seal) {
    // The associated data goes in with a null output buffer before any body bytes; the tag is read
    // only after final.
    ok = EVP_EncryptInit_ex2(ctx, chacha_poly(), key.data(), nonce, nullptr) == 1 &&
         (ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
         (body == 0 || EVP_EncryptUpdate(ctx, out, &n, input.data(), static_cast<int>(body)) == 1) &&
         EVP_EncryptFinal_ex(ctx, out + body, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + body) == 1;
  } else {
    // The tag is set after the body is decrypted and before final, which is where it is verified.
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, input.data() + body, kTagSize);
    ok = EVP_DecryptInit_ex2(ctx, chacha_poly(), key.data(), nonce, nullptr) == 1 &&
         (ad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
         (body == 0 || EVP_DecryptUpdate(ctx, out, &n, input.data(), static_cast<int>(body)) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, out + body, &n) == 1;
    // A rejected open leaves no decrypted bytes in out.
    if (!ok && body > 0) OPENSSL_cleanse(out, body);
  }
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

// The length check is not constant-time; only the byte comparison is.
bool equal_ct(Bytes a, Bytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool hash(std::span<std::uint8_t, kHashSize> out, std::initializer_list<Bytes> parts) {
  if (blake2s() == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestInit_ex2(ctx, blake2s(), nullptr) == 1;
  for (Bytes part : parts) {
    if (!ok) break;
    if (!part.empty()) ok = EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  }
  unsigned int written = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &written) == 1 && written == kHashSize;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool mac(std::span<std::uint8_t, kMacSize> out, Bytes key, std::initializer_list<Bytes> parts) {
  // Asks BLAKE2SMAC for a 16-byte output; mac_run then checks that exactly 16 were written.
  std::size_t size = kMacSize;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  return mac_run(blake2s_mac(), params, key, parts, out.data(), kMacSize);
}

bool hmac(std::span<std::uint8_t, kHashSize> out, Bytes key, std::initializer_list<Bytes> parts) {
  // A mutable array because the param constructor takes char*. Length 0 lets OpenSSL take the
  // string's length itself.
  char digest[] = "BLAKE2S-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  return mac_run(hmac_algorithm(), params, key, parts, out.data(), kHashSize);
}

// t0 = HMAC(key, input), t1 = HMAC(t0, 0x01), t2 = HMAC(t0, t1 || 0x02), t3 = HMAC(t0, t2 ||
// 0x03). The outputs are assigned only after every step succeeds, so an output may share storage
// with key. The locals wipe themselves on return.
bool kdf(Bytes key, Bytes input, SecretKey* out1, SecretKey* out2, SecretKey* out3) {
  SecretKey t0, t1, t2, t3;
  if (!hmac(std::span<std::uint8_t, kHashSize>(t0.data(), kHashSize), key, {input})) return false;
  const std::uint8_t one = 1, two = 2, three = 3;
  if (!hmac(std::span<std::uint8_t, kHashSize>(t1.data(), kHashSize), t0.bytes(), {Bytes(&one, 1)})) return false;
  // t2 is also needed when only out3 is wanted, because t3 is chained from it.
  if ((out2 != nullptr || out3 != nullptr) &&
      !hmac(std::span<std::uint8_t, kHashSize>(t2.data(), kHashSize), t0.bytes(), {t1.bytes(), Bytes(&two, 1)}))
    return false;
  if (out3 != nullptr &&
      !hmac(std::span<std::uint8_t, kHashSize>(t3.data(), kHashSize), t0.bytes(), {t2.bytes(), Bytes(&three, 1)}))
    return false;
  if (out1 != nullptr) *out1 = t1;
  if (out2 != nullptr) *out2 = t2;
  if (out3 != nullptr) *out3 = t3;
  return true;
}

bool aead_seal(Bytes key, std::uint64_t counter, Bytes plaintext, Bytes ad, std::uint8_t* out) {
  return aead_one_shot(true, key, counter, plaintext, ad, out);
}

bool aead_open(Bytes key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out) {
  return aead_one_shot(false, key, counter, sealed, ad, out);
}

bool xaead_seal(Bytes key, std::span<const std::uint8_t, kXNonceSize> nonce, Bytes plaintext, Bytes ad,
                std::uint8_t* out) {
  // sodium_init may run on every call; it returns a negative value only on failure. The output is
  // plaintext.size() + 16 bytes.
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || sodium_init() < 0) return false;
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plaintext.data(), plaintext.size(), ad.data(),
                                                    ad.size(), nullptr, nonce.data(), key.data()) == 0;
}

bool xaead_open(Bytes key, std::span<const std::uint8_t, kXNonceSize> nonce, Bytes sealed, Bytes ad,
                std::uint8_t* out) {
  // Input shorter than a tag is refused before libsodium is called.
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || sealed.size() < kTagSize || sodium_init() < 0)
    return false;
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

// The 32 raw private bytes become an OpenSSL key, and exactly 32 public bytes must come back.
bool x25519_public(const SecretKey& private_key, PublicKey& out) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize);
  if (key == nullptr) return false;
  std::size_t size = out.size();
  const bool ok = EVP_PKEY_get_raw_public_key(key, out.data(), &size) == 1 && size == out.size();
  EVP_PKEY_free(key);
  return ok;
}

// The derive context is created only if the own key loaded; every failure path ends in the same
// frees and wipe below.
bool x25519(const SecretKey& private_key, const PublicKey& peer, SecretKey& shared) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), kKeySize);
  EVP_PKEY* other = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
  EVP_PKEY_CTX* ctx = own != nullptr ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  std::size_t size = kKeySize;
  // OpenSSL refuses a low-order peer point (all-zero result) in the derive step.
  bool ok = ctx != nullptr && other != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_derive_set_peer(ctx, other) == 1 && EVP_PKEY_derive(ctx, shared.data(), &size) == 1 &&
            size == kKeySize;
  if (ok) {
    // ORs every byte with no early exit, so the loop's time does not depend on where a nonzero
    // byte sits.
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < kKeySize; ++i) any |= shared.data()[i];
    ok = any != 0;
  }
  // On any failure the output holds no partial secret.
  if (!ok) shared.wipe();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(other);
  EVP_PKEY_free(own);
  return ok;
}

// Keys the context without a nonce; seal and open supply one per packet. On any failure ctx_ stays
// nullptr, ok() is false, and every later call returns false.
TransportCipher::TransportCipher(const SecretKey& key, Direction direction) : direction_(direction) {
  if (chacha_poly() == nullptr) return;
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ == nullptr) return;
  const int ok = direction == Direction::Seal ? EVP_EncryptInit_ex2(ctx_, chacha_poly(), key.data(), nullptr, nullptr)
                                              : EVP_DecryptInit_ex2(ctx_, chacha_poly(), key.data(), nullptr, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

TransportCipher::~TransportCipher() {
  // Freeing the context cleanses the expanded key held inside it.
  EVP_CIPHER_CTX_free(ctx_);
}

// out needs plaintext.size() + zero_padding + 16 bytes. For example, 5 bytes of plaintext with 11
// bytes of padding give a 16-byte body and 32 bytes written. plaintext may already sit at out,
// because memmove handles overlap.
bool TransportCipher::seal(std::uint64_t counter, Bytes plaintext, std::size_t zero_padding, std::uint8_t* out) {
  if (ctx_ == nullptr || direction_ != Direction::Seal || zero_padding >= 16) return false;
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  int n = 0;
  const std::size_t body = plaintext.size() + zero_padding;
  // One pass over the padded packet in place: a second update for the padding costs more than
  // the copy.
  if (!plaintext.empty() && plaintext.data() != out) std::memmove(out, plaintext.data(), plaintext.size());
  std::memset(out + plaintext.size(), 0, zero_padding);
  // Passing nullptr for the cipher and key keeps the expanded key and replaces only the nonce.
  return EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
         (body == 0 || EVP_EncryptUpdate(ctx_, out, &n, out, static_cast<int>(body)) == 1) &&
         EVP_EncryptFinal_ex(ctx_, out + body, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + body) == 1;
}

// The direction check matters because a context keyed for sealing cannot open.
bool TransportCipher::open(std::uint64_t counter, Bytes sealed, std::uint8_t* out) {
  if (ctx_ == nullptr || direction_ != Direction::Open || sealed.size() < kTagSize) return false;
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  std::uint8_t tag[kTagSize];
  // A 16-byte input gives an empty body, so only the tag is checked.
  const std::size_t body = sealed.size() - kTagSize;
  std::memcpy(tag, sealed.data() + body, kTagSize);
  int n = 0;
  const bool ok = EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr) == 1 &&
                  (body == 0 || EVP_DecryptUpdate(ctx_, out, &n, sealed.data(), static_cast<int>(body)) == 1) &&
                  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx_, out + body, &n) == 1;
  // Nothing unauthenticated is left in the caller's buffer.
  if (!ok && body > 0) OPENSSL_cleanse(out, body);
  // True only when the tag matched.
  return ok;
}

}  // namespace korvane::wg
