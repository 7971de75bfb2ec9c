#pragma once
// The printer certificate check. A Bambu printer in LAN mode proves who it is with a certificate
// that leads to one of the vendor roots and carries its serial as the subject common name (CN).
// Host names, subject alternative names and OCSP play no part.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <openssl/types.h>

#include "base/result.h"
#include "korvane-bambu/roots.h"

namespace korvane::bambu {

// What a probe learns from its handshake: the verified CN, or the reason the certificate was
// refused. Set once; safe from any thread.
class VerifiedCn {
 public:
  // Keeps the first outcome offered and drops every later one.
  void offer(base::Result<std::string> outcome);
  // Empty until an outcome was offered.
  std::optional<base::Result<std::string>> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<base::Result<std::string>> outcome_;
};

// The CN must equal this serial, byte for byte.
struct Known {
  std::string serial;
};
// The serial is still to be learned; every outcome is offered to the cell.
struct Probe {
  std::shared_ptr<VerifiedCn> cell;
};
using Identity = std::variant<Known, Probe>;

// A TLS signature scheme the client offers, with its code point.
struct SignatureScheme {
  std::string_view name;
  std::uint16_t code;
};

// A certificate parsed from DER that was taken whole (nothing after it).
class PrinterCertificate {
 public:
  X509* x509() const { return x509_.get(); }
  // The to-be-signed part as the signature covers it: a view into the parsed DER.
  Der tbs() const { return tbs_; }

 private:
  struct Free {
    void operator()(X509* x) const;
  };
  friend base::Result<PrinterCertificate> parse_printer_certificate(Der der);
  std::unique_ptr<X509, Free> x509_;
  Der tbs_;
};

// Parses one DER certificate; refuses bytes after it.
base::Result<PrinterCertificate> parse_printer_certificate(Der der);

// Accepts a printer certificate that a version 3 path leads from to one of the roots, or (version
// 1 and 2) that a root issued directly, and whose CN fits the identity. Immutable; a Known
// verifier may check any number of handshakes at once.
class BambuVerifier {
 public:
  BambuVerifier(RootCerts roots, Identity identity);

  // end_entity: the printer's own certificate; intermediates: the ones it sent after it, in order;
  // now: the wall clock in whole seconds. A refusal carries its message; in Probe mode the outcome
  // is also offered to the cell.
  base::Status check_server_certificate(Der end_entity, std::span<const Der> intermediates,
                                        std::chrono::sys_seconds now) const;

  // The TLS library verifies the handshake signature itself, with the key of the printer's
  // certificate; this holds that key to what the offered schemes' rows take, whatever the TLS
  // version: RSA of 2048 to 8192 bits, EC on P-256 or P-384, or Ed25519. A refusal carries the
  // text of the TLS error, as a failed handshake shows it.
  base::Status check_handshake_key(Der end_entity) const;

  // The handshake signature schemes the client offers, in order of preference.
  static std::span<const SignatureScheme> supported_signature_schemes();

  const RootCerts& roots() const { return roots_; }
  const Identity& identity() const { return identity_; }
  // "BambuVerifier { roots: …, identity: Known(…) | Probe(…), algorithms: … }"
  std::string debug_text() const;

 private:
  base::Result<std::string> verified_cn(Der end_entity, std::span<const Der> intermediates,
                                        std::chrono::sys_seconds now) const;

  RootCerts roots_;
  Identity identity_;
};

}  // namespace korvane::bambu
