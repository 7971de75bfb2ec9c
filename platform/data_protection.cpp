/*
 * Protects data at rest with AES-256-GCM under a 32-byte per-user key that a key store keeps: the
 * Secret Service keyring or a private key file. protect asks the stores in the given order, takes
 * the first that returns or creates a key, and seals the data with a header that names that
 * store's tag. unprotect reads the tag back and asks only the store with that tag. A fetched key
 * is kept in memory per tag, so later calls skip the stores. A second mutex lets only one caller
 * at a time ask a store, so that concurrent first calls make a single key.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file.h"
#include "platform/secret_call.h"

namespace korvane::platform {

namespace {

// 0xFF never starts (or appears in) UTF-8 text.
constexpr std::string_view kMagic = "\xFFKVP\x01";
// Sealed layout: the 5-byte magic, 1 store-tag byte, the nonce, the ciphertext, then the GCM tag.
// The 6 header bytes are authenticated as associated data.
constexpr std::size_t kHeader = 6;  // magic and store tag
// A fresh 12-byte GCM nonce is drawn for every seal.
constexpr std::size_t kNonce = 12;
// The smallest sealed value, for empty plaintext, is 6 + 12 + 16 = 34 bytes. unprotect refuses
// anything shorter.
constexpr std::size_t kTag = 16;

// ---- Secret Service ----

const SecretSchema* key_schema() {
  // One string attribute, "purpose". With SECRET_SCHEMA_NONE, a lookup matches the schema name as
  // well as purpose = kPurpose, so exactly one keyring entry is meant.
  static const SecretSchema schema = {"tech.korvane.hub.DataProtection",
                                      SECRET_SCHEMA_NONE,
                                      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kPurpose = "data-protection-key";

// Takes ownership of the GError and frees it, returning its message. A null error, or one without
// a message, gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// What one call found, kept by the call itself: a call that outlives its limit writes here
// and nobody reads it.
struct SecretOutcome {
  std::string secret;
  bool found = false;
  bool stored = false;
  std::string error;
  // Wipes the base64 key text when the last owner, the caller or a late call, lets go.
  ~SecretOutcome() {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  }
};

class SecretServiceKeyStore final : public KeyStore {
 public:
  // Written into every sealed header and matched by unprotect, so it must not change once data has
  // been sealed with it.
  std::uint8_t tag() const override { return 1; }
  std::string name() const override { return "secret-service"; }
  bool unanswered() const override { return secret_service_unanswered(); }

  // The lookup runs inside run_secret_call with a cancellable. The outcome is shared so a call
  // that outlives the limit can still write safely. No error and a null secret means no key yet:
  // an empty optional, not an error.
  base::Result<std::optional<ProtectionKey>> load() override {
    auto out = std::make_shared<SecretOutcome>();
    auto st = run_secret_call([out](GCancellable* cancellable) {
      GError* error = nullptr;
      gchar* secret = secret_password_lookup_sync(key_schema(), cancellable, &error, "purpose", kPurpose, nullptr);
      if (error) {
        out->error = take_error(error);
      } else if (secret) {
        out->secret = secret;
        out->found = true;
        secret_password_free(secret);
      }
    });
    if (!st.ok()) return std::move(st).take_error();
    if (!out->error.empty()) return base::err(fmt::format("Secret Service: {}", out->error));
    if (!out->found) return std::optional<ProtectionKey>{};
    auto raw = base::base64_decode(out->secret);
    // The key is stored as base64 and must decode to exactly 32 bytes. Any other length, or
    // invalid base64, counts as damage.
    if (!raw.ok() || raw->size() != 32) return base::err("Secret Service: the stored key is damaged");
    ProtectionKey key{};
    std::memcpy(key.data(), raw->data(), key.size());
    // The decoded copy is wiped once the bytes sit in `key`.
    OPENSSL_cleanse(raw->data(), raw->size());
    return std::optional<ProtectionKey>{key};
  }

  // Loads first: a key already in the keyring wins and `fresh` is dropped, so an existing key is
  // never replaced.
  base::Result<ProtectionKey> create(const ProtectionKey& fresh) override {
    auto existing = load();
    if (!existing.ok()) return std::move(existing).take_error();
    if (*existing) return **existing;
    auto out = std::make_shared<SecretOutcome>();
    out->secret = base::base64_encode(std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()));
    auto st = run_secret_call([out](GCancellable* cancellable) {
      GError* error = nullptr;
      out->stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "KorvaneHub data protection key",
                                               out->secret.c_str(), cancellable, &error, "purpose", kPurpose,
                                               nullptr) != FALSE;
      if (error) out->error = take_error(error);
    });
    if (!st.ok()) return std::move(st).take_error();
    if (!out->error.empty()) return base::err(fmt::format("Secret Service: {}", out->error));
    if (!out->stored) return base::err("Secret Service: the key was not stored");
    // Reads back after storing, so the key returned is the one the keyring really holds.
    auto stored = load();
    if (!stored.ok()) return std::move(stored).take_error();
    if (!*stored) return base::err("Secret Service: the key was not stored");
    return **stored;
  }
};

// ---- key file ----

class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : file_(std::move(file)) {}
  // Tag 2 marks data sealed with the file's key.
  std::uint8_t tag() const override { return 2; }
  std::string name() const override { return "key-file"; }

  base::Result<std::optional<ProtectionKey>> load() override {
    // O_NOFOLLOW refuses a symbolic link at the key path. ENOENT alone means "no key yet". Any
    // other open error is reported.
    int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<ProtectionKey>{};
      return base::err(fmt::format("key file: {}", std::strerror(errno)));
    }
    ProtectionKey key{};
    std::uint8_t extra = 0;
    std::size_t got = 0;
    bool failed = false;
    // Reads exactly 32 bytes and retries on EINTR. A short file hits end of file (n == 0) early
    // and counts as damaged, as does a read error.
    while (got < key.size()) {
      ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // One more read must report end of file. A 33-byte file, for example, is refused as damaged.
    if (!failed && ::read(fd, &extra, 1) != 0) failed = true;
    ::close(fd);
    if (failed) return base::err("key file: the stored key is damaged");
    return std::optional<ProtectionKey>{key};
  }

  base::Result<ProtectionKey> create(const ProtectionKey& fresh) override {
    if (auto st = base::create_private_dirs(file_.parent_path()); !st.ok())
      return base::err(fmt::format("key file: {}", st.error()));
    // Written beside, then linked in place: two processes making a key at once keep one.
    auto temp = file_;
    temp += fmt::format(".{}.tmp", ::getpid());
    // O_EXCL with mode 0600 creates the per-process temporary only if it is absent, readable by
    // the owner alone.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::err(fmt::format("key file: {}", std::strerror(errno)));
    bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    // link fails with EEXIST when another process linked its key first. That is accepted, and the
    // reload below then returns the other process's key.
    if (ok && ::link(temp.c_str(), file_.c_str()) != 0 && errno != EEXIST) ok = false;
    // Saved before unlink, which may overwrite errno.
    int code = errno;
    ::unlink(temp.c_str());
    if (!ok) return base::err(fmt::format("key file: {}", std::strerror(code)));
    auto stored = load();
    if (!stored.ok()) return std::move(stored).take_error();
    if (!*stored) return base::err("key file: the key was not stored");
    return **stored;
  }

 private:
  std::filesystem::path file_;
};

// ---- AES-256-GCM ----

struct CipherContext {
  // EVP_CIPHER_CTX_new may return null. seal and open_sealed check ctx before using it, and the
  // destructor frees it.
  CipherContext() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
  EVP_CIPHER_CTX* ctx;
};

// Builds the header, draws the nonce and feeds the 6 header bytes as associated data, so a changed
// magic or tag fails to open. Example: 10 plaintext bytes give 6 + 12 + 10 + 16 = 44 bytes.
base::Result<std::string> seal(const ProtectionKey& key, std::uint8_t store_tag, std::string_view plain) {
  std::string out(kMagic);
  out += static_cast<char>(store_tag);
  unsigned char nonce[kNonce];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return base::err("no random numbers for the nonce");
  out.append(reinterpret_cast<const char*>(nonce), kNonce);
  CipherContext c;
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(out.data()), kHeader) != 1)
    return base::err("encryption failed");
  const std::size_t start = out.size();
  // GCM ciphertext is as long as the plaintext. The buffer is sized once for ciphertext plus tag,
  // and the tag is written right after the ciphertext.
  out.resize(start + plain.size() + kTag);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  // The update is skipped for empty plaintext. The tag still authenticates the header.
  if (!plain.empty() &&
      EVP_EncryptUpdate(c.ctx, dst, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1)
    return base::err("encryption failed");
  if (EVP_EncryptFinal_ex(c.ctx, dst + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, dst + plain.size()) != 1)
    return base::err("encryption failed");
  return out;
}

// Needs data.size() >= 34, which unprotect checks first. The nonce is at offset 6, the body
// follows, and the last 16 bytes are the tag. body_len is size − 34.
base::Result<std::string> open_sealed(const ProtectionKey& key, std::string_view data) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(data.data() + kHeader);
  const auto* body = nonce + kNonce;
  const std::size_t body_len = data.size() - kHeader - kNonce - kTag;
  std::string plain(body_len, '\0');
  CipherContext c;
  int len = 0;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), kHeader) != 1)
    return base::err("decryption failed");
  if (body_len > 0 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, body, static_cast<int>(body_len)) != 1)
    return base::err("decryption failed");
  unsigned char tag[kTag];
  std::memcpy(tag, body + body_len, kTag);
  // The expected tag is set before Final. Final fails when the key, nonce, header or body do not
  // match what was sealed.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + body_len, &len) != 1)
    return base::err("the protected data does not belong to this user's key");
  return plain;
}

class AesGcmProtection final : public DataProtection {
 public:
  explicit AesGcmProtection(std::vector<std::shared_ptr<KeyStore>> stores) : stores_(std::move(stores)) {}

  // The first store that yields a key seals the data and becomes the active store. The failure
  // reasons of the stores before it are joined with "; ".
  base::Result<std::string> protect(std::string_view plain) override {
    std::string reasons;
    for (const auto& store : stores_) {
      auto key = key_for_protect(*store);
      if (key.ok()) {
        {
          std::lock_guard lock(mutex_);
          active_ = store->name();
        }
        return seal(*key, store->tag(), plain);
      }
      reasons += (reasons.empty() ? "" : "; ") + key.error();
      // A store that is there but does not answer is not replaced by the next one: that would
      // put a new key beside the data the user keeps in the keyring. The data stays as it is.
      if (store->unanswered()) return base::err(key.error());
    }
    // With an empty store list, the loop never runs and the error is "no key store".
    return base::err(reasons.empty() ? std::string("no key store") : reasons);
  }

  base::Result<std::string> unprotect(std::string_view data) override {
    if (!is_protected(data)) return base::err("the data is not protected");
    if (data.size() < kHeader + kNonce + kTag) return base::err("the protected data is truncated");
    // The store tag is the last header byte, index 5.
    const auto tag = static_cast<std::uint8_t>(data[kHeader - 1]);
    // Only the store with a matching tag is asked. Its cache is checked again under store_mutex_,
    // because a caller ahead may have loaded the key meanwhile.
    for (const auto& store : stores_) {
      if (store->tag() != tag) continue;
      auto key = cached(*store);
      if (!key) {
        std::lock_guard asking(store_mutex_);
        key = cached(*store);
        if (!key) {
          auto loaded = store->load();
          if (!loaded.ok()) return std::move(loaded).take_error();
          // A missing key is an error here, never a reason to create one, since a new key could
          // not open this data.
          if (!*loaded) return base::err(fmt::format("{}: no key is stored", store->name()));
          key = **loaded;
          keep(tag, *key);
        }
      }
      return open_sealed(*key, data);
    }
    return base::err("the data was protected by an unknown key store");
  }

  std::string active_store() const override {
    std::lock_guard lock(mutex_);
    return active_;
  }

 private:
  // Linear search over the kept keys. keep is only reached after a miss re-checked under
  // store_mutex_, so each tag appears at most once.
  std::optional<ProtectionKey> cached(const KeyStore& store) const {
    std::lock_guard lock(mutex_);
    for (const auto& [tag, key] : keys_)
      if (tag == store.tag()) return key;
    return std::nullopt;
  }

  void keep(std::uint8_t tag, const ProtectionKey& key) {
    std::lock_guard lock(mutex_);
    keys_.emplace_back(tag, key);
  }

  // Returns the kept key, or asks the store. create may return a key the store already held
  // instead of `fresh`.
  base::Result<ProtectionKey> key_for_protect(KeyStore& store) {
    if (auto key = cached(store)) return *key;
    // One question to the stores at a time, so that two callers never make two keys; asked again
    // once it is this caller's turn, as the one before may have brought the key.
    std::lock_guard asking(store_mutex_);
    if (auto key = cached(store)) return *key;
    ProtectionKey fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) return base::err("no random numbers for a key");
    auto key = store.create(fresh);
    // The random key is wiped whether or not the store kept it.
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!key.ok()) return key;
    keep(store.tag(), *key);
    return key;
  }

  // Order is preference: protect tries the stores first to last.
  std::vector<std::shared_ptr<KeyStore>> stores_;
  // Held while a store is asked (which may wait on the keyring up to the secret-call limit).
  std::mutex store_mutex_;
  // Held only to read or add a kept key: a caller whose key is kept never waits on a store.
  mutable std::mutex mutex_;
  // Keys by store tag, filled once per tag and never removed.
  std::vector<std::pair<std::uint8_t, ProtectionKey>> keys_;
  // Name of the store whose key sealed most recently. Empty until the first protect succeeds.
  std::string active_;
};

}  // namespace

// The size check makes sure the tag byte after the 5-byte magic is present.
bool is_protected(std::string_view data) { return data.size() >= kHeader && data.substr(0, kMagic.size()) == kMagic; }

std::shared_ptr<KeyStore> make_secret_service_key_store() { return std::make_shared<SecretServiceKeyStore>(); }

std::shared_ptr<KeyStore> make_file_key_store(std::filesystem::path file) {
  return std::make_shared<FileKeyStore>(std::move(file));
}

std::shared_ptr<DataProtection> make_data_protection(std::vector<std::shared_ptr<KeyStore>> stores) {
  return std::make_shared<AesGcmProtection>(std::move(stores));
}

std::shared_ptr<DataProtection> make_user_data_protection(const std::filesystem::path& key_file) {
  // The keyring is preferred and the key file is the fallback. Their tags, 1 and 2, tell unprotect
  // which one sealed the data.
  return make_data_protection({make_secret_service_key_store(), make_file_key_store(key_file)});
}

}  // namespace korvane::platform
