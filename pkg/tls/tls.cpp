#include "pkg/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cstring>
#include <utility>

#include "pkg/files/files.h"

namespace tls {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

// OpenSSL frees its global state (its locks among it) from an atexit handler unless the
// first initialization says not to. The I/O threads run until the process ends, so one may
// still be freeing a connection's TLS state while exit() runs that handler; left alone, the
// state goes with the process. Set when the program is loaded, before any context exists.
const bool kOpenSslInitialized = ::OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// TLS 1.2 suites with forward secrecy and authenticated encryption, strongest first; TLS
// 1.3 has only such suites, and OpenSSL's default order of them stands.
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// "http/1.1" as ALPN writes it: a length byte, then the name.
constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

const char* FileName(File f) {
  switch (f) {
    case File::kCa:
      return "CA file";
    case File::kCert:
      return "certificate file";
    case File::kKey:
      return "key file";
  }
  return "file";
}

FileError Fault(File f, const std::string& path, std::string_view what) {
  return FileError{f,
                   errors::New(std::string(FileName(f)) + " " + path + ": " + std::string(what))};
}

// OpenSSL's reason alone ("no start line"), without the library's name Asio adds.
std::string Reason(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      return reason;
    }
  }
  return ec.message();
}

std::expected<std::string, FileError> ReadPem(File f, const std::string& path) {
  auto text = files::Read(path);
  if (!text) return std::unexpected(Fault(f, path, "cannot be read: " + text.error()));
  return std::move(*text);
}

// Settings both sides share.
void Harden(Context& ctx) {
  SSL_CTX* c = ctx.native_handle();
  ::SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  ctx.set_options(Context::no_compression | SSL_OP_NO_RENEGOTIATION);
  ::SSL_CTX_set_cipher_list(c, kCiphers12);
}

// Picks HTTP/1.1 when the client offers it; a client that offers only other protocols goes
// on without ALPN and learns from the first answer what it talks to.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (::SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Loads a chain and its key from PEM texts into `ctx`.
std::expected<void, FileError> UsePair(Context& ctx, const std::string& cert_path,
                                       std::string_view cert_pem, const std::string& key_path,
                                       std::string_view key_pem) {
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec)
    return std::unexpected(
        Fault(File::kCert, cert_path, "no certificate in it (" + Reason(ec) + ")"));
  ctx.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), Context::pem, ec);
  const bool mismatch =
      (ec.category() == asio::error::get_ssl_category() &&
       ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) ||
      (!ec && ::SSL_CTX_check_private_key(ctx.native_handle()) != 1);
  if (mismatch) {
    ::ERR_clear_error();
    return std::unexpected(
        Fault(File::kKey, key_path, "is not the key of the certificate in " + cert_path));
  }
  if (ec) {
    return std::unexpected(
        Fault(File::kKey, key_path, "no private key in it (" + Reason(ec) + ")"));
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<Context>, FileError> MakeClientContext(const ClientFiles& files) {
  auto ctx = std::make_shared<Context>(Context::tls_client);
  Harden(*ctx);
  error_code ec;
  if (files.ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(Fault(File::kCa, "(the system's)", Reason(ec)));
  } else {
    auto pem = ReadPem(File::kCa, files.ca_file);
    if (!pem) return std::unexpected(pem.error());
    // Asio adds every certificate of the text; one that holds none fails.
    ctx->add_certificate_authority(asio::buffer(*pem), ec);
    if (ec) {
      return std::unexpected(
          Fault(File::kCa, files.ca_file, "no certificate in it (" + Reason(ec) + ")"));
    }
  }
  if (files.cert_file.empty() != files.key_file.empty()) {
    return std::unexpected(files.cert_file.empty()
                               ? Fault(File::kKey, files.key_file, "given without a certificate")
                               : Fault(File::kCert, files.cert_file, "given without a key"));
  }
  if (!files.cert_file.empty()) {
    auto cert = ReadPem(File::kCert, files.cert_file);
    if (!cert) return std::unexpected(cert.error());
    auto key = ReadPem(File::kKey, files.key_file);
    if (!key) return std::unexpected(key.error());
    if (auto used = UsePair(*ctx, files.cert_file, *cert, files.key_file, *key); !used) {
      return std::unexpected(used.error());
    }
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

errors::Error ExpectServer(SSL* ssl, std::string_view host) {
  const std::string name(host);
  X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
  in6_addr v6{};
  in_addr v4{};
  const bool literal =
      ::inet_pton(AF_INET, name.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
  if (literal) {
    if (::X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      ::ERR_clear_error();
      return errors::New("cannot check the server's address " + name);
    }
    return {};
  }
  ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (::SSL_set1_host(ssl, name.c_str()) != 1 ||
      ::SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    ::ERR_clear_error();
    return errors::New("cannot check the server's name " + name);
  }
  return {};
}

std::string FailureText(const error_code& ec, const SSL* ssl) {
  if (ec == ssl::error::stream_truncated) return "the peer closed the connection inside TLS";
  std::string text = Reason(ec);
  if (ssl != nullptr && ec.category() == asio::error::get_ssl_category()) {
    const long verified = ::SSL_get_verify_result(ssl);
    if (verified != X509_V_OK)
      text += std::string(": ") + ::X509_verify_cert_error_string(verified);
  }
  return text;
}

std::expected<std::shared_ptr<Context>, FileError> MakeServerContext(const ServerFiles& files,
                                                                     std::string_view cert_pem,
                                                                     std::string_view key_pem) {
  auto ctx = std::make_shared<Context>(Context::tls_server);
  Harden(*ctx);
  ctx->set_options(SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX* c = ctx->native_handle();
  ::SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ::SSL_CTX_set_alpn_select_cb(c, SelectHttp11, nullptr);
  // A read takes what the socket has, not one record's header and then its body.
  ::SSL_CTX_set_read_ahead(c, 1);
  if (auto used = UsePair(*ctx, files.cert_file, cert_pem, files.key_file, key_pem); !used) {
    return std::unexpected(used.error());
  }
  return ctx;
}

std::expected<std::shared_ptr<ServerCredentials>, FileError> ServerCredentials::Load(
    ServerFiles files) {
  std::shared_ptr<ServerCredentials> creds(new ServerCredentials(std::move(files)));
  auto cert = ReadPem(File::kCert, creds->files_.cert_file);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadPem(File::kKey, creds->files_.key_file);
  if (!key) return std::unexpected(key.error());
  auto ctx = MakeServerContext(creds->files_, *cert, *key);
  if (!ctx) return std::unexpected(ctx.error());
  creds->current_ = std::move(*ctx);
  creds->cert_seen_ = std::move(*cert);
  creds->key_seen_ = std::move(*key);
  return creds;
}

std::shared_ptr<Context> ServerCredentials::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

ServerCredentials::Refresh ServerCredentials::Reload() {
  auto cert = ReadPem(File::kCert, files_.cert_file);
  auto key = ReadPem(File::kKey, files_.key_file);
  // What was found, an unreadable file by its error: a file that stays unreadable, or a
  // pair that stays unsound, is reported once, not at every look.
  const auto seen = [](const std::expected<std::string, FileError>& f) -> Seen {
    if (f) return *f;
    return std::unexpected(f.error().error.Text());
  };
  Seen cert_seen = seen(cert), key_seen = seen(key);
  std::lock_guard lock(mu_);
  if (cert_seen == cert_seen_ && key_seen == key_seen_) return {};
  cert_seen_ = std::move(cert_seen);
  key_seen_ = std::move(key_seen);
  if (!cert) return {.error = cert.error().error};
  if (!key) return {.error = key.error().error};
  auto ctx = MakeServerContext(files_, *cert, *key);
  if (!ctx) return {.error = ctx.error().error};
  current_ = std::move(*ctx);
  return {.reloaded = true};
}

}  // namespace tls
