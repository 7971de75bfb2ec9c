/*
 * Generates throwaway keys, authorities and certificates for tests by running the openssl command
 * line in a per-run temporary tree, and builds or edits DER by hand for certificate shapes that
 * tool cannot produce. Child and run start a program without a shell and collect its combined
 * output. The DER helpers split a certificate into its to-be-signed fields so a test can change
 * one field and re-sign it through Pki::resign. Pki keeps one serial counter across all issued
 * certificates. TlsServer starts s_server and holds it open on the port it reports.
 */
#pragma once
// Test certificates made per run with the openssl command line, and a little DER surgery (then
// re-signed by the command line) for the shapes it cannot make.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "base/temp_tree.h"

// Passed to posix_spawnp so each child inherits this process's environment.
extern char** environ;

namespace korvane::bambu::test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes and throws when it cannot be opened.
inline Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const Bytes& bytes) {
  // trunc makes the file hold exactly `bytes`, even if an older, longer file was there.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked after the write, so both a failed open and a short write throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void write_text(const fs::path& path, std::string_view text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

// A child process with stdin from /dev/null and stdout plus stderr on a pipe we read.
class Child {
 public:
  // argv[0] is both the name looked up on PATH and the child's first argument; an empty argv would
  // fail at args[0].
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the dup2 copies onto 1 and 2 are
    // new descriptors without that flag, so the child still writes to the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The file actions take effect in the child only: stdin from /dev/null, then stdout and stderr
    // both onto the pipe's write end.
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or read_line would never see end of output after the
    // child exits.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    out_ = fds[0];
  }
  // A child that was never waited for is sent SIGTERM and then reaped, so a destroyed Child leaves
  // no process or zombie behind.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait();
    }
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads up to and including the next line break; empty at the end of the output.
  std::string read_line() {
    // Reads one byte per system call so nothing past the line break is taken from the pipe;
    // TlsServer relies on this to stop right after the line it wants.
    std::string line;
    char c = 0;
    while (true) {
      const ssize_t n = read(out_, &c, 1);
      // A read interrupted by a signal is retried, while an error or end of file ends the line,
      // possibly empty.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  std::string read_all() {
    std::string all;
    // Stops at the first empty line read, which only happens at end of output, because every other
    // line holds at least its break.
    for (std::string line = read_line(); !line.empty(); line = read_line()) all += line;
    return all;
  }
  int wait() {
    int status = 0;
    // Retries waitpid only while it is interrupted, then clears pid_ so the destructor does not
    // signal a reaped process.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A child killed by a signal reports -1 rather than an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs a program (no shell) to its end; its exit status, with its output in `output`.
inline int run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  // Reading all output before waiting matters: a child that fills the pipe would block forever if
  // the parent waited first.
  Child child(argv);
  std::string text = child.read_all();
  const int status = child.wait();
  if (output != nullptr) *output = std::move(text);
  return status;
}

// Prefixes "openssl" and throws on a non-zero exit, with the full command and its output in the
// message.
inline void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::string output;
  if (run(args, &output) != 0) {
    std::string line;
    for (const std::string& arg : args) line += arg + ' ';
    throw std::runtime_error(line + "failed:\n" + output);
  }
}

// --- DER ---------------------------------------------------------------------------------------

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in the order given; no parts give an empty result.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Encodes the length in the short form below 128 bytes, else one or two length bytes after a count
// byte: 100 bytes give 0x64, 200 give 0x81 0xC8, 300 give 0x82 0x01 0x2C.
inline Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Items are concatenated in the order given and wrapped once.
inline Bytes seq(std::initializer_list<Bytes> items) { return tlv(0x30, concat(items)); }

// Same as seq, but for a list built at run time.
inline Bytes seq_of(const std::vector<Bytes>& items) {
  Bytes content;
  for (const Bytes& item : items) content.insert(content.end(), item.begin(), item.end());
  return tlv(0x30, content);
}

// The whole child elements of a constructed element (definite lengths only).
inline std::vector<Bytes> children(const Bytes& element) {
  // Reads a one-byte tag then the length, in short or long form, and returns the header size and
  // content size; vector::at throws std::out_of_range on a truncated element.
  const auto header_and_length = [](const Bytes& in, std::size_t at) {
    std::size_t length = in.at(at + 1);
    std::size_t header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in.at(at + 2 + i);
      header += count;
    }
    return std::pair{header, length};
  };
  const auto [header, length] = header_and_length(element, 0);
  std::vector<Bytes> out;
  std::size_t at = header;
  // Walks child headers from the end of the outer header until the outer content length is used
  // up; each child is copied whole, with its own header.
  while (at < header + length) {
    const auto [h, l] = header_and_length(element, at);
    out.emplace_back(element.begin() + static_cast<std::ptrdiff_t>(at),
                     element.begin() + static_cast<std::ptrdiff_t>(at + h + l));
    at += h + l;
  }
  return out;
}

// Tags for the string types a Name attribute may use, to pass as Attribute::tag.
constexpr std::uint8_t kUtf8String = 0x0c;
constexpr std::uint8_t kNumericString = 0x12;
constexpr std::uint8_t kPrintableString = 0x13;
constexpr std::uint8_t kIa5String = 0x16;
constexpr std::uint8_t kBmpString = 0x1e;

inline const Bytes kOidCommonName{0x06, 0x03, 0x55, 0x04, 0x03};
inline const Bytes kOidOrganization{0x06, 0x03, 0x55, 0x04, 0x0a};

// One attribute: its type element as whole DER, the string tag to use and the raw string bytes.
struct Attribute {
  Bytes type;
  std::uint8_t tag;
  Bytes value;
};

// A Name of one attribute per relative distinguished name, in the order given.
inline Bytes name(const std::vector<Attribute>& attributes) {
  std::vector<Bytes> rdns;
  // Each attribute becomes its own one-element SET, so a Name with two attributes has two RDNs
  // rather than one RDN holding two values.
  for (const Attribute& a : attributes) rdns.push_back(tlv(0x31, seq({a.type, tlv(a.tag, a.value)})));
  return seq_of(rdns);
}

// The text is put in as is, with no check of its format.
inline Bytes utc_time(std::string_view text) { return tlv(0x17, bytes(text)); }
inline Bytes generalized_time(std::string_view text) { return tlv(0x18, bytes(text)); }

// AlgorithmIdentifiers, whole.
inline Bytes rsa_oid(std::uint8_t last) {
  // Only the last OID byte varies, which picks which RSA algorithm the identifier names.
  return {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, last};
}
inline const Bytes kNull{0x05, 0x00};
inline const Bytes kSha256WithRsa = seq({rsa_oid(0x0b), kNull});
inline const Bytes kSha384WithRsa = seq({rsa_oid(0x0c), kNull});
// Same algorithm as kSha256WithRsa but without the parameters element, for tests of a missing
// NULL.
inline const Bytes kSha256WithRsaNoParams = seq({rsa_oid(0x0b)});
inline const Bytes kSha1WithRsa = seq({rsa_oid(0x05), kNull});
inline Bytes sha256_oid() { return {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}; }
// RSASSA-PSS, SHA-256, MGF1 with SHA-256, salt 32, hashes given with NULL parameters.
inline const Bytes kRsaPssSha256 =
    seq({rsa_oid(0x0a),
         seq({tlv(0xa0, seq({sha256_oid(), kNull})),
              tlv(0xa1, seq({rsa_oid(0x08), seq({sha256_oid(), kNull})})),
              tlv(0xa2, tlv(0x02, {0x20}))})});

// The parts of a certificate: the fields of its to-be-signed part, the outer algorithm and the
// signature BIT STRING.
struct Certificate {
  // Top-level elements of the to-be-signed part, each as whole DER, in certificate order.
  std::vector<Bytes> tbs;
  Bytes algorithm;
  Bytes signature;

  enum Field { Serial, Signature, Issuer, Validity, Subject, PublicKey };
  // When the first to-be-signed element has tag 0xa0 (the explicit version), every named field
  // sits one place later: Issuer is index 2 in a version 1 certificate and index 3 in a version 3
  // one.
  Bytes& field(Field f) { return tbs.at(static_cast<std::size_t>(f) + (tbs.at(0).at(0) == 0xa0 ? 1 : 0)); }

  // Expects exactly the three top-level elements of a certificate; vector::at throws when fewer
  // are present.
  static Certificate split(const Bytes& der) {
    const auto top = children(der);
    return Certificate{children(top.at(0)), top.at(1), top.at(2)};
  }
  // Rebuilt from the current fields, so edits to tbs show up here and in der().
  Bytes tbs_der() const { return seq_of(tbs); }
  Bytes der() const { return seq({tbs_der(), algorithm, signature}); }
};

// PKCS #1 v1.5 or ECDSA by the key's type, or RSASSA-PSS.
enum class SignWith { Sha256, PssSha256 };

// --- The test authority ------------------------------------------------------------------------

enum class Strings { Printable, Utf8 };

class Pki {
 public:
  // Writes both request configs once, before any key or certificate is made; config() later picks
  // one per call.
  Pki() {
    write_config("printable.cnf", "default");
    write_config("utf8.cnf", "utf8only");
  }

  // Every file of this object lives in a temporary tree that is removed with it.
  const fs::path& dir() const { return dir_.root(); }
  fs::path path(std::string_view name) const { return dir() / name; }

  // type: "P-256", "P-384", "RSA-2048", "RSA-1024" or "ED25519".
  fs::path key(const std::string& name, std::string_view type) {
    const fs::path out = path(name + ".key");
    // The prefix picks the generator: "P-256" names the curve directly, "RSA-2048" passes the
    // digits after the prefix as the bit count, and any other type is passed to genpkey as the
    // algorithm name.
    if (type.rfind("P-", 0) == 0) {
      openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + std::string(type),
               "-out", out});
    } else if (type.rfind("RSA-", 0) == 0) {
      openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt",
               "rsa_keygen_bits:" + std::string(type.substr(4)), "-out", out});
    } else {
      openssl({"genpkey", "-algorithm", std::string(type), "-out", out});
    }
    return out;
  }

  // A self-signed version 3 CA. digest empty: the key's own (Ed25519).
  fs::path root(const std::string& name, const fs::path& key, const std::string& subject,
                Strings strings = Strings::Printable, const std::string& digest = "sha256",
                const std::string& days = "3650") {
    const fs::path out = path(name + ".pem");
    // The ca_ext section of the config makes the root a critical CA that may sign certificates and
    // CRLs.
    std::vector<std::string> args{"req", "-config", config(strings), "-x509", "-new", "-key", key,
                                  "-subj", subject, "-days", days, "-extensions", "ca_ext",
                                  "-out", out};
    // An empty digest adds no digest flag, for keys such as Ed25519 that sign with their own.
    if (!digest.empty()) args.push_back("-" + digest);
    openssl(args);
    return out;
  }

  // A certificate for `key` issued by ca/ca_key: version 1 without extensions, else version 3
  // with these extension lines.
  fs::path issue(const std::string& name, const fs::path& key, const std::string& subject,
                 const fs::path& ca, const fs::path& ca_key, const std::string& extensions = "",
                 const std::string& digest = "sha256", Strings strings = Strings::Printable) {
    const fs::path csr = path(name + ".csr");
    const fs::path out = path(name + ".pem");
    // The subject comes from -subj; the config's empty dn section and prompt = no keep the tool
    // from asking for fields.
    openssl({"req", "-config", config(strings), "-new", "-key", key, "-subj", subject, "-out", csr});
    // serial_ is incremented before use, so the first certificate issued gets serial 1 and each
    // later one the next number, for every authority of this Pki.
    std::vector<std::string> args{"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                                  "-set_serial", std::to_string(++serial_), "-days", "30",
                                  "-out", out};
    if (!digest.empty()) args.push_back("-" + digest);
    if (!extensions.empty()) {
      const fs::path ext = path(name + ".ext");
      // The extension lines go into a section named ext, which -extensions then selects.
      write_text(ext, "[ext]\n" + extensions + "\n");
      args.insert(args.end(), {"-extfile", ext, "-extensions", "ext"});
    }
    openssl(args);
    return out;
  }

  // The DER inside a PEM file the command line wrote (its base64 payload, decoded as is).
  static Bytes der(const fs::path& pem) {
    // Reads the first PEM block of the file, whatever its label.
    BIO* bio = BIO_new_file(pem.c_str(), "r");
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const bool read = bio != nullptr && PEM_read_bio(bio, &name, &header, &data, &length) == 1;
    BIO_free(bio);
    if (!read) throw std::runtime_error("cannot read " + pem.string());
    // The payload is copied before the three OpenSSL buffers are freed.
    Bytes out(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return out;
  }

  // The signature BIT STRING over `message` made by `key`.
  Bytes sign(const fs::path& key, const Bytes& message, SignWith how) {
    // Both files have fixed names, so each call overwrites the previous message and signature.
    const fs::path in = path("message.bin");
    const fs::path out = path("signature.bin");
    write_file(in, message);
    if (how == SignWith::PssSha256) {
      // The salt length equals the digest length and MGF1 uses SHA-256, matching kRsaPssSha256.
      openssl({"dgst", "-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
               "rsa_pss_saltlen:digest", "-sigopt", "rsa_mgf1_md:sha256", "-sign", key, "-out", out,
               in});
    } else {
      openssl({"dgst", "-sha256", "-sign", key, "-out", out, in});
    }
    // The leading zero byte is the BIT STRING's count of unused bits.
    return tlv(0x03, concat({Bytes{0x00}, read_file(out)}));
  }

  // Signs the certificate's to-be-signed part again, with `algorithm` inside and outside.
  Bytes resign(Certificate certificate, const fs::path& key, SignWith how,
               const std::optional<Bytes>& algorithm = std::nullopt) {
    // With a new algorithm, the inner signature field and the outer algorithm are set to the same
    // bytes so they stay equal; without one both are kept as they were.
    if (algorithm) {
      certificate.field(Certificate::Signature) = *algorithm;
      certificate.algorithm = *algorithm;
    }
    // The certificate is taken by value, so the caller's copy is left unchanged; `how` must suit
    // the key and any algorithm given.
    certificate.signature = sign(key, certificate.tbs_der(), how);
    return certificate.der();
  }

 private:
  void write_config(const std::string& file, const std::string& mask) {
    // string_mask decides which string types req may use for subject attributes: "default" for the
    // Printable configuration, "utf8only" for the UTF-8 one.
    write_text(path(file), "[req]\ndistinguished_name = dn\nprompt = no\nstring_mask = " + mask +
                               "\nutf8 = yes\n[dn]\n[ca_ext]\nbasicConstraints = critical,CA:TRUE\n"
                               "keyUsage = critical,keyCertSign,cRLSign\n"
                               "subjectKeyIdentifier = hash\n");
  }
  fs::path config(Strings strings) const {
    return path(strings == Strings::Printable ? "printable.cnf" : "utf8.cnf");
  }

  // Removed with the Pki, along with every key, certificate and scratch file it wrote.
  base::testing::TempTree dir_{"korvane-bambu"};
  int serial_ = 0;
};

// Extensions of a server leaf and of a certificate authority, for Pki::issue.
inline const std::string kLeafExtensions =
    "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = serverAuth\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid";
// Same CA rules as the root's ca_ext, plus a link to the issuer's key.
inline const std::string kCaExtensions =
    "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid";

// `openssl s_server` on a free loopback port, stopped when this goes.
class TlsServer {
 public:
  // Port 0 lets the system choose; the constructor reads the server's output until the ACCEPT line
  // reports the chosen port.
  explicit TlsServer(std::vector<std::string> args) : child_(command(std::move(args))) {
    std::string seen;
    for (std::string line = child_.read_line(); !line.empty(); line = child_.read_line()) {
      seen += line;
      const std::string prefix = "ACCEPT 127.0.0.1:";
      if (line.rfind(prefix, 0) == 0) {
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
        return;
      }
    }
    // End of output before the ACCEPT line means the server exited; everything it printed goes in
    // the message.
    throw std::runtime_error("s_server did not start:\n" + seen);
  }
  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static std::vector<std::string> command(std::vector<std::string> args) {
    // -www answers without reading standard input, whose end would close the connection.
    args.insert(args.begin(), {"openssl", "s_server", "-www", "-accept", "127.0.0.1:0"});
    return args;
  }
  // Destroying the Child sends SIGTERM to the server, which is how the server stops when this
  // object goes.
  Child child_;
  std::uint16_t port_ = 0;
};

}  // namespace korvane::bambu::test
