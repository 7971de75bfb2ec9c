#pragma once
// What the encoder and the decoder share around their AES-256-GCM context: the data key (wiped
// when they go), the context keyed for one container's salt, and the failure that ends a walk.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kvx-format/encoder.h"
#include "kvx-format/format.h"

namespace korvane::kvx {

template <typename Stage>
struct SegmentCipher {
  explicit SegmentCipher(const DataKey& k) : data_key(k) {}
  ~SegmentCipher() {
    OPENSSL_cleanse(data_key.data(), data_key.size());
    EVP_CIPHER_CTX_free(ctx);
  }
  SegmentCipher(const SegmentCipher&) = delete;
  SegmentCipher& operator=(const SegmentCipher&) = delete;

  KvxResult<Piece> fail(KvxError e) {
    stage = Stage::Failed;
    error = e;
    return e;
  }

  // Keys the context with the segment key of `salt`; the derived key is wiped at once.
  bool init(const Salt& salt, bool encrypt) {
    SegmentKey key = kvx_derive_key(data_key, salt);
    ctx = EVP_CIPHER_CTX_new();
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    return ok;
  }

  DataKey data_key;
  EVP_CIPHER_CTX* ctx = nullptr;
  Stage stage = Stage::Header;
  KvxError error;
};

}  // namespace korvane::kvx
