/*
 * Verifies a printer's TLS server certificate against a fixed list of root certificates and
 * returns its common name. A version 3 certificate goes through OpenSSL's path builder, with
 * issuer links restricted to byte-equal Names. Each certificate on the built path is then checked
 * again for its validity period, extended key usage and a signature algorithm listed in
 * kCertAlgorithms. Any other version must be signed directly by a root, verified here against the
 * same table. Once issuance passes, the CN must equal an expected serial or, for a probe, just be
 * non-empty, and a probe's optional cell keeps the first outcome under a mutex.
 */
#include "korvane-bambu/cert_verify.h"

#include "base/utf8.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace korvane::bambu {

namespace {

using base::err;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::sys_seconds;

// The error check_direct returns when no root's subject Name equals the certificate's issuer Name
// byte for byte.
constexpr std::string_view kNotFromRoot =
    "сертификат принтера выпущен не корнем Bambu (BBL CA / BBL CA2)";

// OpenSSL's error queue is per thread and the TLS layer reads it after our callback returns, so
// every operation starts and ends with an empty queue.
class OpenSslErrors {
 public:
  OpenSslErrors() { ERR_clear_error(); }
  ~OpenSslErrors() { ERR_clear_error(); }
  OpenSslErrors(const OpenSslErrors&) = delete;
  OpenSslErrors& operator=(const OpenSslErrors&) = delete;

  // The first (most specific) reason recorded since the queue was cleared.
  static std::string reason() {
    // ERR_peek_error reads the oldest entry and leaves it in the queue; the guard's destructor
    // clears it. A code of zero means the queue is empty.
    const unsigned long code = ERR_peek_error();
    const char* text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return text != nullptr ? text : "unknown error";
  }
};

// Deleters for std::unique_ptr, so every OpenSSL object is freed on each early return.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
// Frees every certificate still in the stack as well as the stack itself, so the stack owns
// whatever is pushed into it.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// True only when both lengths and all bytes match.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// --- DER ---------------------------------------------------------------------------------------

struct Element {
  std::uint8_t tag;
  // Tag byte plus length octets: 2 in short form, 2 + count in long form.
  std::size_t header;
  std::size_t size;  // header plus content
};

// The DER element at the start of `in`: single-byte tag, definite length.
std::optional<Element> read_element(Der in) {
  // Refuses input too short for a tag and one length byte, and any tag whose low five bits are all
  // set, since that form needs further tag bytes.
  if (in.size() < 2 || (in[0] & 0x1f) == 0x1f) return std::nullopt;
  // Short form: a length byte below 0x80 is the content length itself, so 0x30 0x05 gives header 2
  // and size 7.
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    // Long form: the low seven bits count the length octets that follow. Zero (indefinite length)
    // and more than four are refused; for example 0x82 0x01 0x00 gives count 2, length 256 and
    // header 4.
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    header += count;
  }
  // Written as a subtraction so header + length cannot overflow. Bytes after the element are
  // allowed, and callers decide what to do with them.
  if (length > in.size() - header) return std::nullopt;
  return Element{in[0], header, header + length};
}

// The to-be-signed part of a Certificate: the first element inside its outer SEQUENCE.
std::optional<Der> tbs_of(Der certificate) {
  const auto outer = read_element(certificate);
  if (!outer || outer->tag != 0x30) return std::nullopt;
  // The outer SEQUENCE's content: the bytes after its header, up to its end.
  const Der content = certificate.subspan(outer->header, outer->size - outer->header);
  const auto tbs = read_element(content);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  // A view into the caller's buffer, valid only while that buffer lives.
  return content.first(tbs->size);
}

// An AlgorithmIdentifier as the signature table holds it: the OID element followed by the
// parameters element when present, without the outer SEQUENCE header.
std::optional<Bytes> algorithm_content(const X509_ALGOR* algorithm) {
  unsigned char* out = nullptr;
  // With *out null, i2d allocates the encoding; it is copied and then released with OPENSSL_free.
  const int length = i2d_X509_ALGOR(algorithm, &out);
  if (length <= 0) return std::nullopt;
  Bytes whole(out, out + length);
  OPENSSL_free(out);
  const auto element = read_element(whole);
  // The encoding must be exactly one SEQUENCE. Only its content is returned, because table rows
  // carry no outer header.
  if (!element || element->tag != 0x30 || element->size != whole.size()) return std::nullopt;
  return Bytes(whole.begin() + static_cast<std::ptrdiff_t>(element->header), whole.end());
}

std::optional<Bytes> key_algorithm_content(X509* certificate) {
  X509_ALGOR* algorithm = nullptr;
  // The algorithm pointer is borrowed from the certificate's public key and is not freed here.
  if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm,
                             X509_get_X509_PUBKEY(certificate)) != 1 ||
      algorithm == nullptr) {
    return std::nullopt;
  }
  return algorithm_content(algorithm);
}

// Names are equal only as the same bytes: letter case, blanks and string types all count.
bool same_name(const X509_NAME* a, const X509_NAME* b) {
  const unsigned char* a_der = nullptr;
  const unsigned char* b_der = nullptr;
  std::size_t a_size = 0;
  std::size_t b_size = 0;
  // If either Name cannot be encoded, the two count as different.
  if (X509_NAME_get0_der(a, &a_der, &a_size) != 1 || X509_NAME_get0_der(b, &b_der, &b_size) != 1) {
    return false;
  }
  return same_bytes({a_der, a_size}, {b_der, b_size});
}

// Whole seconds since 1970 with the time's UTC offset applied.
std::optional<std::int64_t> epoch_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  namespace chrono = std::chrono;
  // The civil date becomes days since 1970 through chrono. For example, 1970-01-02 00:00:01 gives
  // 1 * 86400 + 1 = 86401.
  const chrono::sys_days date{chrono::year{tm.tm_year + 1900} /
                              chrono::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                              chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  return date.time_since_epoch().count() * std::int64_t{86400} + tm.tm_hour * 3600 +
         tm.tm_min * 60 + tm.tm_sec;
}

// --- The signature table -----------------------------------------------------------------------

enum class Kind { Ecdsa, Ed25519, RsaPss, RsaPkcs1 };

// One accepted pairing of issuer key algorithm and certificate signature algorithm. Both are
// compared by exact bytes against algorithm_content output.
struct CertAlgorithm {
  std::string_view name;
  std::span<const std::uint8_t> public_key;  // AlgorithmIdentifier content of the key it takes
  std::span<const std::uint8_t> signature;   // ... of the signature it accepts
  Kind kind;
  // Called only when a row is used; null passes no digest to EVP_DigestVerifyInit.
  const EVP_MD* (*digest)();  // none for Ed25519
};

constexpr std::uint8_t kEcP256[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                                    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr std::uint8_t kEcP384[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02,
                                    0x01, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr std::uint8_t kEd25519[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
constexpr std::uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                           0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};

constexpr std::uint8_t kEcdsaSha256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
constexpr std::uint8_t kEcdsaSha384[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};

// A fixed prefix plus one final byte, so the RSA signature arrays differ only in that byte. The
// *Absent arrays leave out the two trailing bytes their counterparts have, so each of the two
// encodings matches only its own row.
#define KORVANE_RSA_OID(last) 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, last
constexpr std::uint8_t kRsaSha256[] = {KORVANE_RSA_OID(0x0b), 0x05, 0x00};
constexpr std::uint8_t kRsaSha384[] = {KORVANE_RSA_OID(0x0c), 0x05, 0x00};
constexpr std::uint8_t kRsaSha512[] = {KORVANE_RSA_OID(0x0d), 0x05, 0x00};
constexpr std::uint8_t kRsaSha256Absent[] = {KORVANE_RSA_OID(0x0b)};
constexpr std::uint8_t kRsaSha384Absent[] = {KORVANE_RSA_OID(0x0c)};
constexpr std::uint8_t kRsaSha512Absent[] = {KORVANE_RSA_OID(0x0d)};

// RSASSA-PSS with the hash and MGF1 hash given with NULL parameters, salt as long as the hash and
// the trailer field left at its default (RFC 4055).
#define KORVANE_PSS(hash, salt)                                                                  \
  KORVANE_RSA_OID(0x0a), 0x30, 0x34, 0xa0, 0x0f, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, \
      0x65, 0x03, 0x04, 0x02, hash, 0x05, 0x00, 0xa1, 0x1c, 0x30, 0x1a, KORVANE_RSA_OID(0x08),   \
      0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, hash, 0x05, 0x00,  \
      0xa2, 0x03, 0x02, 0x01, salt
// The whole parameter block must match byte for byte, so a PSS signature encoded any other way
// finds no row.
constexpr std::uint8_t kRsaPssSha256[] = {KORVANE_PSS(0x01, 0x20)};
constexpr std::uint8_t kRsaPssSha384[] = {KORVANE_PSS(0x02, 0x30)};
constexpr std::uint8_t kRsaPssSha512[] = {KORVANE_PSS(0x03, 0x40)};
#undef KORVANE_PSS
#undef KORVANE_RSA_OID

// In this order: the direct check tries the rows top down.
const CertAlgorithm kCertAlgorithms[] = {
    {"ECDSA_P256_SHA256", kEcP256, kEcdsaSha256, Kind::Ecdsa, EVP_sha256},
    {"ECDSA_P256_SHA384", kEcP256, kEcdsaSha384, Kind::Ecdsa, EVP_sha384},
    {"ECDSA_P384_SHA256", kEcP384, kEcdsaSha256, Kind::Ecdsa, EVP_sha256},
    {"ECDSA_P384_SHA384", kEcP384, kEcdsaSha384, Kind::Ecdsa, EVP_sha384},
    {"ED25519", kEd25519, kEd25519, Kind::Ed25519, nullptr},
    {"RSA_PSS_2048_8192_SHA256", kRsaEncryption, kRsaPssSha256, Kind::RsaPss, EVP_sha256},
    {"RSA_PSS_2048_8192_SHA384", kRsaEncryption, kRsaPssSha384, Kind::RsaPss, EVP_sha384},
    {"RSA_PSS_2048_8192_SHA512", kRsaEncryption, kRsaPssSha512, Kind::RsaPss, EVP_sha512},
    {"RSA_PKCS1_2048_8192_SHA256", kRsaEncryption, kRsaSha256, Kind::RsaPkcs1, EVP_sha256},
    {"RSA_PKCS1_2048_8192_SHA384", kRsaEncryption, kRsaSha384, Kind::RsaPkcs1, EVP_sha384},
    {"RSA_PKCS1_2048_8192_SHA512", kRsaEncryption, kRsaSha512, Kind::RsaPkcs1, EVP_sha512},
    {"RSA_PKCS1_2048_8192_SHA256_ABSENT_PARAMS", kRsaEncryption, kRsaSha256Absent, Kind::RsaPkcs1,
     EVP_sha256},
    {"RSA_PKCS1_2048_8192_SHA384_ABSENT_PARAMS", kRsaEncryption, kRsaSha384Absent, Kind::RsaPkcs1,
     EVP_sha384},
    {"RSA_PKCS1_2048_8192_SHA512_ABSENT_PARAMS", kRsaEncryption, kRsaSha512Absent, Kind::RsaPkcs1,
     EVP_sha512},
};

// The TLS signature schemes offered, in this order. supported_signature_schemes returns them and
// debug_text lists them.
constexpr SignatureScheme kSchemes[] = {
    {"ecdsa_secp384r1_sha384", 0x0503}, {"ecdsa_secp256r1_sha256", 0x0403},
    {"ed25519", 0x0807},                {"rsa_pss_rsae_sha512", 0x0806},
    {"rsa_pss_rsae_sha384", 0x0805},    {"rsa_pss_rsae_sha256", 0x0804},
    {"rsa_pkcs1_sha512", 0x0601},       {"rsa_pkcs1_sha384", 0x0501},
    {"rsa_pkcs1_sha256", 0x0401},
};

// The offered handshake schemes try the first eleven rows between them; the rows with absent RSA
// parameters serve certificate signatures only.
const std::span<const CertAlgorithm> kHandshakeRows = std::span(kCertAlgorithms).first(11);

bool is_rsa(Kind kind) { return kind == Kind::RsaPss || kind == Kind::RsaPkcs1; }

// RSA rows take 2048 to 8192 bit keys; any other size fails like a bad signature.
bool rsa_size_fits(EVP_PKEY* key) {
  // For RSA this is the modulus size: 4096 fits, while 1024 or 16384 does not.
  const int bits = EVP_PKEY_get_bits(key);
  return bits >= 2048 && bits <= 8192;
}

// KeyDoesNotFit lets the caller move on to the next row with the same signature algorithm; Failed
// ends the search.
enum class Verdict { Verified, KeyDoesNotFit, Failed };

Verdict verify_with(const CertAlgorithm& algorithm, std::span<const std::uint8_t> key_algorithm,
                    EVP_PKEY* key, Der message, Der signature) {
  // A row for another key algorithm is passed over, not failed. ECDSA_P256_SHA256 and
  // ECDSA_P384_SHA256 share a signature algorithm, and only the key decides between them.
  if (!same_bytes(algorithm.public_key, key_algorithm)) return Verdict::KeyDoesNotFit;
  // Checked after the key match, so an RSA key of the wrong size is Failed rather than passed
  // over.
  if (is_rsa(algorithm.kind) && !rsa_size_fits(key)) return Verdict::Failed;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
  if (!context) return Verdict::Failed;
  const EVP_MD* digest = algorithm.digest != nullptr ? algorithm.digest() : nullptr;
  EVP_PKEY_CTX* key_context = nullptr;
  // key_context belongs to the EVP_MD_CTX and is freed with it; it is used only for the PSS
  // settings below.
  if (EVP_DigestVerifyInit(context.get(), &key_context, digest, nullptr, key) != 1) {
    return Verdict::Failed;
  }
  // PSS rows need padding, a salt as long as the digest and MGF1 with the row's digest, matching
  // the table's exact parameters. If any setter fails, the row counts as Failed.
  if (algorithm.kind == Kind::RsaPss &&
      (EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(key_context, RSA_PSS_SALTLEN_DIGEST) != 1 ||
       EVP_PKEY_CTX_set_rsa_mgf1_md(key_context, digest) != 1)) {
    return Verdict::Failed;
  }
  // One-shot verification over the whole message. Any return other than 1, zero or negative, maps
  // to Failed.
  const int rc = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                  message.data(), message.size());
  return rc == 1 ? Verdict::Verified : Verdict::Failed;
}

// --- The key of the handshake signature ------------------------------------------------------

// The display texts of the TLS errors a handshake-signature check gives.
std::string general_error(std::string_view text) { return fmt::format("unexpected error: {}", text); }
// The same OpenSSL text check_direct wraps for a failed root signature.
std::string bad_signature() {
  return fmt::format("invalid peer certificate: {}",
                     X509_verify_cert_error_string(X509_V_ERR_CERT_SIGNATURE_FAILURE));
}

// Decides, before the handshake signature is checked, whether the end-entity key fits any offered
// scheme. The first handshake row whose key algorithm matches decides. A missing key or an
// out-of-range RSA size gives the bad-signature error, and no match gives a general error.
base::Status check_key_for_handshake(Der end_entity) {
  auto certificate = parse_printer_certificate(end_entity);
  if (!certificate) return err(general_error(certificate.error()));
  const auto key_algorithm = key_algorithm_content(certificate->x509());
  if (!key_algorithm) return err(general_error("не разобран открытый ключ сертификата"));
  for (const CertAlgorithm& row : kHandshakeRows) {
    // Only the key algorithm is compared here; the handshake picks the signature scheme.
    if (!same_bytes(row.public_key, *key_algorithm)) continue;
    EVP_PKEY* key = X509_get0_pubkey(certificate->x509());
    // A key the row takes by its algorithm but cannot use fails as its signature would.
    if (key == nullptr || (is_rsa(row.kind) && !rsa_size_fits(key))) return err(bad_signature());
    return {};
  }
  return err(general_error("нет подходящего алгоритма проверки подписи"));
}

// --- Version 3: a path to a trust anchor -------------------------------------------------------

std::string path_failure(int x509_error) {
  // A common prefix plus OpenSSL's text for the X509_V_ERR code.
  return fmt::format("сертификат принтера не прошёл проверку: {}",
                     X509_verify_cert_error_string(x509_error));
}

// The validator links a certificate to its issuer only when the Names are the same bytes; its
// own rule would also link Names that differ in letter case or string type.
int issued_with_same_name(X509_STORE_CTX*, X509* subject, X509* issuer) {
  // Installed as the store's check_issued callback. It returns 1 only for byte-equal Names, and
  // OpenSSL's own issuer checks in X509_check_issued must still pass.
  return same_name(X509_get_issuer_name(subject), X509_get_subject_name(issuer)) &&
         X509_check_issued(issuer, subject) == X509_V_OK;
}

// Checks that the validator leaves to us on one certificate of the built path: the validity
// period (both ends inclusive), server authentication where extended key usages are listed, and
// a signature algorithm from the table for the issuer's key.
base::Status check_path_certificate(X509* certificate, X509* issuer, sys_seconds now) {
  // Intermediates were only decoded by d2i_X509, so their times may be unreadable here. Only the
  // leaf went through parse_printer_certificate.
  const auto not_before = epoch_seconds(X509_get0_notBefore(certificate));
  if (!not_before) return err(path_failure(X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD));
  const auto not_after = epoch_seconds(X509_get0_notAfter(certificate));
  if (!not_after) return err(path_failure(X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD));
  const std::int64_t at = now.time_since_epoch().count();
  // Both ends are inclusive: with not_after at 1000, now = 1000 passes and 1001 is expired.
  if (at < *not_before) return err(path_failure(X509_V_ERR_CERT_NOT_YET_VALID));
  if (*not_after < at) return err(path_failure(X509_V_ERR_CERT_HAS_EXPIRED));

  // Server authentication is required only of a certificate that lists extended key usages; key
  // usage bits and Netscape certificate types are not looked at.
  if ((X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(certificate) & XKU_SSL_SERVER) == 0) {
    return err(path_failure(X509_V_ERR_INVALID_PURPOSE));
  }

  // X509_verify_cert has already verified the signature. This step only limits which algorithm
  // pairs are accepted, matching the certificate's outer signature algorithm against the issuer's
  // key.
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, certificate);
  const auto signature_algorithm = algorithm_content(algorithm);
  const auto key_algorithm = key_algorithm_content(issuer);
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  // Any encoding that cannot be read is reported as an unsupported algorithm.
  if (!signature_algorithm || !key_algorithm || key == nullptr) {
    return err(path_failure(X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM));
  }
  // Unlike check_direct, a row must match both signature and key bytes, and the first such row
  // decides. All rows of the table are tried, including the absent-parameter ones.
  for (const CertAlgorithm& row : kCertAlgorithms) {
    if (!same_bytes(row.signature, *signature_algorithm) ||
        !same_bytes(row.public_key, *key_algorithm)) {
      continue;
    }
    // An RSA key outside 2048 to 8192 bits is reported as a signature failure.
    if (is_rsa(row.kind) && !rsa_size_fits(key)) {
      return err(path_failure(X509_V_ERR_CERT_SIGNATURE_FAILURE));
    }
    return {};
  }
  return err(path_failure(X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM));
}

base::Status validate_path(const RootCerts& roots, const PrinterCertificate& leaf,
                           std::span<const Der> intermediates, sys_seconds now) {
  // Destroyed in reverse order, context before untrusted and store, so the context never outlives
  // the objects it refers to.
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> context(X509_STORE_CTX_new());
  if (!store || !untrusted || !context) {
    return err(fmt::format("сертификат принтера не прошёл проверку: {}", OpenSslErrors::reason()));
  }
  for (Der root : roots) {
    const unsigned char* in = root.data();
    // d2i_X509 advances `in`; the next check requires the whole buffer to be consumed.
    std::unique_ptr<X509, X509Free> anchor(d2i_X509(nullptr, &in, static_cast<long>(root.size())));
    if (!anchor) return err(fmt::format("не разобран корень Bambu: {}", OpenSslErrors::reason()));
    if (in != root.data() + root.size()) return err("не разобран корень Bambu: trailing data");
    // The store takes its own reference, so the local anchor can be freed at the end of each pass.
    if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
      return err(fmt::format("не разобран корень Bambu: {}", OpenSslErrors::reason()));
    }
  }
  // Applies to every issuer lookup made during X509_verify_cert.
  X509_STORE_set_check_issued(store.get(), issued_with_same_name);

  for (Der der : intermediates) {
    const unsigned char* in = der.data();
    std::unique_ptr<X509, X509Free> intermediate(
        d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    if (!intermediate) {
      return err(fmt::format("сертификат принтера не прошёл проверку: {}", OpenSslErrors::reason()));
    }
    if (in != der.data() + der.size()) {
      return err("сертификат принтера не прошёл проверку: trailing data");
    }
    // A successful push hands ownership to the stack, hence the release below; if the push fails,
    // the unique_ptr still frees it.
    if (sk_X509_push(untrusted.get(), intermediate.get()) <= 0) {
      return err(fmt::format("сертификат принтера не прошёл проверку: {}", OpenSslErrors::reason()));
    }
    intermediate.release();
  }

  // No purpose for the validator: its server purpose adds key usage and certificate type rules;
  // the extended key usage rule is applied below.
  if (X509_STORE_CTX_init(context.get(), store.get(), leaf.x509(), untrusted.get()) != 1) {
    return err(fmt::format("сертификат принтера не прошёл проверку: {}", OpenSslErrors::reason()));
  }
  // Validity is checked below, on our terms: inclusive ends, and a trust anchor is its name and
  // key only, so its own period does not count.
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(context.get()), X509_V_FLAG_NO_CHECK_TIME);
  // Builds the chain and checks its signatures and links. On failure, OpenSSL's error code is
  // passed to path_failure.
  if (X509_verify_cert(context.get()) != 1) {
    return err(path_failure(X509_STORE_CTX_get_error(context.get())));
  }

  // The chain runs from the leaf first to the anchor last, and the context owns it.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  const int length = chain != nullptr ? sk_X509_num(chain) : 0;
  // Every certificate but the anchor at the top; a leaf that is an anchor itself still counts.
  const int checked = length == 1 ? 1 : length - 1;
  for (int i = 0; i < checked; ++i) {
    // Each certificate is paired with the next one up. A one-element chain checks the leaf against
    // itself; a chain of length 3 checks index 0 with issuer 1 and index 1 with issuer 2.
    X509* issuer = sk_X509_value(chain, std::min(i + 1, length - 1));
    if (auto status = check_path_certificate(sk_X509_value(chain, i), issuer, now); !status) {
      return status;
    }
  }
  return {};
}

// --- Versions 1 and 2: issued by a root directly -----------------------------------------------

std::string root_signature_failure(std::string_view inner) {
  return fmt::format("не подтверждена подпись сертификата принтера ключом корня Bambu: {}", inner);
}

base::Status check_direct(const RootCerts& roots, const PrinterCertificate& certificate,
                          sys_seconds now) {
  X509* x = certificate.x509();
  std::optional<PrinterCertificate> issuer;
  // Only the first root whose subject Name equals the issuer Name byte for byte is tried. A root
  // that fails to parse ends the whole check, even if a later root would match.
  for (Der root : roots) {
    auto parsed = parse_printer_certificate(root);
    if (!parsed) return std::move(parsed).take_error();
    if (same_name(X509_get_subject_name(parsed->x509()), X509_get_issuer_name(x))) {
      issuer = std::move(*parsed);
      break;
    }
  }
  if (!issuer) return err(std::string(kNotFromRoot));

  // Both times were read when the certificate was parsed.
  const std::int64_t at = now.time_since_epoch().count();
  // The ends are inclusive, as in check_path_certificate.
  if (at < epoch_seconds(X509_get0_notBefore(x)).value_or(0)) {
    return err("срок действия сертификата принтера ещё не начался");
  }
  if (epoch_seconds(X509_get0_notAfter(x)).value_or(0) < at) {
    return err("срок действия сертификата принтера истёк");
  }

  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(&signature, &outer, x);
  // With BITS_LEFT set, the low three flag bits hold the count of unused bits. A signature that is
  // not whole bytes is refused.
  const bool partial_octet =
      (signature->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (signature->flags & 0x07) != 0;
  // The outer signature algorithm must equal the one inside the to-be-signed part.
  if (X509_ALGOR_cmp(outer, X509_get0_tbs_sigalg(x)) != 0 || partial_octet) {
    return err("некорректная подпись сертификата принтера");
  }
  const auto signature_algorithm = algorithm_content(outer);
  if (!signature_algorithm) {
    return err(fmt::format("не разобран алгоритм подписи сертификата принтера: {}",
                           OpenSslErrors::reason()));
  }

  EVP_PKEY* key = X509_get0_pubkey(issuer->x509());
  const auto key_algorithm = key_algorithm_content(issuer->x509());
  if (key == nullptr || !key_algorithm) {
    return err(root_signature_failure("unexpected error: не разобран открытый ключ сертификата"));
  }
  // The raw TBS bytes kept at parse time are verified as they are, without re-encoding.
  const Der signed_bytes = certificate.tbs();
  const Der signature_bytes(signature->data, static_cast<std::size_t>(signature->length));
  // Rows sharing the signature algorithm are tried in table order. For a P-384 root signing with
  // the ECDSA SHA-256 algorithm, the P-256 row returns KeyDoesNotFit and ECDSA_P384_SHA256 then
  // verifies.
  for (const CertAlgorithm& row : kCertAlgorithms) {
    if (!same_bytes(row.signature, *signature_algorithm)) continue;
    switch (verify_with(row, *key_algorithm, key, signed_bytes, signature_bytes)) {
      case Verdict::Verified:
        return {};
      case Verdict::KeyDoesNotFit:
        continue;
      case Verdict::Failed:
        return err(root_signature_failure(
            fmt::format("invalid peer certificate: {}",
                        X509_verify_cert_error_string(X509_V_ERR_CERT_SIGNATURE_FAILURE))));
    }
  }
  // Reached when no row has this signature algorithm or no such row takes the root's key.
  return err(root_signature_failure("unexpected error: нет подходящего алгоритма проверки подписи"));
}

// --- The common name ---------------------------------------------------------------------------

base::Result<std::string> common_name(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // Entries come in encoded order, so the first match is the first in RDN order.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return err("в сертификате принтера нет CN");
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  const int type = ASN1_STRING_type(value);
  // Only these four string types are accepted. Their bytes are taken as text directly; any other
  // type, BMPString for example, is refused.
  if (type != V_ASN1_UTF8STRING && type != V_ASN1_NUMERICSTRING &&
      type != V_ASN1_PRINTABLESTRING && type != V_ASN1_IA5STRING) {
    return err(fmt::format("CN сертификата принтера — не строка: unexpected string type {}",
                           ASN1_tag2str(type)));
  }
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                   static_cast<std::size_t>(ASN1_STRING_length(value)));
  // The copied bytes must still be valid UTF-8.
  if (!base::is_valid_utf8(text)) return err("CN сертификата принтера — не строка: invalid UTF-8");
  return text;
}

}  // namespace

// The first offer wins and later offers are ignored, so the cell keeps the first check's outcome.
void VerifiedCn::offer(base::Result<std::string> outcome) {
  std::lock_guard lock(mutex_);
  if (!outcome_) outcome_.emplace(std::move(outcome));
}

// A copy taken under the lock; it is empty until the first offer.
std::optional<base::Result<std::string>> VerifiedCn::get() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

void PrinterCertificate::Free::operator()(X509* x) const { X509_free(x); }

// Succeeds only for a single DER certificate with nothing after it, whose outer structure tbs_of
// can read and whose two times epoch_seconds can read. The guard clears the error queue on entry
// and exit.
base::Result<PrinterCertificate> parse_printer_certificate(Der der) {
  OpenSslErrors errors;
  const auto parse_failure = [](std::string_view reason) {
    return err(fmt::format("OpenSSL не разобрал сертификат принтера: {}", reason));
  };
  const unsigned char* in = der.data();
  PrinterCertificate certificate;
  certificate.x509_.reset(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!certificate.x509_) return parse_failure(OpenSslErrors::reason());
  if (in != der.data() + der.size()) return err("лишние данные после сертификата принтера");
  // tbs_of reads the same bytes OpenSSL decoded. The stored tbs_ is a view into `der`, so the
  // caller's buffer must outlive any use of tbs().
  const auto tbs = tbs_of(der);
  if (!tbs) return parse_failure("not DER");
  // The direct check compares the validity in seconds, so a time it cannot read fails here.
  X509* x = certificate.x509_.get();
  if (!epoch_seconds(X509_get0_notBefore(x))) {
    return parse_failure(X509_verify_cert_error_string(X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD));
  }
  if (!epoch_seconds(X509_get0_notAfter(x))) {
    return parse_failure(X509_verify_cert_error_string(X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD));
  }
  certificate.tbs_ = *tbs;
  return certificate;
}

BambuVerifier::BambuVerifier(RootCerts roots, Identity identity)
    : roots_(std::move(roots)), identity_(std::move(identity)) {}

std::span<const SignatureScheme> BambuVerifier::supported_signature_schemes() { return kSchemes; }

// The guard leaves an empty error queue around the check.
base::Status BambuVerifier::check_handshake_key(Der end_entity) const {
  OpenSslErrors errors;
  return check_key_for_handshake(end_entity);
}

base::Result<std::string> BambuVerifier::verified_cn(Der end_entity,
                                                     std::span<const Der> intermediates,
                                                     sys_seconds now) const {
  auto certificate = parse_printer_certificate(end_entity);
  if (!certificate) return std::move(certificate).take_error();
  // X509_VERSION_3 selects path validation; every other version must be signed directly by a root.
  const base::Status issued = X509_get_version(certificate->x509()) == X509_VERSION_3
                                  ? validate_path(roots_, *certificate, intermediates, now)
                                  : check_direct(roots_, *certificate, now);
  if (!issued) return err(issued.error());

  auto cn = common_name(certificate->x509());
  if (!cn) return cn;
  // A Known identity needs the CN to equal its serial exactly; a Probe needs only a non-empty CN.
  if (const auto* known = std::get_if<Known>(&identity_)) {
    if (*cn != known->serial) {
      return err(fmt::format("сертификат принадлежит {}, а ждали {}", *cn, known->serial));
    }
  } else if (cn->empty()) {
    return err("пустой CN сертификата принтера");
  }
  return cn;
}

base::Status BambuVerifier::check_server_certificate(Der end_entity,
                                                     std::span<const Der> intermediates,
                                                     sys_seconds now) const {
  OpenSslErrors errors;
  auto outcome = verified_cn(end_entity, intermediates, now);
  // A Probe with a cell is offered every outcome, success or failure, before the error is
  // returned; offer keeps only the first.
  if (const auto* probe = std::get_if<Probe>(&identity_); probe != nullptr && probe->cell) {
    probe->cell->offer(outcome);
  }
  if (!outcome) return std::move(outcome).take_error();
  return {};
}

std::string BambuVerifier::debug_text() const {
  // Roots are listed only by their sizes, for example "1024 bytes, 980 bytes", never by content.
  std::string roots;
  for (Der root : roots_) {
    fmt::format_to(std::back_inserter(roots), "{}{} bytes", roots.empty() ? "" : ", ", root.size());
  }
  std::string identity = "Probe";
  if (const auto* known = std::get_if<Known>(&identity_)) {
    identity = fmt::format("Known(\"{}\")", known->serial);
  }
  std::string certificate;
  for (const CertAlgorithm& row : kCertAlgorithms) {
    fmt::format_to(std::back_inserter(certificate), "{}{}", certificate.empty() ? "" : ", ",
                   row.name);
  }
  std::string schemes;
  for (const SignatureScheme& scheme : kSchemes) {
    fmt::format_to(std::back_inserter(schemes), "{}{}", schemes.empty() ? "" : ", ", scheme.name);
  }
  return fmt::format(
      "BambuVerifier {{ roots: [{}], identity: {}, algorithms: {{ certificate: [{}], schemes: [{}] "
      "}} }}",
      roots, identity, certificate, schemes);
}

}  // namespace korvane::bambu
