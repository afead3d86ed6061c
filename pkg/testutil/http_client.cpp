/*
 * Speaks HTTP/1.1 over a loopback socket, plain or through OpenSSL. Received bytes collect in one
 * buffer: Fill appends to it, and Read cuts one answer off its front, leaving the rest for the
 * next call. The TLS constructor builds on the plain one and then makes the handshake on a
 * non-blocking socket, so that waiting happens in poll. Failures are returned as false or an
 * absent answer, with the reason kept in the error text.
 */
#include "pkg/testutil/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace testutil {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  // Two names are equal to the map when neither sorts before the other, as with "Content-Length"
  // and "content-length".
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::size_t HttpResponse::HeaderCount(std::string_view name) const {
  return headers.count(std::string(name));
}

HttpClient::HttpClient(int port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return;
  }
  // Without this, Nagle's algorithm could hold back a small piece of a request until earlier data
  // is acknowledged.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Assigned only once connected, so ok() stays false after each earlier return.
  fd_ = fd;
}

HttpClient::HttpClient(int port, const TlsClient& tls, std::chrono::milliseconds timeout)
    : HttpClient(port, timeout) {
  if (fd_ < 0) return;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);  // every wait is a bounded poll
  // OpenSSL writes with write(): a server that closed must fail the write, not end the test.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, tls.ca_file.c_str(), nullptr) != 1) {
    error_ = "cannot load " + tls.ca_file;
    SSL_CTX_free(ctx);
    Close();
    return;
  }
  ssl_ = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  SSL_set_tlsext_host_name(ssl_, tls.server_name.c_str());
  SSL_set1_host(ssl_, tls.server_name.c_str());
  SSL_set_fd(ssl_, fd_);
  // One deadline covers the whole handshake, however many rounds it takes.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    // SSL_get_error also consults the thread's error queue, so an entry left by an earlier call
    // could be mistaken for this one's result.
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return;
    const int e = SSL_get_error(ssl_, rc);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && WaitTls(e, deadline)) continue;
    const unsigned long code = ERR_peek_error();
    error_ = std::string("TLS handshake: ") +
             (code != 0 ? ERR_reason_error_string(code) : "connection closed");
    // Closing makes ok() false, while error_ keeps the reason.
    Close();
    return;
  }
}

HttpClient::~HttpClient() { Close(); }

// The SSL object is freed first because it still refers to the socket. SSL_set_fd leaves the
// descriptor's ownership here, hence the separate close. Resetting both members makes a second
// call, such as the destructor's, do nothing.
void HttpClient::Close() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool HttpClient::WaitTls(int ssl_error, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd_, static_cast<short>(ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// Ends only the sending direction of the TCP connection, so an answer can still be read. Over TLS
// no close_notify is sent.
void HttpClient::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

bool HttpClient::Send(std::string_view bytes) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // The TLS loop leaves only when every byte is written or on failure, so the plain loop below
  // then finds nothing to do. On a retry `bytes` is unchanged, as OpenSSL requires of a repeated
  // write.
  while (ssl_ != nullptr && !bytes.empty()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
    if (rc == 1) {
      bytes.remove_prefix(n);
      continue;
    }
    const int e = SSL_get_error(ssl_, rc);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && WaitTls(e, deadline)) continue;
    error_ = "send: TLS write failed";
    return false;
  }
  while (!bytes.empty()) {
    if (fd_ < 0) {
      error_ = "not connected";
      return false;
    }
    pollfd p{fd_, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      error_ = "send: timed out";
      return false;
    }
    // The plain socket is in blocking mode, so MSG_DONTWAIT keeps a large send from waiting past
    // the deadline; it may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Success means at least one more byte in in_. The time-out starts afresh with each call, so it
// limits the wait for more data, not for a whole answer.
bool HttpClient::Fill() {
  if (fd_ < 0) {
    error_ = "not connected";
    return false;
  }
  if (ssl_ != nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    for (;;) {
      char buf[16384];
      std::size_t n = 0;
      ERR_clear_error();
      // Reading comes before polling because OpenSSL may already hold decrypted bytes that poll on
      // the socket cannot see.
      const int rc = SSL_read_ex(ssl_, buf, sizeof buf, &n);
      if (rc == 1) {
        in_.append(buf, n);
        return true;
      }
      const int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (WaitTls(e, deadline)) continue;
        error_ = "read: timed out";
        return false;
      }
      error_ = e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ? "read: connection closed"
                                                                    : "read: TLS error";
      return false;
    }
  }
  pollfd p{fd_, POLLIN, 0};
  const int ready = poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) {
    error_ = "read: timed out";
    return false;
  }
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0) {
    error_ = std::string("read: ") + std::strerror(errno);
    return false;
  }
  if (n == 0) {
    error_ = "read: connection closed";
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Bytes left over from an earlier call are used before the socket is read, which is how pipelined
// answers come out one by one.
std::optional<HttpResponse> HttpClient::Read(bool head) {
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  HttpResponse res;
  // This view and those cut from it point into in_, so everything needed is copied into `res`
  // before the erase below.
  std::string_view head_text = std::string_view(in_).substr(0, end);
  const std::size_t first_end = head_text.find("\r\n");
  std::string_view status_line = head_text.substr(0, first_end);
  const std::size_t sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos) {
    error_ = "bad status line: " + std::string(status_line);
    return std::nullopt;
  }
  res.version = status_line.substr(0, sp1);
  std::string_view rest = status_line.substr(sp1 + 1);
  const std::size_t sp2 = rest.find(' ');
  // Without a second space, substr takes all that remains as the status, and the reason stays
  // empty.
  res.status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
  if (sp2 != std::string_view::npos) res.reason = rest.substr(sp2 + 1);
  std::string_view fields =
      first_end == std::string_view::npos ? std::string_view() : head_text.substr(first_end + 2);
  while (!fields.empty()) {
    const std::size_t eol = fields.find("\r\n");
    std::string_view line = fields.substr(0, eol);
    fields = eol == std::string_view::npos ? std::string_view() : fields.substr(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    res.headers.emplace(std::string(line.substr(0, colon)),
                        std::string(Trim(line.substr(colon + 1))));
  }
  // The 4 is the blank-line marker: for "HTTP/1.1 204 No Content" the head ends at 23 and 27 bytes
  // go.
  in_.erase(0, end + 4);

  const bool no_body =
      head || (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  if (no_body) return res;
  // Chunked coding is tested first, so it wins over a Content-Length in the same answer.
  if (auto te = res.Header("Transfer-Encoding");
      te && Lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = in_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return std::nullopt;
      }
      // Parsing stops at the first character that is not a hex digit, so "1a;x" gives 26 and the
      // chunk extension is ignored.
      const std::size_t size = std::stoul(in_.substr(0, eol), nullptr, 16);
      in_.erase(0, eol + 2);
      // The 2 is the line end after the data. For "5\r\nhello\r\n" the size line takes 3 bytes,
      // then 7 are awaited, of which 5 join the body. The final zero chunk consumes its closing
      // blank line the same way.
      while (in_.size() < size + 2) {
        if (!Fill()) return std::nullopt;
      }
      res.body.append(in_, 0, size);
      in_.erase(0, size + 2);
      if (size == 0) return res;  // no trailers expected
    }
  }
  if (auto cl = res.Header("Content-Length")) {
    const std::size_t size = std::stoul(*cl);
    while (in_.size() < size) {
      if (!Fill()) return std::nullopt;
    }
    res.body = in_.substr(0, size);
    // Bytes beyond the declared length belong to the next answer and stay buffered.
    in_.erase(0, size);
    return res;
  }
  // Delimited by the end of the connection.
  while (Fill()) {
  }
  res.body = std::move(in_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  in_.clear();
  return res;
}

std::optional<HttpResponse> HttpClient::RoundTrip(std::string_view request, bool head) {
  if (!Send(request)) return std::nullopt;
  return Read(head);
}

bool HttpClient::WaitClosed() {
  // Over TLS, data that still arrives is added to in_, whereas the plain loop below discards it.
  if (ssl_ != nullptr) {
    while (Fill()) {
    }
    // This compares with the exact text Fill sets on a time-out; the two must change together.
    // Other failures count as closed.
    if (error_ != "read: timed out") return true;
    error_ = "still open";
    return false;
  }
  for (;;) {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout_.count())) == 0) {
      error_ = "still open";
      return false;
    }
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

}  // namespace testutil
