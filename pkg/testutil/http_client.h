// A raw HTTP/1.1 client for tests: it sends exactly the bytes it is given (nothing tidies a
// request up) and reads answers one at a time from the same connection, so keep-alive,
// pipelining and broken requests can be tested. Every wait is bounded by the client's
// time-out, which only guards against a hanging test.
//
//   testutil::HttpClient c(port);
//   ASSERT_TRUE(c.ok()) << c.error();
//   auto res = c.RoundTrip("GET /cost/vin HTTP/1.1\r\nHost: x\r\n\r\n");
//   ASSERT_TRUE(res) << c.error();
//   EXPECT_EQ(res->status, 301);
//   EXPECT_EQ(res->Header("Location"), "/cost/vin/");
//
// Over TLS (HttpClient(port, TlsClient{.ca_file = pki.ca()})) the handshake is made in the
// constructor, verifying the server's certificate for `server_name`; ok() is false and
// error() says why when it fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct ssl_st;  // OpenSSL's SSL

namespace testutil {

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header names compare case-insensitively; a name may occur more than once.
using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderMap headers;
  std::string body;

  // The first value under `name`.
  std::optional<std::string> Header(std::string_view name) const;
  std::size_t HeaderCount(std::string_view name) const;
};

// How an HttpClient speaks TLS.
struct TlsClient {
  std::string ca_file;                    // the CA that the server's certificate must chain to
  std::string server_name = "localhost";  // the name checked and sent (SNI)
};

class HttpClient {
 public:
  // Connects to 127.0.0.1:`port`.
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Connects and shakes hands.
  HttpClient(int port, const TlsClient& tls,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  // What went wrong last.
  const std::string& error() const { return error_; }

  // Sends all of `bytes`.
  bool Send(std::string_view bytes);
  // Reads one answer. `head`: the answer to a HEAD request, which has no body whatever its
  // headers say. The body is read by Content-Length, chunked coding, or until the server
  // closes. Absent (see error()) when the connection ends or time runs out first.
  std::optional<HttpResponse> Read(bool head = false);
  std::optional<HttpResponse> RoundTrip(std::string_view request, bool head = false);

  // Whether the server closes the connection (anything it still sends is dropped) before
  // time runs out. A reset counts as closed.
  bool WaitClosed();
  // Bytes received but not yet part of an answer.
  const std::string& Pending() const { return in_; }

  void ShutdownWrite();
  void Close();

 private:
  // Reads more into in_; false on end, error or time-out.
  bool Fill();
  // Waits until the socket is ready for what `ssl_error` asks (SSL_ERROR_WANT_READ or
  // _WRITE) by `deadline`; false on a time-out.
  bool WaitTls(int ssl_error, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;  // over TLS
  std::chrono::milliseconds timeout_;
  std::string in_;
  std::string error_;
};

}  // namespace testutil
