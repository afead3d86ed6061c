// TLS on OpenSSL 3 through Boost.Asio's ssl::context: the context a client of the stores
// dials with, the context of an HTTPS listener, a listener's certificate and key reloaded
// when their files change, and the text of a failed TLS operation.
//
// Both sides speak TLS 1.2 or later. A client verifies the server's certificate against the
// CAs it trusts and the server's name against the host it dialled (ExpectServer); a server
// prefers its own cipher order, offers HTTP/1.1 by ALPN and refuses renegotiation. Files are
// read whole by this module, so an error names the file and says what is wrong with it, and
// never holds a line of a key.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace tls {

using Context = boost::asio::ssl::context;

// The files a context is made from.
enum class File { kCa, kCert, kKey };

// Why a context could not be made: the file at fault and what is wrong with it
// ("certificate file /etc/cost/tls.crt: no certificate in it").
struct FileError {
  File file;
  errors::Error error;
};

// What a client trusts and presents.
struct ClientFiles {
  std::string ca_file;    // PEM certificates to trust; empty: the system's CA store
  std::string cert_file;  // PEM certificate chain shown to a server that asks; empty: none
  std::string key_file;   // the certificate's private key (PEM, not encrypted)
};

// A client context: TLS 1.2 or later, and a server whose certificate does not chain to a
// trusted CA fails the handshake. A certificate file needs its key file and the other way
// round.
std::expected<std::shared_ptr<Context>, FileError> MakeClientContext(const ClientFiles& files);

// Makes `ssl`, a client connection before its handshake, accept only a certificate issued
// for `host` (a DNS name, or an IPv4 or IPv6 address without brackets), and name the host
// to the server (SNI) when it is a DNS name.
errors::Error ExpectServer(SSL* ssl, std::string_view host);

// The reason a TLS operation on `ssl` failed with `ec`: OpenSSL's own text ("certificate
// verify failed", "wrong version number"), followed for a certificate that failed
// verification by what was wrong with it ("certificate verify failed: hostname mismatch").
// `ssl` may be null.
std::string FailureText(const boost::system::error_code& ec, const SSL* ssl);

// The certificate (with its chain) and key of a listener, in PEM.
struct ServerFiles {
  std::string cert_file;
  std::string key_file;
};

// A listener's credentials: the context new connections take, reloaded when either file
// changes. Connections keep the context they were accepted with, so a reload drops none.
// Safe to use from every thread.
class ServerCredentials {
 public:
  // Loads the pair; fails when either file cannot be read or parsed or the key is not the
  // certificate's.
  static std::expected<std::shared_ptr<ServerCredentials>, FileError> Load(ServerFiles files);

  // The context a connection accepted now shakes hands with.
  std::shared_ptr<Context> Current() const;

  // What a look at the files found.
  struct Refresh {
    bool reloaded = false;  // a new pair is in use from now on
    errors::Error error;    // a changed pair that does not load; the old one stays
  };
  // Reads both files again. When they hold what is in use, or what failed the last time,
  // nothing happens; otherwise the new pair is loaded and, if it is sound, used from now on.
  Refresh Reload();

 private:
  explicit ServerCredentials(ServerFiles files) : files_(std::move(files)) {}

  const ServerFiles files_;
  mutable std::mutex mu_;
  std::shared_ptr<Context> current_;
  // What the files held at the last look: their contents, or why they could not be read.
  using Seen = std::expected<std::string, std::string>;
  Seen cert_seen_, key_seen_;
};

// A server context from PEM texts (the chain first in `cert_pem`); `files` only names them
// in an error. What ServerCredentials loads, for a listener without reloading.
std::expected<std::shared_ptr<Context>, FileError> MakeServerContext(const ServerFiles& files,
                                                                     std::string_view cert_pem,
                                                                     std::string_view key_pem);

}  // namespace tls
