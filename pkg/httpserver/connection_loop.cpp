#include "pkg/httpserver/connection_loop.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/pct_string_view.hpp>
#include <openssl/err.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/httpserver/connection.h"
#include "pkg/httpserver/http_date.h"
#include "pkg/httpserver/request_parser.h"
#include "pkg/httpserver/request_target.h"
#include "pkg/httpserver/response_impl.h"
#include "pkg/logger/logger.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The most of an unread request body skipped to keep the connection; beyond it the answer
// closes the connection.
constexpr std::uint64_t kMaxUnreadBody = 256 << 10;
// After an answer that closes the connection, what the client still sends is read and
// dropped for a moment, so that closing does not reset the connection under the answer.
constexpr std::size_t kMaxLingerBytes = 256 << 10;
constexpr auto kLinger = std::chrono::milliseconds(500);

coro::Task<void> ServeRequests(std::shared_ptr<Connection> c);

// Starts the watch; called right after a read that brought a request's end or found nothing,
// with nothing held.
void StartWatch(const std::shared_ptr<Connection>& c) {
  c->watching = true;
  c->socket.async_wait(tcp::socket::wait_read, [c](error_code ec) {
    c->watching = false;
    if (c->waiter) {
      // The connection is closing and waits for this.
      asio::any_completion_handler<void()> waiter(std::move(*c->waiter));
      c->waiter.reset();
      std::move(waiter)();
      return;
    }
    if (c->parked) {
      c->parked = false;
      if (c->timed_out) {
        // Idle for too long: closed without a word.
        c->closing = true;
        c->socket.close(ec);
        return;
      }
      // The next request (or the client's end), read by a coroutine of its own.
      const asio::any_io_executor ex = c->socket.get_executor();
      asio::co_spawn(ex, ServeRequests(c), asio::detached);
      return;
    }
    if (ec) return;
    // The handler still runs: whether the client has gone, leaving what it sent in place.
    char byte;
    const ssize_t got = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK);
    if (got > 0) return;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      StartWatch(c);  // woken for nothing; the peek just found the socket empty
      return;
    }
    c->read_error = got == 0 ? error_code(asio::error::eof)
                             : error_code(errno, boost::system::system_category());
    c->context.Cancel();
  });
}

// Waits until the watch, if any, has finished.
coro::Task<void> EndWatch(Connection& c) {
  if (!c.watching) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&c](auto handler) { c.waiter.emplace(std::move(handler)); }, asio::use_awaitable);
}

// Reads until the parser has the next request's header, or gives why not: a parser error
// (with `other_version` set for a request line naming another HTTP version),
// asio::error::timed_out, kOverBudget, or a read error. `fresh` is how many bytes the caller
// has just read into the scratch buffer.
coro::Task<error_code> ReadHeader(std::shared_ptr<Connection> c, RequestParser& p,
                                  std::size_t fresh, bool& other_version) {
  std::size_t n = fresh;
  for (;;) {
    const bool held = !c->HoldsNothing();
    if (held && n > 0 && !Hold(*c, Scratch(), n)) co_return kOverBudget;
    const char* data = held ? c->Held() : Scratch();
    const std::size_t size = held ? c->HeldSize() : n;
    if (size > 0) {
      error_code ec;
      const std::size_t used = p.put(asio::buffer(data, size), ec);
      if (!ec && p.is_header_done()) {
        // The parser takes a header section whole, so these bytes are all of it.
        const std::string_view head(data, used);
        p.folded = head.find("\r\n ") != std::string_view::npos ||
                   head.find("\r\n\t") != std::string_view::npos;
        if (held) {
          Consume(*c, used);
        } else if (used < size && !Hold(*c, data + used, size - used)) {
          co_return kOverBudget;
        }
        co_return ec;
      }
      if (ec && ec != http::error::need_more) {
        other_version = ec == http::error::bad_version && NamesOtherVersion({data, size});
        co_return ec;
      }
      // The parser may have taken the request line already.
      if (held) {
        Consume(*c, used);
      } else if (!Hold(*c, data + used, size - used)) {
        co_return kOverBudget;
      }
      if (c->phase.load(std::memory_order_relaxed) != Phase::kHeader) Enter(*c, Phase::kHeader);
    }
    const error_code ec = co_await ReadSome(c, n);
    if (ec == asio::error::eof) {
      co_return p.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
}

// Reads and drops the rest of the request's body, each read within the header time-out;
// false when it could not be skipped within kMaxUnreadBody or reading failed.
coro::Task<bool> SkipBody(std::shared_ptr<Connection> c, RequestParser& p) {
  Enter(*c, Phase::kHeader);
  for (;;) {
    if (p.is_done()) co_return true;
    if (p.body_bytes > kMaxUnreadBody) co_return false;
    if (!c->HoldsNothing()) {
      error_code ec;
      const std::size_t used = p.put(asio::buffer(c->Held(), c->HeldSize()), ec);
      Consume(*c, used);
      if (!ec) continue;
      if (ec != http::error::need_more) co_return false;
    }
    std::size_t n = 0;
    if (co_await ReadSome(c, n)) co_return false;
    if (!Hold(*c, Scratch(), n)) co_return false;
    Enter(*c, Phase::kHeader);
  }
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Sends a finished answer through the TLS session: header and body as one piece, so that a
// small answer is one record and one write, and what the socket does not take at once
// waits within the write time-out.
coro::Task<error_code> SendTls(Connection& c, http::message<false, http::string_body>& m) {
  std::string wire;
  {
    http::serializer<false, http::string_body> sr(m);
    error_code ec;
    while (!sr.is_done()) {
      sr.next(ec, [&](error_code&, const auto& buffers) {
        for (const auto b : beast::buffers_range_ref(buffers)) {
          wire.append(static_cast<const char*>(b.data()), b.size());
        }
        sr.consume(beast::buffer_bytes(buffers));
      });
      if (ec) co_return ec;
    }
  }
  std::string_view rest = wire;
  bool waited = false;
  while (!rest.empty()) {
    ::ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int rc = ::SSL_write_ex(c.tls->ssl, rest.data(), rest.size(), &n);
    if (rc == 1) {
      rest.remove_prefix(n);
      if (waited) Enter(c, Phase::kWrite);
      continue;
    }
    const int e = ::SSL_get_error(c.tls->ssl, rc);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) co_return asio::error::broken_pipe;
    if (!waited) Enter(c, Phase::kWrite);
    waited = true;
    auto [wec] = co_await c.socket.async_wait(
        e == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read, kUseTuple);
    if (c.timed_out) co_return asio::error::timed_out;
    if (wec) co_return wec;
  }
  co_return error_code{};
}

// Sends the buffered answer. `version` is 10 or 11. A client that takes nothing of it for the
// write time-out gives asio::error::timed_out.
coro::Task<error_code> Send(Connection& c, Response& res, bool head, int version, bool close) {
  auto& m = res.impl().msg;
  const int status = res.Status();
  m.result(static_cast<unsigned>(status));
  m.version(version);
  m.erase(http::field::transfer_encoding);
  m.set(http::field::date, HttpDate());
  for (const auto& [name, value] : c.router.default_headers()) {
    if (m.find(name) == m.end()) m.set(name, value);
  }
  if (!BodyAllowed(status)) {
    m.erase(http::field::content_length);
    m.body().clear();
  } else if (head) {
    // The length the GET answer has; a handler that wrote nothing keeps what it set.
    if (!m.body().empty()) m.content_length(m.body().size());
    m.body().clear();
  } else {
    m.content_length(m.body().size());
  }
  m.keep_alive(!close);
  if (c.tls) co_return co_await SendTls(c, m);
  // Most answers fit the socket's buffer at once; only the rest waits.
  http::serializer<false, http::string_body> sr(m);
  error_code ec;
  http::write(c.socket, sr, ec);
  if (ec != asio::error::would_block) co_return ec;
  Enter(c, Phase::kWrite);
  while (!sr.is_done()) {
    if (c.timed_out) co_return asio::error::timed_out;
    auto [wec, n] = co_await http::async_write_some(c.socket, sr, kUseTuple);
    if (c.timed_out) co_return asio::error::timed_out;
    if (wec) co_return wec;
    if (n > 0) Enter(c, Phase::kWrite);
  }
  co_return error_code{};
}

coro::Task<error_code> SendError(Connection& c, int status, std::string_view message) {
  Response w;
  Error(w, message, status);
  co_return co_await Send(c, w, false, 11, true);
}

// Closes the connection. With `linger`, the sending side is shut first and what the client
// still sends is dropped for a moment.
coro::Task<void> CloseConnection(std::shared_ptr<Connection> c, bool linger) {
  c->closing = true;
  c->Release();
  error_code ignored;
  if (c->watching) {
    c->socket.cancel(ignored);
    co_await EndWatch(*c);
  }
  if (linger && !c->read_error) {
    if (c->tls && c->tls->ssl != nullptr) {
      // The end of the session first (close_notify), as far as the socket takes it at once.
      ::ERR_clear_error();
      (void)::SSL_shutdown(c->tls->ssl);
    }
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(c->socket.get_executor(), kLinger);
    timer.async_wait([c](error_code ec) {
      if (!ec) c->socket.cancel(ec);
    });
    char junk[4096];
    std::size_t dropped = 0;
    while (dropped <= kMaxLingerBytes) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(junk), kUseTuple);
      if (ec) break;
      dropped += n;
    }
    timer.cancel();
  }
  c->socket.close(ignored);
}

// What a connection does after a request.
enum class Next : std::uint8_t { kServe, kClose, kCloseLinger };

// Reads, routes and answers one request. `fresh`: bytes the caller has just read into the
// scratch buffer. Its frame, with the request, the parser and the answer, lives only while the
// request does.
coro::Task<Next> ServeOne(std::shared_ptr<Connection> c, std::size_t fresh) {
  Request r;
  RequestParser p(r);
  p.body_limit(boost::none);
  bool other_version = false;
  const error_code ec = co_await ReadHeader(c, p, fresh, other_version);
  const Clock::time_point began = Clock::now();
  // An answer the server makes itself: no route answered it.
  const auto refuse = [&c, &began](int status, std::string_view message) -> coro::Task<Next> {
    const error_code sent = co_await SendError(*c, status, message);
    if (sent) co_return Next::kClose;
    if (c->observer != nullptr) c->observer->RequestDone({}, status, Clock::now() - began);
    co_return Next::kCloseLinger;
  };
  if (ec) {
    if (ec == asio::error::timed_out) {
      // Only a request that had begun is answered; an idle connection just closes.
      if (!p.got_some() && c->HoldsNothing()) co_return Next::kClose;
      co_return co_await refuse(408, "408 Request Timeout");
    }
    if (ec == kOverBudget) {
      co_return co_await refuse(503, "503 Service Unavailable");
    }
    if (ec == http::error::header_limit) {
      co_return co_await refuse(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::bad_version && other_version) {
      co_return co_await refuse(505, "505 HTTP Version Not Supported");
    }
    if (ec.category() == http::make_error_code(http::error::need_more).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      // A request the parser rejects; a client that closed says nothing more.
      co_return co_await refuse(400, "400 Bad Request");
    }
    co_return Next::kClose;
  }
  Enter(*c, Phase::kBusy);
  if (p.unframed_body || p.folded) {
    co_return co_await refuse(400, "400 Bad Request");
  }
  const int version = p.version;  // 10 or 11: the parser takes no other
  if (p.hosts > 1 || (version == 11 && p.hosts == 0)) {
    co_return co_await refuse(400, p.hosts > 1 ? "400 Bad Request: too many Host headers"
                                               : "400 Bad Request: missing required Host header");
  }
  const std::optional<Target> target = SplitTarget(r.target, r.method == "CONNECT");
  std::optional<urls::pct_string_view> path;
  if (target) {
    auto pct =
        urls::make_pct_string_view(urls::string_view(target->path.data(), target->path.size()));
    if (pct) path = *pct;
  }
  if (!path) co_return co_await refuse(400, "400 Bad Request");
  r.path = path->decode();
  r.raw_query.assign(target->query.data(), target->query.size());
  c->context = r.context;

  // A body, or a next request already held (by the connection or its TLS session), leave the
  // socket alone.
  if (p.is_done() && c->HoldsNothing() && !SessionHolds(*c)) StartWatch(c);

  Response w;
  std::optional<std::string> thrown;
  try {
    co_await c->router.Serve(w, r);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  if (thrown) {
    // Nothing of an answer leaves before its handler returns, so the client gets a plain
    // 500 in place of whatever the handler had begun; the connection then closes, since
    // the handler may have left its state half-done.
    logger::Error()
        .Echo("method", r.method)
        .Echo("path", r.path)
        .Str("exception", *thrown)
        .Msg("Handler failed");
    w.Reset();
    w.SetHeader("Connection", "close");
    Error(w, "Internal Server Error", 500);
  }

  bool close = !p.keep_alive() || r.target == "*" ||
               http::token_list(w.impl().msg[http::field::connection]).exists("close");
  if (!p.is_done()) {
    const auto remaining = p.content_length_remaining();
    if (p.expect_continue || (remaining && *remaining > kMaxUnreadBody)) {
      // The client waits for a go-ahead that never comes, or the body is too large.
      close = true;
    } else if (!co_await SkipBody(c, p)) {
      close = true;
    }
  }

  const error_code wec = co_await Send(*c, w, r.method == "HEAD", version, close);
  if (c->observer != nullptr) c->observer->RequestDone(r.route, w.Status(), Clock::now() - began);
  r.context.Cancel();
  c->context = coro::Context();
  if (wec) co_return Next::kClose;
  if (close) co_return Next::kCloseLinger;
  Enter(*c, Phase::kIdle);
  co_return Next::kServe;
}

// Serves requests while they come; parks the connection when it has to wait for one.
coro::Task<void> ServeRequests(std::shared_ptr<Connection> c) {
  Next next = Next::kServe;
  while (next == Next::kServe) {
    std::size_t fresh = 0;
    if (!c->watching && c->HoldsNothing() && !c->timed_out) {
      error_code ec;
      fresh = ReadNow(*c, ec);
      if (ec == asio::error::would_block) {
        StartWatch(c);
      } else if (ec) {
        break;  // the client went
      }
    }
    if (c->watching) {
      c->parked = true;
      co_return;
    }
    if (c->read_error || (c->timed_out && c->phase.load(std::memory_order_relaxed) == Phase::kIdle))
      break;
    next = co_await ServeOne(c, fresh);
  }
  co_await CloseConnection(c, next == Next::kCloseLinger);
}

}  // namespace

coro::Task<void> ServeSocket(tcp::socket socket, Router& router, Limits limits,
                             std::shared_ptr<std::atomic<std::size_t>> open,
                             std::shared_ptr<tls::Context> tls) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Answers are written at once where the socket takes them; only a rest waits.
  socket.non_blocking(true, ignored);
  auto c = std::make_shared<Connection>(std::move(socket), router, limits, std::move(open),
                                        std::move(tls));
  if (!c->tls) {
    Enter(*c, Phase::kIdle);
    c->sweeper.Add(c.get(), c->socket.get_executor());
    co_await ServeRequests(std::move(c));
    co_return;
  }
  // The handshake is bounded by the header time-out from the moment of the accept: a client
  // that sends nothing, or stops inside its handshake, holds the connection no longer.
  Enter(*c, Phase::kHeader);
  c->sweeper.Add(c.get(), c->socket.get_executor());
  if (!StartSession(*c)) {
    co_await CloseConnection(std::move(c), false);
    co_return;
  }
  if (!co_await Handshake(c)) {
    // A plain-text request, a client that refused the certificate or went: nothing to
    // answer in a language both speak.
    ::ERR_clear_error();
    co_await CloseConnection(std::move(c), false);
    co_return;
  }
  Enter(*c, Phase::kIdle);
  co_await ServeRequests(std::move(c));
}

coro::Task<void> ServeConnection(tcp::socket socket, Router& router, Limits limits) {
  return ServeSocket(std::move(socket), router, limits, nullptr, nullptr);
}

}  // namespace httpserver
