#include "pkg/httpserver/connection.h"

#include <openssl/err.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>

#include <algorithm>
#include <cerrno>

#include "pkg/httpserver/request_parser.h"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The most a connection holds: a header section just short of the limit and one more read.
constexpr std::size_t kMaxHeld = kMaxHeaderBytes + kReadSize;

}  // namespace

bool Hold(Connection& c, const char* data, std::size_t n) {
  if (c.begin > 0) {
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(c.begin));
    c.begin = 0;
  }
  const std::size_t need = c.pending.size() + n;
  if (need > c.pending.capacity()) {
    const std::size_t capacity = std::max(need, std::min(c.pending.capacity() * 2, kMaxHeld));
    if (!UnfinishedRequests().Take(capacity - c.charged)) return false;
    c.pending.reserve(capacity);
    c.charged = capacity;
  }
  c.pending.insert(c.pending.end(), data, data + n);
  return true;
}

coro::Task<error_code> ReadSome(std::shared_ptr<Connection> c, std::size_t& n) {
  for (;;) {
    n = 0;
    if (c->timed_out) co_return asio::error::timed_out;
    error_code ec;
    n = ReadNow(*c, ec);
    if (ec != asio::error::would_block) co_return ec;
    auto [wec] = co_await c->socket.async_wait(ReadWait(*c), kUseTuple);
    if (c->timed_out) co_return asio::error::timed_out;
    if (wec) co_return wec;
  }
}

namespace {

// The session's own socket I/O: send with MSG_NOSIGNAL, since a client that has gone must
// not end the process with SIGPIPE, and a note of whether a read emptied the socket.
int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* io = static_cast<TlsSession::SocketIo*>(::BIO_get_data(bio));
  ::BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(io->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ::BIO_set_retry_write(bio);
    return 0;
  }
  *written = static_cast<std::size_t>(n);
  return 1;
}

int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* io = static_cast<TlsSession::SocketIo*>(::BIO_get_data(bio));
  ::BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(io->fd, data, size, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      io->drained = true;
      ::BIO_set_retry_read(bio);
    }
    return 0;
  }
  io->drained = static_cast<std::size_t>(n) < size;
  *read = static_cast<std::size_t>(n);
  return n > 0 ? 1 : 0;  // 0 bytes: the client's end
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* SocketBio() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = ::BIO_meth_new(::BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cost socket");
    ::BIO_meth_set_write_ex(m, BioWrite);
    ::BIO_meth_set_read_ex(m, BioRead);
    ::BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return kMethod;
}

// What a session's failed call means for the connection: would_block when it waits for the
// socket (wants_write says which way), eof when the client ended, else the error.
error_code SessionError(TlsSession& t, int rc) {
  const int e = ::SSL_get_error(t.ssl, rc);
  t.wants_write = e == SSL_ERROR_WANT_WRITE;
  switch (e) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      if (errno != 0) return error_code(errno, boost::system::system_category());
      return asio::error::eof;
    default:
      return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
}

}  // namespace

bool StartSession(Connection& c) {
  TlsSession& t = *c.tls;
  t.ssl = ::SSL_new(t.context->native_handle());
  BIO* bio = ::BIO_new(SocketBio());
  if (t.ssl == nullptr || bio == nullptr) {
    ::BIO_free(bio);
    ::ERR_clear_error();
    return false;
  }
  t.io.fd = c.socket.native_handle();
  ::BIO_set_data(bio, &t.io);
  ::BIO_set_init(bio, 1);
  ::SSL_set_bio(t.ssl, bio, bio);  // the session owns it
  ::SSL_set_accept_state(t.ssl);
  return true;
}

std::size_t ReadNow(Connection& c, error_code& ec) {
  if (!c.tls) return c.socket.read_some(asio::buffer(Scratch(), kReadSize), ec);
  TlsSession& t = *c.tls;
  std::size_t total = 0;
  ec = {};
  while (total < kReadSize) {
    // A socket found empty and nothing left in the session: a further read would only find
    // nothing, and a readiness wait may start.
    if (total > 0 && t.io.drained && ::SSL_has_pending(t.ssl) == 0) break;
    ::ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int rc = ::SSL_read_ex(t.ssl, Scratch() + total, kReadSize - total, &n);
    if (rc != 1) {
      const error_code failed = SessionError(t, rc);
      // What came before a wait or an end is given first; an end shows again at the next read.
      if (total == 0) ec = failed;
      break;
    }
    t.wants_write = false;
    total += n;
  }
  return total;
}

coro::Task<bool> Handshake(std::shared_ptr<Connection> c) {
  for (;;) {
    if (c->timed_out) co_return false;
    ::ERR_clear_error();
    errno = 0;
    const int rc = ::SSL_do_handshake(c->tls->ssl);
    if (rc == 1) co_return true;
    if (SessionError(*c->tls, rc) != asio::error::would_block) co_return false;
    auto [wec] = co_await c->socket.async_wait(ReadWait(*c), kUseTuple);
    if (wec) co_return false;
  }
}

coro::Task<void> ServeRequests(std::shared_ptr<Connection> c);

}  // namespace httpserver
