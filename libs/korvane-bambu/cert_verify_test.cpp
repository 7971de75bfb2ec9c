/*
 * Tests the printer certificate check from end to end. World builds a throwaway PKI through
 * test::Pki once per suite: keys, roots, intermediates, and leaves of versions 1 and 3. Each test
 * passes DER through the check helper, which builds a fresh BambuVerifier and returns its refusal
 * message, or "" when it accepts. Version 3 verdicts are also compared with the openssl verify
 * command. Most version 1 cases split a leaf into its fields, change one field and re-sign it.
 * Every TEST_F reads the static world pointer, so it needs SetUpTestSuite to have run first.
 */
#include "korvane-bambu/cert_verify.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "korvane-bambu/roots.h"
#include "korvane-bambu/testdata/pki.h"

namespace korvane::bambu {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;
using test::Attribute;
using test::Bytes;
using test::Certificate;
using test::Pki;
using test::SignWith;
using test::Strings;
namespace fs = std::filesystem;

// Every leaf built here carries this value as its subject CN, and every Known identity in the
// tests expects it, so a mismatch only appears where a test rewrites the subject.
constexpr const char* kSerial = "01P00A391800001";
constexpr const char* kLeafSubject = "/CN=01P00A391800001";
// Expected refusal texts. kRootSignature and kPath are prefixes; the tests append the underlying
// error text to them when they build the full message.
constexpr const char* kNotFromRoot = "сертификат принтера выпущен не корнем Bambu (BBL CA / BBL CA2)";
constexpr const char* kRootSignature = "не подтверждена подпись сертификата принтера ключом корня Bambu: ";
// These two texts come back from check_handshake_key, and they also follow kRootSignature in
// version 1 refusals, so both checks report a bad key the same way.
constexpr const char* kBadSignature = "invalid peer certificate: certificate signature failure";
constexpr const char* kNoAlgorithm = "unexpected error: нет подходящего алгоритма проверки подписи";
constexpr const char* kPath = "сертификат принтера не прошёл проверку: ";
// The text appended to kPath whenever no path from the leaf to a listed root can be built.
constexpr const char* kNoIssuer = "unable to get local issuer certificate";

// OpenSSL extension config lines for a server leaf. The authorityKeyIdentifier takes the issuer's
// subjectKeyIdentifier, so each leaf points at the CA that issued it.
const std::string kLeafExtensions =
    "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid";
// Extensions that make a certificate a CA that may sign others; the intermediates reuse them, and
// some add an extended key usage.
const std::string kCaExtensions =
    "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid";

// The verifier takes whole seconds, so the clock is floored: a time of 12.9 s becomes 12 s, never
// 13 s.
sys_seconds wall_clock() {
  return std::chrono::floor<seconds>(std::chrono::system_clock::now());
}

// Reads notAfter (when not_after is true) or notBefore from DER and returns it as seconds since
// the epoch. timegm reads the broken-down time as UTC, so no local time zone shifts the edge
// cases.
sys_seconds validity_end(const Bytes& der, bool not_after) {
  const unsigned char* in = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &in, static_cast<long>(der.size())),
                                                 X509_free);
  std::tm tm{};
  ASN1_TIME_to_tm(not_after ? X509_get0_notAfter(x.get()) : X509_get0_notBefore(x.get()), &tm);
  return sys_seconds(seconds(timegm(&tm)));
}

// Keeps both forms of each certificate: the PEM path for the openssl command line and the DER
// bytes for the verifier.
struct Cert {
  fs::path pem;
  Bytes der;
};

// One test authority for the whole suite: keys and certificates made once per run.
struct World {
  // Owns the working files; key, root and issue each return the PEM path of what they wrote.
  Pki pki;
  // P-521 and Ed448 keys are only put into leaves, to show that the handshake key check refuses
  // them.
  fs::path ec_key, other_key, inter_key, leaf_key, rsa_key, p384_key, ed_key, rsa1024_key, p521_key,
      ed448_key;
  // utf8_twin and lower_twin share ec_key with ec_root. The first differs from ec_root only in the
  // string type of its subject, the second only in letter case. brief_root is used to test a trust
  // anchor past its own notAfter.
  Cert ec_root, utf8_twin, lower_twin, other_root, brief_root, rsa_root, p384_root, ed_root,
      rsa1024_root;
  Cert inter, not_ca;
  Cert v3_leaf, v3_via_inter, v3_via_not_ca, v3_client_only, v3_sha1, v3_via_utf8_twin,
      v3_via_lower_twin, v3_under_brief_root;
  Cert v1_leaf, v1_via_inter, v1_other, v1_via_utf8_twin, v1_via_lower_twin, v1_rsa, v1_rsa_sha1,
      v1_p384, v1_ed, v1_rsa1024;
  // Extended key usage and its neighbours, on leaves and intermediates.
  Cert v3_cert_sign_only, v3_client_type_only, v3_cert_sign_server, v3_any_usage, server_inter,
      client_inter, v3_via_server_inter, v3_via_client_inter;
  // The keys a handshake may be signed with: leaves issued by the EC root.
  Cert key_rsa2048, key_rsa1024, key_p384, key_p521, key_ed25519, key_ed448;

  // Loads a certificate by its PEM path and keeps the DER that Pki reads back from it.
  Cert load(const fs::path& pem) { return Cert{pem, pki.der(pem)}; }

  // The order of steps matters: keys first, then roots, then issued certificates, because issue
  // signs with the CA's PEM and its key, both of which must already exist.
  World() {
    ec_key = pki.key("ec", "P-256");
    other_key = pki.key("other", "P-256");
    inter_key = pki.key("inter", "P-256");
    leaf_key = pki.key("leaf", "P-256");
    rsa_key = pki.key("rsa", "RSA-2048");
    p384_key = pki.key("p384", "P-384");
    ed_key = pki.key("ed", "ED25519");
    rsa1024_key = pki.key("rsa1024", "RSA-1024");
    p521_key = pki.key("p521", "P-521");
    ed448_key = pki.key("ed448", "ED448");

    // One subject string shared by ec_root and utf8_twin, so their texts are the same byte for
    // byte apart from the string type.
    const std::string root_subject = "/C=CN/O=Korvane Test/CN=Test Root";
    ec_root = load(pki.root("ec-root", ec_key, root_subject));
    utf8_twin = load(pki.root("utf8-twin", ec_key, root_subject, Strings::Utf8));
    lower_twin = load(pki.root("lower-twin", ec_key, "/C=CN/O=korvane test/CN=test root"));
    other_root = load(pki.root("other-root", other_key, "/C=CN/O=Korvane Test/CN=Other Root"));
    // Signed with other_key, so leaves under brief_root must be signed with other_key too.
    brief_root = load(pki.root("brief-root", other_key, "/CN=Brief Root", Strings::Printable,
                               "sha256", "1"));
    rsa_root = load(pki.root("rsa-root", rsa_key, "/CN=RSA Root"));
    p384_root = load(pki.root("p384-root", p384_key, "/CN=P-384 Root", Strings::Printable, "sha384"));
    // An empty digest, because Ed25519 signs without a separate hash.
    ed_root = load(pki.root("ed-root", ed_key, "/CN=Ed25519 Root", Strings::Printable, ""));
    rsa1024_root = load(pki.root("rsa1024-root", rsa1024_key, "/CN=RSA 1024 Root"));

    // Wraps Pki::issue and loads the result. The digest defaults to sha256; version 1 cases pass
    // sha1, sha384 or an empty string.
    const auto issue = [&](const std::string& name, const fs::path& key, const std::string& subject,
                           const Cert& ca, const fs::path& ca_key, const std::string& extensions,
                           const std::string& digest = "sha256") {
      return load(pki.issue(name, key, subject, ca.pem, ca_key, extensions, digest));
    };
    inter = issue("inter", inter_key, "/CN=Test Intermediate", ec_root, ec_key, kCaExtensions);
    // CA:FALSE, so any path through this certificate fails with "invalid CA certificate" in the
    // version 3 cases.
    not_ca = issue("not-ca", inter_key, "/CN=Not A CA", ec_root, ec_key,
                   "basicConstraints = CA:FALSE\nsubjectKeyIdentifier = hash");

    // With extensions present these leaves are version 3, and the verifier sends them through full
    // path validation.
    v3_leaf = issue("v3-leaf", leaf_key, kLeafSubject, ec_root, ec_key, kLeafExtensions);
    v3_via_inter = issue("v3-via-inter", leaf_key, kLeafSubject, inter, inter_key, kLeafExtensions);
    v3_via_not_ca = issue("v3-via-not-ca", leaf_key, kLeafSubject, not_ca, inter_key, kLeafExtensions);
    // Its only extended key usage is clientAuth, so the server purpose check refuses it.
    v3_client_only = issue("v3-client-only", leaf_key, kLeafSubject, ec_root, ec_key,
                           "extendedKeyUsage = clientAuth");
    // Signed with SHA-1, which is not in the verifier's algorithm table.
    v3_sha1 = issue("v3-sha1", leaf_key, kLeafSubject, ec_root, ec_key, kLeafExtensions, "sha1");
    v3_via_utf8_twin = issue("v3-utf8", leaf_key, kLeafSubject, utf8_twin, ec_key, kLeafExtensions);
    v3_via_lower_twin = issue("v3-lower", leaf_key, kLeafSubject, lower_twin, ec_key, kLeafExtensions);
    // Signed with other_key, the key behind brief_root.
    v3_under_brief_root = issue("v3-brief", leaf_key, kLeafSubject, brief_root, other_key,
                                kLeafExtensions);

    // An empty extension string gives a version 1 leaf, which must have been issued directly by a
    // root.
    v1_leaf = issue("v1-leaf", leaf_key, kLeafSubject, ec_root, ec_key, "");
    // A version 1 leaf under an intermediate. It is refused even when the intermediate is sent,
    // because version 1 may not use a path.
    v1_via_inter = issue("v1-via-inter", leaf_key, kLeafSubject, inter, inter_key, "");
    v1_other = issue("v1-other", leaf_key, kLeafSubject, other_root, other_key, "");
    v1_via_utf8_twin = issue("v1-utf8", leaf_key, kLeafSubject, utf8_twin, ec_key, "");
    v1_via_lower_twin = issue("v1-lower", leaf_key, kLeafSubject, lower_twin, ec_key, "");
    v1_rsa = issue("v1-rsa", leaf_key, kLeafSubject, rsa_root, rsa_key, "");
    // A SHA-1 signature under the RSA root, to check that the version 1 path refuses algorithms
    // outside the table too.
    v1_rsa_sha1 = issue("v1-rsa-sha1", leaf_key, kLeafSubject, rsa_root, rsa_key, "", "sha1");
    v1_p384 = issue("v1-p384", leaf_key, kLeafSubject, p384_root, p384_key, "", "sha384");
    // An empty digest again for the Ed25519 root.
    v1_ed = issue("v1-ed", leaf_key, kLeafSubject, ed_root, ed_key, "", "");
    v1_rsa1024 = issue("v1-rsa1024", leaf_key, kLeafSubject, rsa1024_root, rsa1024_key, "");

    // Leaves that probe how key usage, Netscape certificate type and extended key usage affect the
    // server purpose verdict.
    v3_cert_sign_only = issue("v3-cert-sign", leaf_key, kLeafSubject, ec_root, ec_key,
                              "keyUsage = critical,keyCertSign");
    v3_client_type_only = issue("v3-ns-client", leaf_key, kLeafSubject, ec_root, ec_key,
                                "nsCertType = client");
    v3_cert_sign_server = issue("v3-cert-sign-server", leaf_key, kLeafSubject, ec_root, ec_key,
                                "keyUsage = keyCertSign\nextendedKeyUsage = serverAuth");
    v3_any_usage = issue("v3-any-usage", leaf_key, kLeafSubject, ec_root, ec_key,
                         "extendedKeyUsage = anyExtendedKeyUsage");
    // The same leaf key under two intermediates whose extended key usage is serverAuth or
    // clientAuth; the leaves list no extended key usage, so the intermediate decides.
    server_inter = issue("server-inter", inter_key, "/CN=Server Intermediate", ec_root, ec_key,
                         kCaExtensions + "\nextendedKeyUsage = serverAuth");
    client_inter = issue("client-inter", inter_key, "/CN=Client Intermediate", ec_root, ec_key,
                         kCaExtensions + "\nextendedKeyUsage = clientAuth");
    v3_via_server_inter = issue("v3-via-server-inter", leaf_key, kLeafSubject, server_inter,
                                inter_key, "subjectKeyIdentifier = hash");
    v3_via_client_inter = issue("v3-via-client-inter", leaf_key, kLeafSubject, client_inter,
                                inter_key, "subjectKeyIdentifier = hash");

    // All signed by ec_root with ec_key, so the certificate check passes; only the subject key
    // differs, which is what check_handshake_key looks at.
    key_rsa2048 = issue("key-rsa2048", rsa_key, kLeafSubject, ec_root, ec_key, "");
    key_rsa1024 = issue("key-rsa1024", rsa1024_key, kLeafSubject, ec_root, ec_key, "");
    key_p384 = issue("key-p384", p384_key, kLeafSubject, ec_root, ec_key, "");
    key_p521 = issue("key-p521", p521_key, kLeafSubject, ec_root, ec_key, "");
    key_ed25519 = issue("key-ed25519", ed_key, kLeafSubject, ec_root, ec_key, "");
    key_ed448 = issue("key-ed448", ed448_key, kLeafSubject, ec_root, ec_key, "");
  }
};

class CertVerify : public ::testing::Test {
 protected:
  // Built once for the whole suite so every test shares one set of keys and files; world is null
  // outside the suite.
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  // Copies the DER in the order given. In version 1 that order counts, because the first root
  // whose subject matches is the one whose key is checked.
  static RootCerts roots(std::initializer_list<const Cert*> certs) {
    RootCerts out;
    for (const Cert* cert : certs) out.push_back(cert->der);
    return out;
  }

  // The check's message, or "" when it accepts.
  static std::string check(const RootCerts& roots, const Bytes& leaf,
                           const std::vector<const Bytes*>& intermediates = {},
                           sys_seconds now = wall_clock(), Identity identity = Known{kSerial}) {
    // Der values over the caller's Bytes; the bytes outlive the call because the caller owns them.
    std::vector<Der> sent;
    for (const Bytes* der : intermediates) sent.push_back(*der);
    // A fresh verifier per call, so a Probe cell passed in sees only this one check.
    const BambuVerifier verifier(roots, std::move(identity));
    const base::Status status = verifier.check_server_certificate(leaf, sent, now);
    // A Status that converts to true means acceptance, shown as ""; otherwise the refusal text is
    // returned as it stands.
    return status ? "" : status.error();
  }

  // Accepts the same chain as `openssl verify` (trust anchor, untrusted intermediates, server
  // purpose, pinned time)?
  static bool openssl_accepts(const Cert& root, const std::vector<const Cert*>& intermediates,
                              const Cert& leaf, sys_seconds at) {
    // The -no-CA* flags keep the system trust stores out, so the given root is the only anchor.
    // -attime pins the clock to the same second the verifier gets, and -purpose sslserver matches
    // the server usage check.
    std::vector<std::string> args{"openssl", "verify", "-no-CAfile", "-no-CApath", "-no-CAstore",
                                  "-CAfile", root.pem, "-purpose", "sslserver", "-attime",
                                  std::to_string(at.time_since_epoch().count())};
    // -untrusted takes one file, so all intermediates are joined into a single PEM bundle; the
    // file is rewritten on each call.
    if (!intermediates.empty()) {
      Bytes bundle;
      for (const Cert* cert : intermediates) {
        const Bytes pem = test::read_file(cert->pem);
        bundle.insert(bundle.end(), pem.begin(), pem.end());
      }
      const fs::path file = world->pki.path("untrusted.pem");
      test::write_file(file, bundle);
      args.insert(args.end(), {"-untrusted", file});
    }
    args.push_back(leaf.pem);
    // Exit status 0 from openssl verify means the chain was accepted.
    return test::run(args) == 0;
  }

  // A version 1 certificate under the EC test root with these to-be-signed changes.
  static Bytes v1_with(const std::function<void(Certificate&)>& change) {
    // Splits v1_leaf into its fields, applies the change, and re-signs with ec_key, so the result
    // stays a validly signed version 1 leaf under ec_root.
    Certificate cert = Certificate::split(world->v1_leaf.der);
    change(cert);
    return world->pki.resign(cert, world->ec_key, SignWith::Sha256);
  }

  // A version 1 leaf under the EC root carrying this subject public key info.
  static Bytes v1_with_key(const Bytes& key_info) {
    // Swaps only the SubjectPublicKeyInfo, so only the handshake key check sees a difference.
    return v1_with([&](Certificate& cert) { cert.field(Certificate::PublicKey) = key_info; });
  }

  static World* world;
};

World* CertVerify::world = nullptr;

// --- Parsing ---------------------------------------------------------------------------------

TEST_F(CertVerify, RefusesBytesAfterTheCertificate) {
  // A single zero byte after an otherwise valid certificate is enough to be refused.
  Bytes padded = world->v1_leaf.der;
  padded.push_back(0x00);
  EXPECT_EQ(check(roots({&world->ec_root}), padded), "лишние данные после сертификата принтера");
  // parse_printer_certificate refuses on its own with the same message as the full check.
  const auto parsed = parse_printer_certificate(padded);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "лишние данные после сертификата принтера");

  Bytes padded_intermediate = world->inter.der;
  padded_intermediate.push_back(0x00);
  // Trailing bytes on an intermediate are reported through the path step, so the text comes after
  // kPath rather than as the leaf's own message.
  EXPECT_EQ(check(roots({&world->ec_root}), world->v3_via_inter.der, {&padded_intermediate}),
            std::string(kPath) + "trailing data");
}

TEST_F(CertVerify, RefusesWhatDoesNotParse) {
  // Three inputs that do not parse: the first 100 bytes of a leaf, no bytes at all, and an empty
  // SEQUENCE. rfind(prefix, 0) == 0 tests only the message prefix.
  const Bytes truncated(world->v1_leaf.der.begin(), world->v1_leaf.der.begin() + 100);
  for (const Bytes& der : {truncated, Bytes{}, Bytes{0x30, 0x00}}) {
    const std::string message = check(roots({&world->ec_root}), der);
    EXPECT_EQ(message.rfind("OpenSSL не разобрал сертификат принтера: ", 0), 0u) << message;
  }
}

TEST_F(CertVerify, RefusesARootThatDoesNotParse) {
  // A root entry that does not parse as a certificate, listed before a good root.
  const Bytes garbage{0x30, 0x03, 0x02, 0x01, 0x00};
  RootCerts list{garbage, world->ec_root.der};
  // The same bad root shows under different prefixes: the version 1 leaf is refused under the
  // printer parse prefix, the version 3 leaf under the root prefix.
  EXPECT_EQ(check(list, world->v1_leaf.der).rfind("OpenSSL не разобрал сертификат принтера: ", 0), 0u);
  EXPECT_EQ(check(list, world->v3_leaf.der).rfind("не разобран корень Bambu: ", 0), 0u);
}

// --- Version 3: path validation ----------------------------------------------------------------

TEST_F(CertVerify, Version3VerdictsAgreeWithOpensslVerify) {
  World& w = *world;
  const sys_seconds now = wall_clock();
  // The boundaries come from the leaf itself, so the ±1 second cases fall exactly at its edges.
  const sys_seconds not_before = validity_end(w.v3_leaf.der, false);
  const sys_seconds not_after = validity_end(w.v3_leaf.der, true);
  struct Case {
    const char* name;
    const Cert* root;
    std::vector<const Cert*> sent;
    const Cert* leaf;
    sys_seconds at;
    std::string message;
  };
  // Each case gives the expected message, and the loop also requires openssl verify to accept
  // exactly when that message is empty.
  const Case cases[] = {
      {"issued by the root", &w.ec_root, {}, &w.v3_leaf, now, ""},
      {"through a sent intermediate", &w.ec_root, {&w.inter}, &w.v3_via_inter, now, ""},
      {"intermediate not sent", &w.ec_root, {}, &w.v3_via_inter, now, std::string(kPath) + kNoIssuer},
      {"another authority", &w.other_root, {}, &w.v3_leaf, now, std::string(kPath) + kNoIssuer},
      {"client-only key usage", &w.ec_root, {}, &w.v3_client_only, now,
       std::string(kPath) + "unsuitable certificate purpose"},
      {"intermediate not a CA", &w.ec_root, {&w.not_ca}, &w.v3_via_not_ca, now,
       std::string(kPath) + "invalid CA certificate"},
      {"a second before notAfter", &w.ec_root, {}, &w.v3_leaf, not_after - seconds(1), ""},
      {"a second after notAfter", &w.ec_root, {}, &w.v3_leaf, not_after + seconds(1),
       std::string(kPath) + "certificate has expired"},
      {"a second before notBefore", &w.ec_root, {}, &w.v3_leaf, not_before - seconds(1),
       std::string(kPath) + "certificate is not yet valid"},
  };
  for (const Case& c : cases) {
    std::vector<const Bytes*> sent;
    for (const Cert* cert : c.sent) sent.push_back(&cert->der);
    EXPECT_EQ(check(roots({c.root}), c.leaf->der, sent, c.at), c.message) << c.name;
    EXPECT_EQ(openssl_accepts(*c.root, c.sent, *c.leaf, c.at), c.message.empty()) << c.name;
  }
}

// Both edges count as valid: checking at exactly notBefore or exactly notAfter is accepted.
TEST_F(CertVerify, Version3ValidityEndsAreInclusive) {
  const Bytes& leaf = world->v3_leaf.der;
  const RootCerts list = roots({&world->ec_root});
  EXPECT_EQ(check(list, leaf, {}, validity_end(leaf, true)), "");
  EXPECT_EQ(check(list, leaf, {}, validity_end(leaf, false)), "");
}

// Issuer and root subject are compared byte for byte, so the UTF8String twin and the lower-case
// twin fail to match ec_root. The twin itself, used as the root, accepts its own leaf.
TEST_F(CertVerify, Version3IssuerNameMustBeTheRootsSubjectByteForByte) {
  // Same text, same key: only the string type or the letter case of the issuer differs.
  for (const Cert* leaf : {&world->v3_via_utf8_twin, &world->v3_via_lower_twin}) {
    EXPECT_EQ(check(roots({&world->ec_root}), leaf->der), std::string(kPath) + kNoIssuer);
  }
  EXPECT_EQ(check(roots({&world->utf8_twin}), world->v3_via_utf8_twin.der), "");
}

// A SHA-1 signature is refused as an unknown algorithm rather than as a bad signature.
TEST_F(CertVerify, Version3RefusesSignatureAlgorithmsOutsideTheTable) {
  EXPECT_EQ(check(roots({&world->ec_root}), world->v3_sha1.der),
            std::string(kPath) + "Cannot find certificate signature algorithm");
}

// One hour past brief_root's notAfter the leaf under it is still accepted: the root's own validity
// is not checked.
TEST_F(CertVerify, Version3IgnoresTheTrustAnchorsOwnValidity) {
  const sys_seconds later = validity_end(world->brief_root.der, true) + seconds(3600);
  EXPECT_EQ(check(roots({&world->brief_root}), world->v3_under_brief_root.der, {}, later), "");
}

// Takes the built-in root at index 1 for the issuer name.
TEST_F(CertVerify, Version3ChecksTheBuiltInRootsKey) {
  // Names BBL CA2 RSA as its issuer, but a test key signed it.
  const Der bbl_rsa = bambu_root_certs()[1];
  // The issuer name is copied from the built-in root and the leaf is re-signed with a test RSA
  // key. The result is a signature failure, which shows the check uses the built-in root's own key
  // and not just its name.
  Certificate cert = Certificate::split(world->v3_leaf.der);
  cert.field(Certificate::Issuer) =
      Certificate::split(Bytes(bbl_rsa.begin(), bbl_rsa.end())).field(Certificate::Subject);
  cert.tbs.pop_back();  // the extensions: no key identifier that would point elsewhere
  const Bytes leaf = world->pki.resign(cert, world->rsa_key, SignWith::Sha256, test::kSha256WithRsa);
  EXPECT_EQ(check(bambu_root_certs(), leaf), std::string(kPath) + "certificate signature failure");
}

TEST_F(CertVerify, Version3RequiresServerAuthenticationOnlyWhereExtendedKeyUsagesAreListed) {
  World& w = *world;
  // A purpose refusal happens only where an extended key usage is listed without serverAuth.
  // anyExtendedKeyUsage does not count as serverAuth, and an intermediate's clientAuth list
  // refuses the leaf below it.
  const std::string purpose = std::string(kPath) + "unsuitable certificate purpose";
  struct Case {
    const char* name;
    std::vector<const Cert*> sent;
    const Cert* leaf;
    std::string message;
  };
  const Case cases[] = {
      {"key usage for certificate signing only", {}, &w.v3_cert_sign_only, ""},
      {"Netscape certificate type client only", {}, &w.v3_client_type_only, ""},
      {"certificate signing with server authentication", {}, &w.v3_cert_sign_server, ""},
      {"client authentication only", {}, &w.v3_client_only, purpose},
      {"any extended key usage", {}, &w.v3_any_usage, purpose},
      {"through an intermediate for servers", {&w.server_inter}, &w.v3_via_server_inter, ""},
      {"through an intermediate for clients", {&w.client_inter}, &w.v3_via_client_inter, purpose},
  };
  for (const Case& c : cases) {
    std::vector<const Bytes*> sent;
    for (const Cert* cert : c.sent) sent.push_back(&cert->der);
    EXPECT_EQ(check(roots({&w.ec_root}), c.leaf->der, sent), c.message) << c.name;
  }
}

// --- The key of the handshake signature --------------------------------------------------------

TEST_F(CertVerify, HandshakeKeyFitsTheSignatureTable) {
  World& w = *world;
  // RSA keys only need a modulus of the right size here: nothing is signed with them.
  const auto rsa_key_info = [](std::size_t bits, const Bytes& algorithm) {
    Bytes modulus(bits / 8, 0xa5);
    modulus.front() = 0xc0;
    modulus.back() = 0x01;
    modulus.insert(modulus.begin(), 0x00);
    const Bytes key = test::seq({test::tlv(0x02, modulus), test::tlv(0x02, {0x01, 0x00, 0x01})});
    // The key goes into a BIT STRING whose first byte, 0x00, says no bits are unused.
    return test::seq({algorithm, test::tlv(0x03, test::concat({Bytes{0x00}, key}))});
  };
  // The same modulus under two algorithm identifiers: rsaEncryption with NULL parameters, and
  // RSASSA-PSS with none.
  const Bytes rsa_encryption = test::seq({test::rsa_oid(0x01), test::kNull});
  const Bytes rsassa_pss = test::seq({test::rsa_oid(0x0a)});
  // A P-384 leaf with a trailing byte: the key check parses the certificate too, and refuses under
  // "unexpected error: ".
  Bytes padded = w.key_p384.der;
  padded.push_back(0x00);
  struct Case {
    const char* name;
    Bytes leaf;
    std::string message;
  };
  // Accepted keys are exactly the ranges the header lists. An RSA key outside 2048 to 8192 bits
  // gives kBadSignature, while a key type or curve outside the table gives kNoAlgorithm.
  const Case cases[] = {
      {"EC P-256", w.v1_leaf.der, ""},
      {"EC P-384", w.key_p384.der, ""},
      {"Ed25519", w.key_ed25519.der, ""},
      {"RSA 2048", w.key_rsa2048.der, ""},
      {"RSA 8192", v1_with_key(rsa_key_info(8192, rsa_encryption)), ""},
      {"RSA 1024", w.key_rsa1024.der, kBadSignature},
      {"RSA 8200", v1_with_key(rsa_key_info(8200, rsa_encryption)), kBadSignature},
      {"EC P-521", w.key_p521.der, kNoAlgorithm},
      {"Ed448", w.key_ed448.der, kNoAlgorithm},
      {"RSASSA-PSS key", v1_with_key(rsa_key_info(2048, rsassa_pss)), kNoAlgorithm},
      {"bytes after the certificate", padded,
       "unexpected error: лишние данные после сертификата принтера"},
  };
  const BambuVerifier verifier(roots({&w.ec_root}), Known{kSerial});
  for (const Case& c : cases) {
    const base::Status status = verifier.check_handshake_key(c.leaf);
    EXPECT_EQ(status ? "" : status.error(), c.message) << c.name;
  }
  // The certificate check itself does not look at the printer's own key.
  EXPECT_EQ(check(roots({&w.ec_root}), w.key_rsa1024.der), "");
}

// --- Versions 1 and 2: issued by a root directly -----------------------------------------------

TEST_F(CertVerify, Version1AcceptsEachTableAlgorithmFamily) {
  // v2 gets an explicit [0] version INTEGER of 1, which in X.509 encodes version 2, and is then
  // re-signed; the verifier treats it like version 1.
  World& w = *world;
  Certificate rsa = Certificate::split(w.v1_rsa.der);
  Certificate v2 = Certificate::split(w.v1_leaf.der);
  v2.tbs.insert(v2.tbs.begin(), test::tlv(0xa0, test::tlv(0x02, {0x01})));
  struct Case {
    const char* name;
    const Cert* root;
    Bytes leaf;
  };
  const Case cases[] = {
      {"ecdsa-with-SHA256, P-256", &w.ec_root, w.v1_leaf.der},
      {"ecdsa-with-SHA384, P-384", &w.p384_root, w.v1_p384.der},
      {"Ed25519", &w.ed_root, w.v1_ed.der},
      {"sha256WithRSAEncryption, NULL parameters", &w.rsa_root, w.v1_rsa.der},
      {"sha256WithRSAEncryption, no parameters", &w.rsa_root,
       w.pki.resign(rsa, w.rsa_key, SignWith::Sha256, test::kSha256WithRsaNoParams)},
      {"RSASSA-PSS with SHA-256", &w.rsa_root,
       w.pki.resign(rsa, w.rsa_key, SignWith::PssSha256, test::kRsaPssSha256)},
      {"version 2", &w.ec_root, w.pki.resign(v2, w.ec_key, SignWith::Sha256)},
  };
  for (const Case& c : cases) EXPECT_EQ(check(roots({c.root}), c.leaf), "") << c.name;
}

TEST_F(CertVerify, Version1Refusals) {
  World& w = *world;
  Certificate rsa = Certificate::split(w.v1_rsa.der);
  // Only the outer signature algorithm changes to SHA-384 with RSA; the inner tbs signature field
  // keeps SHA-256, and the mismatch is refused as a malformed signature.
  Certificate mismatched = rsa;
  mismatched.algorithm = test::kSha384WithRsa;
  Certificate partial_octet = Certificate::split(w.v1_leaf.der);
  partial_octet.signature.at(2) = 0x01;  // one unused bit in the signature BIT STRING
  struct Case {
    const char* name;
    RootCerts roots;
    Bytes leaf;
    std::vector<const Bytes*> sent;
    std::string message;
  };
  // Version 1 refusals: a different issuer, a path through an intermediate, an issuer that differs
  // in string type or letter case, a hash or key outside the table, and a malformed signature.
  const Case cases[] = {
      {"another authority", roots({&w.ec_root}), w.v1_other.der, {}, kNotFromRoot},
      {"through an intermediate", roots({&w.ec_root}), w.v1_via_inter.der, {&w.inter.der},
       kNotFromRoot},
      {"issuer in UTF8String", roots({&w.ec_root}), w.v1_via_utf8_twin.der, {}, kNotFromRoot},
      {"issuer in other letter case", roots({&w.ec_root}), w.v1_via_lower_twin.der, {},
       kNotFromRoot},
      {"sha1WithRSAEncryption", roots({&w.rsa_root}), w.v1_rsa_sha1.der, {},
       std::string(kRootSignature) + kNoAlgorithm},
      {"RSA key under 2048 bits", roots({&w.rsa1024_root}), w.v1_rsa1024.der, {},
       std::string(kRootSignature) + kBadSignature},
      {"outer and inner algorithms differ", roots({&w.rsa_root}), mismatched.der(), {},
       "некорректная подпись сертификата принтера"},
      {"signature not whole octets", roots({&w.ec_root}), partial_octet.der(), {},
       "некорректная подпись сертификата принтера"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.roots, c.leaf, c.sent), c.message) << c.name;
  // The first root whose subject matches is the one whose key must have signed.
  const Bytes by_other_key =
      w.pki.resign(Certificate::split(w.v1_leaf.der), w.other_key, SignWith::Sha256);
  // The leaf still names ec_root as its issuer but other_key signed it. ec_root is listed first
  // and matches, so its key is used and the signature fails even though a second root is listed.
  EXPECT_EQ(check(roots({&w.ec_root, &w.other_root}), by_other_key),
            std::string(kRootSignature) + kBadSignature);
}

TEST_F(CertVerify, Version1RootKeyThatDoesNotParse) {
  // Replaces the root's key algorithm with an unknown OID but keeps the key bits, so the subject
  // still matches and the root's key fails to parse at signature time.
  Certificate root = Certificate::split(world->ec_root.der);
  const Bytes key_bits = test::children(root.field(Certificate::PublicKey)).at(1);
  root.field(Certificate::PublicKey) =
      test::seq({test::seq({Bytes{0x06, 0x03, 0x2a, 0x03, 0x04}}), key_bits});
  const Bytes broken_root = root.der();
  EXPECT_EQ(check(RootCerts{broken_root}, world->v1_leaf.der),
            std::string(kRootSignature) + "unexpected error: не разобран открытый ключ сертификата");
}

// Issuer names come from the built-in roots at indexes 0 and 2. Both re-signed leaves fail the
// signature check, which shows each name is checked against the built-in key and not a test key.
TEST_F(CertVerify, Version1ChecksTheBuiltInRootsKeys) {
  // Issuer names copied from BBL CA and BBL CA2 ECC, signatures made by the test keys.
  const RootCerts builtin = bambu_root_certs();
  const auto subject_of = [](Der root) {
    return Certificate::split(Bytes(root.begin(), root.end())).field(Certificate::Subject);
  };
  Certificate rsa = Certificate::split(world->v1_rsa.der);
  rsa.field(Certificate::Issuer) = subject_of(builtin[0]);
  Certificate ec = Certificate::split(world->v1_leaf.der);
  ec.field(Certificate::Issuer) = subject_of(builtin[2]);
  EXPECT_EQ(check(builtin, world->pki.resign(rsa, world->rsa_key, SignWith::Sha256)),
            std::string(kRootSignature) + kBadSignature);
  EXPECT_EQ(check(builtin, world->pki.resign(ec, world->ec_key, SignWith::Sha256)),
            std::string(kRootSignature) + kBadSignature);
}

TEST_F(CertVerify, Version1ValidityEdges) {
  struct Window {
    const char* name;
    Bytes not_before;
    Bytes not_after;
    sys_seconds start;  // notBefore in seconds
    sys_seconds end;    // notAfter in seconds
  };
  // Every window maps to the same start and end in seconds, except where a UTC offset moves the
  // end.
  const sys_seconds start = sys_seconds(seconds(1735689600));  // 2025-01-01 00:00:00 UTC
  const sys_seconds end = sys_seconds(seconds(1767225599));    // 2025-12-31 23:59:59 UTC
  // The same instants in UTCTime, in GeneralizedTime, and with offsets. 01:00+0100 is the same
  // moment as the start. 23:59:59-0100 falls one hour after the end, hence end + 3600 s.
  const Window windows[] = {
      {"UTCTime", test::utc_time("250101000000Z"), test::utc_time("251231235959Z"), start, end},
      {"GeneralizedTime", test::generalized_time("20250101000000Z"),
       test::generalized_time("20251231235959Z"), start, end},
      {"UTC offsets", test::utc_time("250101010000+0100"), test::utc_time("251231235959-0100"),
       start, end + seconds(3600)},
  };
  // For each window, one second before the start and one after the end are refused, while the
  // start and the end themselves are accepted.
  for (const Window& w : windows) {
    const Bytes leaf = v1_with([&](Certificate& cert) {
      cert.field(Certificate::Validity) = test::seq({w.not_before, w.not_after});
    });
    const RootCerts list = roots({&world->ec_root});
    EXPECT_EQ(check(list, leaf, {}, w.start - seconds(1)),
              "срок действия сертификата принтера ещё не начался")
        << w.name;
    EXPECT_EQ(check(list, leaf, {}, w.start), "") << w.name;
    EXPECT_EQ(check(list, leaf, {}, w.end), "") << w.name;
    EXPECT_EQ(check(list, leaf, {}, w.end + seconds(1)), "срок действия сертификата принтера истёк")
        << w.name;
  }
}

// --- The common name and the identity ----------------------------------------------------------

TEST_F(CertVerify, CommonNameAndIdentity) {
  // Builds a CN attribute with a chosen ASN.1 string tag, so one serial can be encoded in several
  // string types.
  const auto cn = [](std::uint8_t tag, std::string_view value) {
    return Attribute{test::kOidCommonName, tag, test::bytes(value)};
  };
  const Attribute organization{test::kOidOrganization, test::kUtf8String, test::bytes("Korvane")};
  // BMPString uses two bytes per character, so each ASCII byte of the serial gets a 0x00 before
  // it.
  const Bytes bmp_serial = [] {
    Bytes out;
    for (char c : std::string_view(kSerial)) out.insert(out.end(), {0x00, static_cast<std::uint8_t>(c)});
    return out;
  }();
  struct Case {
    const char* name;
    std::vector<Attribute> subject;
    std::string known;   // message in Known mode with kSerial
    std::string probe;   // message in Probe mode, or the CN handed back
    bool probe_ok;
  };
  const std::string mismatch_prefix = "сертификат принадлежит ";
  const std::string not_string = "CN сертификата принтера — не строка: ";
  // Known compares the CN with kSerial byte for byte, and only the first CN is used. Probe hands
  // back any non-empty CN. An empty CN counts as a mismatch in Known but as its own refusal in
  // Probe. BMPString and non-UTF-8 text are refused in both modes.
  const Case cases[] = {
      {"PrintableString", {cn(test::kPrintableString, kSerial)}, "", kSerial, true},
      {"UTF8String", {organization, cn(test::kUtf8String, kSerial)}, "", kSerial, true},
      {"IA5String", {cn(test::kIa5String, kSerial)}, "", kSerial, true},
      {"NumericString", {cn(test::kNumericString, "0930000001")},
       mismatch_prefix + "0930000001, а ждали " + kSerial, "0930000001", true},
      {"the first of two CNs", {cn(test::kUtf8String, kSerial), cn(test::kUtf8String, "second")},
       "", kSerial, true},
      {"other letter case", {cn(test::kUtf8String, "01p00a391800001")},
       mismatch_prefix + "01p00a391800001, а ждали " + kSerial, "01p00a391800001", true},
      {"empty CN", {cn(test::kUtf8String, "")}, mismatch_prefix + ", а ждали " + kSerial,
       "пустой CN сертификата принтера", false},
      {"no CN", {organization}, "в сертификате принтера нет CN", "в сертификате принтера нет CN",
       false},
      {"BMPString", {Attribute{test::kOidCommonName, test::kBmpString, bmp_serial}},
       not_string + "unexpected string type BMPSTRING", not_string + "unexpected string type BMPSTRING",
       false},
      {"IA5String not UTF-8", {cn(test::kIa5String, "01P\xff")}, not_string + "invalid UTF-8",
       not_string + "invalid UTF-8", false},
      // The parser itself refuses a UTF8String that is not UTF-8.
      {"UTF8String not UTF-8", {cn(test::kUtf8String, "01P\xff")},
       "OpenSSL не разобрал сертификат принтера: invalid utf8string",
       "OpenSSL не разобрал сертификат принтера: invalid utf8string", false},
  };
  for (const Case& c : cases) {
    const Bytes leaf = v1_with([&](Certificate& cert) {
      cert.field(Certificate::Subject) = test::name(c.subject);
    });
    const RootCerts list = roots({&world->ec_root});
    EXPECT_EQ(check(list, leaf), c.known) << c.name;

    auto cell = std::make_shared<VerifiedCn>();
    // In Probe mode an accepted check returns "", and the CN goes to the cell; a refusal goes to
    // both the return value and the cell.
    const std::string message = check(list, leaf, {}, wall_clock(), Probe{cell});
    EXPECT_EQ(message, c.probe_ok ? "" : c.probe) << c.name;
    const auto outcome = cell->get();
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->ok(), c.probe_ok) << c.name;
    EXPECT_EQ(outcome->ok() ? outcome->value() : outcome->error(), c.probe) << c.name;
  }
}

// A new cell is empty until a check runs. After an accepted check and then a refused one, the cell
// still holds the first serial, while the second call still returns its own refusal.
TEST_F(CertVerify, ProbeCellKeepsTheFirstOutcome) {
  auto cell = std::make_shared<VerifiedCn>();
  const BambuVerifier verifier(roots({&world->ec_root}), Probe{cell});
  EXPECT_FALSE(cell->get().has_value());

  EXPECT_TRUE(verifier.check_server_certificate(world->v3_leaf.der, {}, wall_clock()));
  const base::Status second = verifier.check_server_certificate(world->v1_other.der, {}, wall_clock());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kNotFromRoot);

  const auto outcome = cell->get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok());
  EXPECT_EQ(outcome->value(), kSerial);
}

// Even a refusal at the parse step, before any CN is read, is offered to the cell.
TEST_F(CertVerify, ProbeCellRecordsARefusalOfAnyStep) {
  auto cell = std::make_shared<VerifiedCn>();
  Bytes padded = world->v3_leaf.der;
  padded.push_back(0x00);
  EXPECT_EQ(check(roots({&world->ec_root}), padded, {}, wall_clock(), Probe{cell}),
            "лишние данные после сертификата принтера");
  const auto outcome = cell->get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "лишние данные после сертификата принтера");
}

TEST_F(CertVerify, DebugTextShowsTheRootsAndTheMode) {
  const BambuVerifier known(bambu_root_certs(), Known{kSerial});
  const BambuVerifier probe(bambu_root_certs(), Probe{std::make_shared<VerifiedCn>()});
  // Roots show as their byte lengths in order. Known shows the expected serial in quotes; Probe
  // shows no cell contents. Only the prefix is compared because the algorithm list follows it.
  const std::string prefix = "BambuVerifier { roots: [873 bytes, 1411 bytes, 503 bytes], identity: ";
  EXPECT_EQ(known.debug_text().rfind(prefix + "Known(\"01P00A391800001\"), algorithms: {", 0), 0u)
      << known.debug_text();
  EXPECT_EQ(probe.debug_text().rfind(prefix + "Probe, algorithms: {", 0), 0u) << probe.debug_text();
}

}  // namespace
}  // namespace korvane::bambu
