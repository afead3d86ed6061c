/*
 * Creates test certificates by running the openssl command, and can ask a TLS server which
 * certificate it presents. The constructor makes a temporary folder and calls Make for one pair
 * after another; IssueServer later adds more from the same CA. A Pair holds only paths into that
 * folder, so it is of use no longer than the Pki object lives. PeerCertificateSerial works without
 * a Pki: it connects to a port and returns the serial, by which a test can tell certificates for
 * the same names apart.
 */
#include "pkg/testutil/pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "pkg/testutil/net.h"
#include "pkg/testutil/server_process.h"

namespace testutil {

namespace {

// Has no line feed of its own, so callers append one when they add it to an extension block.
constexpr char kLocalNames[] = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";
constexpr char kServerUse[] =
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
    "extendedKeyUsage=serverAuth\n";
constexpr char kCaUse[] =
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier=hash\n";

}  // namespace

Pki::Pki() {
  dir_ = internal::MakeTempDir("cost-pki");
  if (dir_.empty()) return;
  // The order matters: each CA must exist before the certificates it signs, since Make reads the
  // CA's paths from the pair filled earlier. The chain stops at the first failure, leaving ok_
  // false and the later pairs empty.
  ok_ = Make("ca", "/CN=cost test CA", kCaUse, nullptr, 1, &ca_) &&
        Make("server", "/CN=localhost", std::string(kServerUse) + kLocalNames + "\n", &ca_, 1001,
             &server_) &&
        Make("client", "/CN=cost-client",
             "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=clientAuth\n",
             &ca_, 1002, &client_) &&
        Make("wrong_name", "/CN=elsewhere.example",
             std::string(kServerUse) + "subjectAltName=DNS:elsewhere.example\n", &ca_, 1003,
             &wrong_name_) &&
        Make("other_ca", "/CN=unrelated test CA", kCaUse, nullptr, 2, &other_ca_) &&
        Make("other_server", "/CN=localhost", std::string(kServerUse) + kLocalNames + "\n",
             &other_ca_, 2001, &other_server_);
}

Pki::~Pki() {
  if (!dir_.empty()) {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// The file names come from `name`, so reusing one, such as "server", overwrites the files that the
// earlier pair points to.
Pki::Pair Pki::IssueServer(std::string_view name, std::uint64_t serial) {
  Pair out;
  if (!Make(std::string(name), "/CN=localhost", std::string(kServerUse) + kLocalNames + "\n", &ca_,
            serial, &out)) {
    return {};
  }
  return out;
}

// Generates the key first, then either self-signs in one step or writes a signing request and has
// `ca` sign it. `out` is filled only after every command has succeeded.
bool Pki::Make(const std::string& name, const std::string& subject, const std::string& extensions,
               const Pair* ca, std::uint64_t serial, Pair* out) {
  const std::string base = dir_ + "/" + name;
  const std::string ext = base + ".ext";
  std::ofstream(ext) << extensions;
  auto run = [&](const std::vector<std::string>& argv) {
    const int rc = internal::RunToFiles(argv, {}, "", base + ".out", base + ".err");
    if (rc != 0) {
      ADD_FAILURE() << "openssl failed (" << rc << ") making " << name << ": "
                    << internal::ReadFile(base + ".err");
      return false;
    }
    return true;
  };
  const std::vector<std::string> key = {"openssl", "genpkey",    "-algorithm",
                                        "EC",      "-pkeyopt",   "ec_paramgen_curve:P-256",
                                        "-out",    base + ".key"};
  if (!run(key)) return false;
  // A configuration of our own, so that the system's openssl.cnf adds nothing.
  const std::string cnf = base + ".cnf";
  // The extensions go in twice: the self-signed branch takes them from the [v3] section here, the
  // CA-signed branch from the separate .ext file through -extfile. The subject comes from -subj,
  // so "CN = x" is only a placeholder.
  std::ofstream(cnf) << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = x\n[v3]\n"
                     << extensions;
  if (ca == nullptr) {
    if (!run({"openssl", "req", "-x509", "-new", "-key", base + ".key", "-config", cnf,
              "-extensions", "v3", "-subj", subject, "-days", "2", "-set_serial",
              std::to_string(serial), "-out", base + ".pem"})) {
      return false;
    }
  } else if (!run({"openssl", "req", "-new", "-key", base + ".key", "-config", cnf, "-subj",
                   subject, "-out", base + ".csr"}) ||
             !run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca->cert, "-CAkey",
                   ca->key, "-set_serial", std::to_string(serial), "-days", "2", "-extfile", ext,
                   "-out", base + ".pem"})) {
    return false;
  }
  out->cert = base + ".pem";
  out->key = base + ".key";
  return true;
}

std::uint64_t PeerCertificateSerial(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(); a closed peer fails the write
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  // The SSL object holds its own reference to the context, so this one can be dropped at once.
  SSL_CTX_free(ctx);
  SSL_set_fd(ssl, fd);
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  // Bounds each blocking read and write to ten seconds, so a server that accepts but stays silent
  // cannot hang the test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::uint64_t serial = 0;
  if (SSL_connect(ssl) == 1) {
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      uint64_t v = 0;
      // A serial that does not fit in 64 bits fails the conversion and leaves the result at 0, the
      // same as a failed handshake.
      if (ASN1_INTEGER_get_uint64(&v, X509_get0_serialNumber(cert)) == 1) serial = v;
      X509_free(cert);
    }
    SSL_shutdown(ssl);
  }
  // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for errors of
  // a later TLS call.
  ERR_clear_error();
  SSL_free(ssl);
  // SSL_set_fd does not pass ownership of the socket, so SSL_free leaves it open and it is closed
  // here.
  close(fd);
  return serial;
}

}  // namespace testutil
