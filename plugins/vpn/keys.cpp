#include "plugins/vpn/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/file_lock.h"
#include "base/process.h"
#include "platform/folders.h"
#include "plugins/vpn/registration.h"

namespace korvane::plugins::vpn {

namespace {

constexpr const char* kAppFolder = "tech.korvane.hub";

// Wipes key bytes held in a string when it goes out of scope.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

base::Result<std::string> x25519_public(std::string_view raw) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!key) return base::err("X25519 key could not be made");
  unsigned char pub[32];
  size_t len = sizeof pub;
  const bool ok = EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == sizeof pub;
  EVP_PKEY_free(key);
  if (!ok) return base::err("X25519 public key could not be derived");
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(pub), sizeof pub));
}

// The key text of the file's content: unprotected, or a plain text of an earlier installation.
std::optional<std::string> key_text_of(const KeyStoreContext& ctx, const std::string& content) {
  std::string text;
  if (platform::is_protected(content)) {
    if (!ctx.protection) return std::nullopt;
    auto plain = ctx.protection->unprotect(content);
    if (!plain.ok()) return std::nullopt;
    text = std::move(*plain);
  } else {
    text = content;
  }
  if (base::utf8_lossy(text) != text) return std::nullopt;
  return text;
}

// Every write of the key file holds its lock; `held` says that the caller took it already (a
// second lock of one file in one process would wait for itself).
using Held = bool;

// Protected form only: without a protection the file is not written at all.
base::Status write_key_file(const KeyStoreContext& ctx, const std::filesystem::path& path, std::string_view key,
                            Held held) {
  if (!ctx.protection) return base::err("no user data protection");
  auto sealed = ctx.protection->protect(key);
  if (!sealed.ok()) return std::move(sealed).take_error();
  std::optional<base::FileLock> lock;
  if (!held) {
    auto taken = base::FileLock::acquire(path.parent_path(), kKeyFile);
    if (!taken.ok()) return std::move(taken).take_error();
    lock.emplace(std::move(*taken));
  }
  return base::replace_file_atomic(path.parent_path(), kKeyFile, *sealed);
}

// A key file left in the clear by an earlier installation is sealed at its first read, unless
// another writer replaced it meanwhile. A failure leaves it as it was, for the next read.
void seal_plain_key_file(const KeyStoreContext& ctx, const std::filesystem::path& path, const std::string& plain,
                         std::string_view key, Held held) {
  if (!ctx.protection) return;
  auto sealed = ctx.protection->protect(key);
  if (!sealed.ok()) return;
  std::optional<base::FileLock> lock;
  if (!held) {
    auto taken = base::FileLock::acquire(path.parent_path(), kKeyFile);
    if (!taken.ok()) return;
    lock.emplace(std::move(*taken));
  }
  auto again = base::read_file(path);
  if (!again.ok()) return;
  Wiped now{std::move(*again)};
  if (now.bytes != plain) return;
  (void)base::replace_file_atomic(path.parent_path(), kKeyFile, *sealed);
}

void print(const KeyStoreContext& ctx, const std::string& line) {
  if (ctx.print) ctx.print(line);
}

}  // namespace

KeyStoreContext system_key_store_context(std::shared_ptr<platform::DataProtection> protection) {
  KeyStoreContext ctx;
  ctx.local_data_dir = [] { return platform::local_data_dir(); };
  ctx.protection = std::move(protection);
  ctx.credentials = make_secret_service_credential_store();
  return ctx;
}

base::Result<std::filesystem::path> key_file_path(const KeyStoreContext& ctx) {
  // Without a local data folder there is no home either, so no profile folder to fall back to.
  auto local = ctx.local_data_dir ? ctx.local_data_dir() : base::Result<std::filesystem::path>(base::err("none"));
  if (!local.ok()) return base::err("Cannot determine local data directory");
  const auto folder = *local / kAppFolder;
  if (auto st = base::create_private_dirs(folder); !st.ok())
    return base::err(fmt::format("Failed to create app data dir: {}", st.error()));
  return folder / kKeyFile;
}

namespace {

std::optional<std::string> load_key(const KeyStoreContext& ctx, Held held) {
  if (auto path = key_file_path(ctx); path.ok()) {
    auto content = base::read_file(*path);
    if (content.ok()) {
      Wiped raw{std::move(*content)};
      if (auto text = key_text_of(ctx, raw.bytes)) {
        Wiped whole{std::move(*text)};
        auto trimmed = base::trim_unicode_space(whole.bytes);
        if (!trimmed.empty()) {
          if (!platform::is_protected(raw.bytes)) seal_plain_key_file(ctx, *path, raw.bytes, trimmed, held);
          print(ctx, "[keys] Private key loaded from file");
          return std::string(trimmed);
        }
      }
    }
  }
  if (ctx.credentials) {
    if (auto opened = ctx.credentials->open(); !opened.ok()) {
      print(ctx, fmt::format("[keys] Keyring init failed: {}", opened.error()));
    } else {
      auto secret = ctx.credentials->read(kKeyService, kKeyUser);
      if (secret.ok() && secret->has_value()) {
        print(ctx, "[keys] Private key loaded from OS keyring");
        // Heals the primary copy; a failure here changes nothing for the caller.
        if (auto path = key_file_path(ctx); path.ok()) (void)write_key_file(ctx, *path, **secret, held);
        return std::move(**secret);
      }
      if (!secret.ok()) print(ctx, fmt::format("[keys] Keyring read failed: {}", secret.error()));
    }
  }
  print(ctx, "[keys] No private key found in file or keyring");
  return std::nullopt;
}

base::Status store_key(const KeyStoreContext& ctx, std::string_view private_key, Held held) {
  auto path = key_file_path(ctx);
  if (!path.ok()) return std::move(path).take_error();
  if (auto st = write_key_file(ctx, *path, private_key, held); !st.ok())
    return base::err(fmt::format("Failed to write key file: {}", st.error()));
  print(ctx, fmt::format("[keys] Private key stored in file: {}", path->string()));
  if (!ctx.credentials) return {};
  if (auto opened = ctx.credentials->open(); !opened.ok()) {
    print(ctx, fmt::format("[keys] Keyring init failed (non-critical): {}", opened.error()));
    return {};
  }
  if (auto st = ctx.credentials->write(kKeyService, kKeyUser, private_key); st.ok())
    print(ctx, "[keys] Private key also stored in OS keyring");
  else
    print(ctx, fmt::format("[keys] Keyring store failed (non-critical): {}", st.error()));
  return {};
}

}  // namespace

std::optional<std::string> private_key_load(const KeyStoreContext& ctx) { return load_key(ctx, false); }

base::Status private_key_store(const KeyStoreContext& ctx, std::string_view private_key) {
  return store_key(ctx, private_key, false);
}

// Under the lock, so that a key being stored and checked meanwhile is not taken away from it.
void private_key_delete(const KeyStoreContext& ctx) {
  auto path = key_file_path(ctx);
  std::optional<base::FileLock> lock;
  if (path.ok()) {
    if (auto taken = base::FileLock::acquire(path->parent_path(), kKeyFile); taken.ok()) lock.emplace(std::move(*taken));
    ::unlink(path->c_str());
  }
  if (!ctx.credentials || !ctx.credentials->open().ok()) return;
  if (auto removed = ctx.credentials->erase(kKeyService, kKeyUser); !removed.ok())
    print(ctx, fmt::format("[keys] Keyring delete warning: {}", removed.error()));
}

base::Result<KeyPair> keypair_generate() {
  Wiped raw{std::string(32, '\0')};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.bytes.data()), static_cast<int>(raw.bytes.size())) != 1)
    return base::err("Failed to generate key: no secure random numbers");
  auto pub = x25519_public(raw.bytes);
  if (!pub.ok()) return std::move(pub).take_error();
  return KeyPair{base::base64_encode(raw.bytes), std::move(*pub)};
}

base::Result<std::string> keys_generate_and_store(const KeyStoreContext& ctx, const KeyRecord& record) {
  auto path = key_file_path(ctx);
  if (!path.ok()) return std::move(path).take_error();
  // One lock from the store to the record: another process's key can neither replace this one
  // before it is checked nor end up in the record beside this one's file.
  auto lock = base::FileLock::acquire(path->parent_path(), kKeyFile);
  if (!lock.ok()) return base::err(fmt::format("Failed to write key file: {}", lock.error()));
  auto pair = keypair_generate();
  if (!pair.ok()) return std::move(pair).take_error();
  Wiped generated{std::move(pair->private_key)};
  if (auto st = store_key(ctx, generated.bytes, true); !st.ok()) return std::move(st).take_error();
  auto loaded = load_key(ctx, true);
  const bool found = loaded.has_value();
  Wiped back{found ? std::move(*loaded) : std::string()};
  if (!found || back.bytes != generated.bytes)
    return base::err("Key storage verification failed: stored key doesn't match");
  print(ctx, fmt::format("[keys] Key verified OK, public_key={}...", pair->public_key.substr(0, 20)));
  if (record)
    if (auto st = record(pair->public_key); !st.ok()) return std::move(st).take_error();
  return std::move(pair->public_key);
}

base::Result<std::string> public_key_from_private(std::string_view private_key) {
  auto raw = base::base64_decode(private_key);
  if (!raw.ok()) return base::err(fmt::format("Invalid base64 private key: {}", raw.error()));
  Wiped bytes{std::move(*raw)};
  if (bytes.bytes.size() != 32) return base::err("Private key must be 32 bytes");
  return x25519_public(bytes.bytes);
}

base::Result<std::optional<std::string>> stored_public_key(const KeyStoreContext& ctx) {
  auto loaded = private_key_load(ctx);
  if (!loaded) return std::optional<std::string>{};
  Wiped key{std::move(*loaded)};
  auto pub = public_key_from_private(key.bytes);
  if (!pub.ok()) return std::move(pub).take_error();
  return std::optional<std::string>{std::move(*pub)};
}

}  // namespace korvane::plugins::vpn
