/*
 * Builds OpenSSL client contexts restricted to fixed versions, suites, groups and the verifier's
 * signature schemes, and replaces the library's chain check with a callback that hands the
 * printer's certificates to a BambuVerifier. The verifier is kept alive by a shared_ptr stored in
 * the context's ex data and freed with the context. When the callback refuses, it stores a message
 * on the connection under one of two ex data indices, one for the certificate and one for its key.
 * After the handshake, certificate_refusal, handshake_key_refusal and handshake_error_text read
 * those messages back.
 */
#include "korvane-bambu/tls.h"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace korvane::bambu {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The library's defaults, in its order: three TLS 1.3 suites, then ECDHE with ECDSA and RSA.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// Only used for TLS 1.2; TLS 1.3 suites are set apart through kTls13Suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The verifier is owned by the SSL_CTX it serves, and every connection holds a reference to
// its SSL_CTX: a stream can never call into a freed verifier.
void free_verifier(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  // Called when the SSL_CTX is freed; deleting the holder drops the context's share of the
  // verifier.
  delete static_cast<std::shared_ptr<const BambuVerifier>*>(data);
}
void free_refusal(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(data);
}

// Function-local statics allocate each index once, on first use, however many contexts are built.
int verifier_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
  return index;
}
int refusal_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_refusal);
  return index;
}
// A separate index from refusal_index, so a key refusal can be told apart from a certificate
// refusal.
int key_refusal_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_refusal);
  return index;
}

Bytes to_der(X509* certificate) {
  // The first call measures the encoding and the second writes it; an unencodable certificate
  // gives empty bytes.
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

// Keeps the refusal on the connection, where the session or probe reads it after the handshake.
void record_refusal(X509_STORE_CTX* store, int index, const std::string& message) {
  // The connection is found through the store context, which OpenSSL links to the SSL during a
  // handshake; a store with no SSL records nothing.
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return;
  auto* text = new std::string(message);
  // A newer refusal replaces any earlier one on the same connection, so only the last is kept.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, index));
  if (SSL_set_ex_data(ssl, index, text) != 1) delete text;
}

// Returns a copy, so the result stays valid after the connection is freed.
std::optional<std::string> recorded(const SSL* ssl, int index) {
  if (ssl == nullptr) return std::nullopt;
  const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, index));
  if (text == nullptr) return std::nullopt;
  return *text;
}

// Replaces OpenSSL's whole chain check: the printer's certificate and the ones it sent after it
// go to the verifier, and its verdict is final.
int check_printer_certificate(X509_STORE_CTX* store, void* arg) {
  try {
    // arg is the raw pointer registered in build_client_config; the holder in the context's ex
    // data keeps it alive.
    const auto* verifier = static_cast<const BambuVerifier*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    const Bytes leaf_der = to_der(leaf);
    std::vector<Bytes> sent;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    // The untrusted stack may start with the leaf itself; that one is skipped by pointer so the
    // verifier gets only the certificates sent after it.
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      X509* certificate = sk_X509_value(chain, i);
      if (i == 0 && certificate == leaf) continue;
      sent.push_back(to_der(certificate));
    }
    const std::vector<Der> intermediates(sent.begin(), sent.end());
    // The verifier gets the current time truncated to whole seconds.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // The certificate is judged first; the key is checked only for an accepted certificate, so at
    // most one refusal is recorded per call.
    const auto status = verifier->check_server_certificate(leaf_der, intermediates, now);
    if (!status) {
      record_refusal(store, refusal_index(), status.error());
    } else if (const auto key = verifier->check_handshake_key(leaf_der); !key) {
      // Refused now: the library would accept a handshake signature by any key it can use.
      record_refusal(store, key_refusal_index(), key.error());
    } else {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
  } catch (...) {
    // Out of memory: refuse; nothing may unwind through OpenSSL.
  }
  // Any refusal or exception lands here; with SSL_VERIFY_PEER set, returning 0 fails the
  // handshake.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Joins the scheme names with ':' in the order the verifier lists them, so schemes A and B give
// "A:B".
std::string signature_schemes_list() {
  std::string list;
  for (const SignatureScheme& scheme : BambuVerifier::supported_signature_schemes()) {
    if (!list.empty()) list += ':';
    list += scheme.name;
  }
  return list;
}

}  // namespace

ClientConfig::ClientConfig(std::unique_ptr<boost::asio::ssl::context> context)
    : context_(std::move(context)) {}

ClientConfig::~ClientConfig() = default;

base::Result<SharedClientConfig> build_client_config(std::shared_ptr<const BambuVerifier> verifier) {
  // Clearing first makes internal_error report an error raised by this call, not one left over
  // from earlier.
  ERR_clear_error();
  const auto internal_error = [] {
    // Takes the oldest queued error's reason, then empties the queue; an empty queue, as for a
    // null verifier, gives "unknown error".
    const unsigned long code = ERR_peek_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return base::err(fmt::format(
        "внутренняя ошибка TLS: OpenSSL поддерживает TLS 1.2 и 1.3, но настройки клиента не "
        "собраны: {}",
        reason != nullptr ? reason : "unknown error"));
  };
  if (!verifier) return internal_error();

  // owned frees the context on every early return below.
  std::unique_ptr<SSL_CTX, CtxFree> owned(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = owned.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, signature_schemes_list().c_str()) != 1) {
    return internal_error();
  }
  // From here the context holds one share of the verifier, released by free_verifier when the
  // context is freed.
  auto* holder = new std::shared_ptr<const BambuVerifier>(verifier);
  if (SSL_CTX_set_ex_data(ctx, verifier_index(), holder) != 1) {
    delete holder;
    return internal_error();
  }
  // No default verify callback: the decision is left entirely to check_printer_certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, check_printer_certificate,
                                   const_cast<BambuVerifier*>(verifier.get()));

  // The asio context takes ownership of the native handle, and owned lets go only after that
  // succeeds, so a throw here still frees the context.
  auto context = std::make_unique<boost::asio::ssl::context>(ctx);
  owned.release();
  return SharedClientConfig(std::make_shared<const ClientConfig>(std::move(context)));
}

base::Result<SharedClientConfig> tls_config_known(std::string serial, RootCerts roots) {
  return build_client_config(
      std::make_shared<const BambuVerifier>(std::move(roots), Known{std::move(serial)}));
}

base::Result<ProbeConfig> tls_config_probe(RootCerts roots) {
  // The cell is shared by the verifier and the returned ProbeConfig, which is how the caller sees
  // the verifier's finding after the handshake.
  auto cell = std::make_shared<VerifiedCn>();
  auto config =
      build_client_config(std::make_shared<const BambuVerifier>(std::move(roots), Probe{cell}));
  if (!config) return std::move(config).take_error();
  return ProbeConfig{std::move(*config), std::move(cell)};
}

std::optional<std::string> certificate_refusal(const SSL* ssl) { return recorded(ssl, refusal_index()); }

std::optional<std::string> handshake_key_refusal(const SSL* ssl) { return recorded(ssl, key_refusal_index()); }

std::string handshake_error_text(const SSL* ssl, const boost::system::error_code& error) {
  // The certificate refusal wins over the key refusal, and only it gets the prefix.
  if (auto refusal = certificate_refusal(ssl)) return "unexpected error: " + *refusal;
  if (auto refusal = handshake_key_refusal(ssl)) return *refusal;
  return error.message();
}

}  // namespace korvane::bambu
