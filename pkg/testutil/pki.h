// Certificates for TLS tests, made with the openssl command at test time in a temporary
// folder of their own (removed when the object goes away): a CA, a server certificate for
// localhost, 127.0.0.1 and ::1 and a client certificate that it issued, and a second CA
// that nothing trusts with a server certificate of its own. Keys are EC P-256 (quick to
// make), certificates valid for two days.
//
//   testutil::Pki pki;
//   ASSERT_TRUE(pki.ok());
//   ... the server uses pki.server().cert, pki.server().key; the client trusts pki.ca() ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testutil {

class Pki {
 public:
  // A certificate and its key, as files.
  struct Pair {
    std::string cert;
    std::string key;
  };

  // Makes everything; a failure is a test failure and ok() is false.
  Pki();
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

  // The CA's certificate (PEM), for a client or a server to trust.
  const std::string& ca() const { return ca_.cert; }
  // Issued by the CA for localhost, 127.0.0.1 and ::1 (serial 1001).
  const Pair& server() const { return server_; }
  // Issued by the CA to a client (CN "cost-client").
  const Pair& client() const { return client_; }
  // Issued by the CA for "elsewhere.example" only.
  const Pair& wrong_name() const { return wrong_name_; }
  // The second CA's certificate, and a server certificate it issued for localhost and
  // 127.0.0.1.
  const std::string& other_ca() const { return other_ca_.cert; }
  const Pair& other_server() const { return other_server_; }

  // A new server certificate and key from the CA for localhost and 127.0.0.1 with `serial`,
  // in files named after `name` in the folder; empty paths (and a test failure) when it
  // could not be made.
  Pair IssueServer(std::string_view name, std::uint64_t serial);

 private:
  // `name`.key and `name`.pem signed by `ca` (or self-signed when `ca` is null).
  bool Make(const std::string& name, const std::string& subject, const std::string& extensions,
            const Pair* ca, std::uint64_t serial, Pair* out);

  std::string dir_;
  bool ok_ = false;
  Pair ca_, server_, client_, wrong_name_, other_ca_, other_server_;
};

// The serial number of the certificate a server at 127.0.0.1:`port` shows in a TLS
// handshake, as a decimal number; 0 when no handshake succeeded. Verifies nothing.
std::uint64_t PeerCertificateSerial(int port);

}  // namespace testutil
