#pragma once
// TLS client configurations for printer connections: the printer certificate check replaces the
// library's own chain check, and nothing else about TLS is unusual.
#include <memory>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "base/result.h"
#include "korvane-bambu/cert_verify.h"
#include "korvane-bambu/roots.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace korvane::bambu {

// A client context that carries one verifier. Build a stream over context(); leave the context's
// settings as they are. The verifier lives as long as the context's last connection, so a stream
// may outlive this object.
class ClientConfig {
 public:
  explicit ClientConfig(std::unique_ptr<boost::asio::ssl::context> context);
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  boost::asio::ssl::context& context() const { return *context_; }

 private:
  std::unique_ptr<boost::asio::ssl::context> context_;
};
using SharedClientConfig = std::shared_ptr<const ClientConfig>;

struct ProbeConfig {
  SharedClientConfig config;
  // Holds the verified CN or the refusal once the handshake has judged the certificate.
  std::shared_ptr<VerifiedCn> verified_cn;
};

// TLS 1.3 and 1.2; the library's default suites and groups (X25519, P-256, P-384); the verifier's
// signature schemes; no client certificate, no ALPN. Set server name indication on the stream
// only for a DNS name. Fails only on an internal error of the TLS library.
base::Result<SharedClientConfig> build_client_config(std::shared_ptr<const BambuVerifier> verifier);

// For the session of a saved printer: the certificate must name `serial`.
base::Result<SharedClientConfig> tls_config_known(std::string serial, RootCerts roots);

// For a probe: any non-empty CN is accepted and handed back through the cell.
base::Result<ProbeConfig> tls_config_probe(RootCerts roots);

// Why the verifier refused this connection's printer certificate, if it did.
std::optional<std::string> certificate_refusal(const SSL* ssl);

// Why the printer certificate's key may not sign this handshake, if the verifier found so
// (BambuVerifier::check_handshake_key); the certificate itself was accepted.
std::optional<std::string> handshake_key_refusal(const SSL* ssl);

// The display text of a failed handshake: "unexpected error: " and the verifier's message when
// the verifier refused the certificate, the key refusal's text when it refused the key, otherwise
// the TLS library's text.
std::string handshake_error_text(const SSL* ssl, const boost::system::error_code& error);

}  // namespace korvane::bambu
