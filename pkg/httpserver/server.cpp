#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/pct_string_view.hpp>

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <absl/strings/str_cat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <expected>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"
#include "pkg/httpserver/response_impl.h"
#include "pkg/text/hostport.h"
#include "pkg/utils/app/runtime.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// The most of an unread request body skipped to keep the connection; beyond it the answer
// closes the connection.
constexpr std::uint64_t kMaxUnreadBody = 256 << 10;
// After an answer that closes the connection, what the client still sends is read and
// dropped for a moment, so that closing does not reset the connection under the answer.
constexpr std::size_t kMaxLingerBytes = 256 << 10;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Parses one request's header into a Request, keeping of the other fields only what the
// server needs, and drops the body. It limits the header section as a whole: Beast's own
// limit applies to what is still unparsed, which a header arriving in pieces can outgrow.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : r_(r) { header_limit(kMaxHeaderBytes); }

  int version = 11;
  int hosts = 0;
  bool expect_continue = false;
  std::uint64_t body_bytes = 0;
  // A Transfer-Encoding whose last coding is not "chunked" leaves the body's end unknown;
  // read as no body, the body would be served as the next request (RFC 9112, 6.3).
  bool unframed_body = false;
  // A header line continued on the next (obsolete line folding), which RFC 9112 (5.2) lets
  // a server refuse; proxies disagree on how to join it.
  bool folded = false;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                       error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    version = v;
    header_bytes_ = method.size() + target.size() + 12;  // two spaces, "HTTP/1.1", CRLF
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    // "Name: value\r\n", and the blank line that ends the section.
    header_bytes_ += name_string.size() + value.size() + 4;
    if (header_bytes_ + 2 > kMaxHeaderBytes) {
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::host) {
      ++hosts;
    } else if (name == http::field::transfer_encoding) {
      std::string_view codings(value.data(), value.size());
      const std::size_t comma = codings.rfind(',');
      if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
      unframed_body = !absl::EqualsIgnoreCase(
          absl::StripAsciiWhitespace(absl::string_view(codings.data(), codings.size())), "chunked");
    } else if (name == http::field::expect) {
      expect_continue =
          absl::EqualsIgnoreCase(absl::string_view(value.data(), value.size()), "100-continue");
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& r_;
  std::size_t header_bytes_ = 0;
};

// One client connection. While a handler runs, a read is kept pending on the socket (the
// watch) so that the request's context learns when the client goes away; what it reads
// stays in `buffer` for the next request.
//
// The connection reads for itself, parsing with Beast's parser, instead of using Beast's
// read operations: when the watch brings the next request, the coroutine resumes right in
// the watch's completion and answers it without another trip through the scheduler.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}

  tcp::socket socket;
  beast::flat_buffer buffer;
  bool watching = false;
  error_code read_error;  // what the watch met: the client is gone
  std::shared_ptr<Context> context;
  // Set while the connection's coroutine waits for the watch. (Held in an optional: this
  // Boost's any_completion_handler cannot be move-assigned.)
  std::optional<asio::any_completion_handler<void()>> waiter;
};

constexpr std::size_t kReadSize = 65536;

// Appends at least one byte to the buffer, or gives the error that ended reading.
coro::Task<error_code> ReadMore(std::shared_ptr<Connection> c) {
  auto space = c->buffer.prepare(beast::read_size(c->buffer, kReadSize));
  auto [ec, n] = co_await c->socket.async_read_some(space, use_tuple);
  c->buffer.commit(n);
  co_return ec;
}

// Starts the watch; called with an empty buffer once a request has been read whole.
void StartWatch(const std::shared_ptr<Connection>& c) {
  c->watching = true;
  auto space = c->buffer.prepare(beast::read_size(c->buffer, kReadSize));
  c->socket.async_read_some(space, [c](error_code ec, std::size_t n) {
    c->buffer.commit(n);
    c->watching = false;
    if (ec && ec != asio::error::operation_aborted) {
      c->read_error = ec;
      if (c->context) c->context->Cancel();
    }
    if (c->waiter) {
      asio::any_completion_handler<void()> waiter(std::move(*c->waiter));
      c->waiter.reset();
      std::move(waiter)();  // resumes the coroutine here
    }
  });
}

// Waits until the watch, if any, has finished.
coro::Task<void> EndWatch(Connection& c) {
  if (!c.watching) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&c](auto handler) { c.waiter.emplace(std::move(handler)); }, asio::use_awaitable);
}

// Reads until the parser has the next request's header, or gives why not.
coro::Task<error_code> ReadHeader(std::shared_ptr<Connection> c, RequestParser& p) {
  for (;;) {
    if (c->buffer.size() > 0) {
      error_code ec;
      const std::size_t n = p.put(c->buffer.data(), ec);
      // The parser takes a header section whole, so these n bytes are all of it.
      if (!ec && p.is_header_done()) {
        const std::string_view head(static_cast<const char*>(c->buffer.data().data()), n);
        p.folded = head.find("\r\n ") != std::string_view::npos ||
                   head.find("\r\n\t") != std::string_view::npos;
      }
      c->buffer.consume(n);
      if (!ec && p.is_header_done()) co_return ec;
      if (ec && ec != http::error::need_more) co_return ec;
    }
    const error_code ec = co_await ReadMore(c);
    if (ec == asio::error::eof) {
      co_return p.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
}

// Reads and drops the rest of the request's body; false when it could not be skipped
// within kMaxUnreadBody or reading failed.
coro::Task<bool> SkipBody(std::shared_ptr<Connection> c, RequestParser& p) {
  for (;;) {
    if (p.is_done()) co_return true;
    if (p.body_bytes > kMaxUnreadBody) co_return false;
    bool more = c->buffer.size() == 0;
    if (!more) {
      error_code ec;
      const std::size_t n = p.put(c->buffer.data(), ec);
      c->buffer.consume(n);
      if (ec && ec != http::error::need_more) co_return false;
      more = ec == http::error::need_more || n == 0;
    }
    if (more && co_await ReadMore(c)) co_return false;
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT", made once a second per thread.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = now;
  }
  return text;
}

// Whether the request line at the front of `buffer` is well formed but for its version:
// "METHOD TARGET HTTP/d.d" with a version other than 1.0 and 1.1.
bool NamesOtherVersion(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  data = data.substr(0, data.find("\r\n"));
  const std::size_t first = data.find(' ');
  const std::size_t last = data.rfind(' ');
  if (first == std::string_view::npos || data.find(' ', first + 1) != last) return false;
  const std::string_view v = data.substr(last + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && absl::ascii_isdigit(v[5]) && v[6] == '.' &&
         absl::ascii_isdigit(v[7]);
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Sends the buffered answer. `version` is 10 or 11.
coro::Task<error_code> Send(Connection& c, Response& w, bool head, int version, bool close) {
  auto& m = w.impl().msg;
  const int status = w.Status();
  m.result(static_cast<unsigned>(status));
  m.version(version);
  m.erase(http::field::transfer_encoding);
  m.set(http::field::date, HttpDate());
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
  // Most answers fit the socket's buffer at once; only the rest waits.
  http::serializer<false, http::string_body> sr(m);
  error_code ec;
  http::write(c.socket, sr, ec);
  if (ec != asio::error::would_block) co_return ec;
  auto [aec, n] = co_await http::async_write(c.socket, sr, use_tuple);
  co_return aec;
}

coro::Task<error_code> SendError(Connection& c, int status, std::string_view message) {
  Response w;
  Error(w, message, status);
  co_return co_await Send(c, w, false, 11, true);
}

// The path and query of a request-target; absent when the target is none of the forms a
// request may use.
struct Target {
  std::string_view path;
  std::string_view query;
};

std::optional<Target> SplitTarget(std::string_view target, bool connect) {
  auto with_query = [](std::string_view path_and_query) {
    const std::size_t q = path_and_query.find('?');
    if (q == std::string_view::npos) return Target{path_and_query, {}};
    return Target{path_and_query.substr(0, q), path_and_query.substr(q + 1)};
  };
  if (target.empty()) return std::nullopt;
  if (target[0] == '/') return with_query(target);
  if (target == "*") return Target{"*", {}};
  // absolute-form: scheme "://" authority [path] ["?" query]
  const std::size_t sep = target.find("://");
  if (sep != std::string_view::npos && sep > 0 && absl::ascii_isalpha(target[0])) {
    for (char ch : target.substr(0, sep)) {
      if (!absl::ascii_isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
    }
    std::string_view rest = target.substr(sep + 3);
    const std::size_t start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return Target{};
    return with_query(rest.substr(start));
  }
  // authority-form, for CONNECT only
  if (connect) return Target{};
  return std::nullopt;
}

// Closes the connection. With `linger`, the sending side is shut first and what the client
// still sends is dropped for a moment.
coro::Task<void> CloseConnection(std::shared_ptr<Connection> c, bool linger) {
  error_code ignored;
  if (c->watching) {
    c->socket.cancel(ignored);
    co_await EndWatch(*c);
  }
  if (linger && !c->read_error) {
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(c->socket.get_executor(), kLinger);
    timer.async_wait([c](error_code ec) {
      if (!ec) c->socket.cancel(ec);
    });
    char junk[4096];
    std::size_t dropped = 0;
    while (dropped <= kMaxLingerBytes) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(junk), use_tuple);
      if (ec) break;
      dropped += n;
    }
    timer.cancel();
  }
  c->socket.close(ignored);
}

coro::Task<void> ServeRequests(std::shared_ptr<Connection> c, Router& router) {
  Observer* const observer = router.observer();
  if (observer != nullptr) observer->ConnectionOpened();
  Response w;
  bool linger = false;
  for (;;) {
    co_await EndWatch(*c);
    if (c->read_error) break;

    Request r;
    RequestParser p(r);
    p.body_limit(boost::none);
    const error_code ec = co_await ReadHeader(c, p);
    const auto began = std::chrono::steady_clock::now();
    // An answer the server makes itself: no route answered it.
    const auto told = [&](int status) {
      if (observer != nullptr) {
        observer->RequestDone({}, status, std::chrono::steady_clock::now() - began);
      }
      return true;
    };
    if (ec) {
      if (ec == http::error::header_limit) {
        linger = !co_await SendError(*c, 431, "431 Request Header Fields Too Large") && told(431);
      } else if (ec == http::error::bad_version && NamesOtherVersion(c->buffer)) {
        linger = !co_await SendError(*c, 505, "505 HTTP Version Not Supported") && told(505);
      } else if (ec.category() == http::make_error_code(http::error::need_more).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A request the parser rejects; a client that closed says nothing more.
        linger = !co_await SendError(*c, 400, "400 Bad Request") && told(400);
      }
      break;
    }
    if (p.unframed_body || p.folded) {
      linger = !co_await SendError(*c, 400, "400 Bad Request") && told(400);
      break;
    }
    const int version = p.version;  // 10 or 11: the parser takes no other
    if (p.hosts > 1 || (version == 11 && p.hosts == 0)) {
      linger = !co_await SendError(*c, 400,
                                   p.hosts > 1 ? "400 Bad Request: too many Host headers"
                                               : "400 Bad Request: missing required Host header") &&
               told(400);
      break;
    }
    const std::optional<Target> target = SplitTarget(r.target, r.method == "CONNECT");
    std::optional<urls::pct_string_view> path;
    if (target) {
      auto pct =
          urls::make_pct_string_view(urls::string_view(target->path.data(), target->path.size()));
      if (pct) path = *pct;
    }
    if (!path) {
      linger = !co_await SendError(*c, 400, "400 Bad Request") && told(400);
      break;
    }
    r.path = path->decode();
    r.raw_query.assign(target->query.data(), target->query.size());
    c->context = r.context;

    // A body, or a next request already in the buffer, leave the socket alone.
    if (p.is_done() && c->buffer.size() == 0) StartWatch(c);

    w.Reset();
    std::optional<std::string> thrown;
    try {
      co_await router.Serve(w, r);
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
          .Str("method", r.method)
          .Str("path", r.path)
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
    if (observer != nullptr) {
      observer->RequestDone(r.route, w.Status(), std::chrono::steady_clock::now() - began);
    }
    r.context->Cancel();
    c->context.reset();
    if (wec) break;
    if (close) {
      linger = true;
      break;
    }
  }
  co_await CloseConnection(c, linger);
  if (observer != nullptr) observer->ConnectionClosed();
}

// Why accepting stopped for good, or absent for a failure worth retrying.
bool AcceptFailedForGood(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument || ec == asio::error::operation_aborted ||
         ec == asio::error::operation_not_supported;
}

bool AcceptRetryAtOnce(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    rlim_t want = limit.rlim_max;
    if (want == RLIM_INFINITY) want = 1 << 20;
    limit.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &limit);
  });
}

struct Address {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
};

std::expected<Address, std::string> parseAddress(std::string_view addr) {
  const std::optional<text::HostPort> split = text::SplitHostPort(addr);
  if (!split) return std::unexpected("missing port in address");
  // At most five characters: "000080" is refused like any other six-digit port.
  const std::optional<uint16_t> port =
      split->port.size() <= 5 ? text::ParsePort(split->port) : std::nullopt;
  if (!port) {
    return std::unexpected(
        absl::StrCat("invalid port \"", std::string(split->port), "\" (want a number 0-65535)"));
  }
  return Address{std::string(split->host), *port};
}

}  // namespace

struct Server::Impl {
  Impl(std::string a, Router& r) : addr(std::move(a)), router(r) {}

  std::string addr;
  Router& router;
  std::unique_ptr<tcp::acceptor> acceptor;  // once listening
  std::uint16_t port = 0;

  errors::Error ListenError(std::string_view what) const {
    return errors::New(absl::StrCat("listen tcp ", addr, ": ", std::string(what)));
  }

  // Opens, binds and listens one acceptor on `ex`.
  std::expected<std::unique_ptr<tcp::acceptor>, errors::Error> Open(const asio::any_io_executor& ex,
                                                                    const Address& a) const {
    auto attempt = [&](const tcp::endpoint& ep, bool dual)
        -> std::expected<std::unique_ptr<tcp::acceptor>, std::pair<const char*, error_code>> {
      auto acc = std::make_unique<tcp::acceptor>(ex);
      error_code ec;
      acc->open(ep.protocol(), ec);
      if (ec) return std::unexpected(std::pair{"socket", ec});
      if (dual) acc->set_option(asio::ip::v6_only(false), ec);
      acc->set_option(tcp::acceptor::reuse_address(true), ec);
      acc->bind(ep, ec);
      if (ec) return std::unexpected(std::pair{"bind", ec});
      acc->listen(tcp::acceptor::max_listen_connections, ec);
      if (ec) return std::unexpected(std::pair{"listen", ec});
      return acc;
    };
    auto failed = [&](const std::pair<const char*, error_code>& f) {
      return ListenError(absl::StrCat(f.first, ": ", f.second.message()));
    };
    if (!a.host.empty()) {
      error_code ec;
      const asio::ip::address ip = asio::ip::make_address(a.host, ec);
      if (ec) return std::unexpected(ListenError(absl::StrCat("invalid host \"", a.host, "\"")));
      auto acc = attempt(tcp::endpoint(ip, a.port), false);
      if (!acc) return std::unexpected(failed(acc.error()));
      return std::move(*acc);
    }
    auto acc = attempt(tcp::endpoint(asio::ip::address_v6::any(), a.port), true);
    if (acc) return std::move(*acc);
    const error_code v6 = acc.error().second;
    if (v6 != asio::error::address_family_not_supported && v6.value() != EADDRNOTAVAIL &&
        v6.value() != EPROTONOSUPPORT) {
      return std::unexpected(failed(acc.error()));
    }
    acc = attempt(tcp::endpoint(asio::ip::address_v4::any(), a.port), false);
    if (!acc) return std::unexpected(failed(acc.error()));
    return std::move(*acc);
  }

  // Accepts on `acc` and starts a connection for each client until accepting fails for good.
  static coro::Task<errors::Error> AcceptLoop(std::shared_ptr<Impl> impl, tcp::acceptor& acc);
};

coro::Task<errors::Error> Server::Impl::AcceptLoop(std::shared_ptr<Impl> impl, tcp::acceptor& acc) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto backoff = kMinAcceptBackoff;
  for (;;) {
    auto [ec, socket] = co_await acc.async_accept(app::IoThreads::Get().Next(), use_tuple);
    if (ec) {
      if (AcceptFailedForGood(ec)) {
        co_return errors::New(absl::StrCat("accept tcp ", impl->addr, ": ", ec.message()));
      }
      if (AcceptRetryAtOnce(ec)) continue;
      // Out of descriptors or memory: the connection waits in the backlog meanwhile.
      pause.expires_after(backoff);
      co_await pause.async_wait(use_tuple);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
      continue;
    }
    backoff = kMinAcceptBackoff;
    const asio::any_io_executor ex = socket.get_executor();
    asio::co_spawn(ex, ServeConnection(std::move(socket), impl->router), asio::detached);
  }
}

coro::Task<void> ServeConnection(tcp::socket socket, Router& router) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Answers are written at once where the socket takes them; only a rest waits.
  socket.non_blocking(true, ignored);
  co_await ServeRequests(std::make_shared<Connection>(std::move(socket)), router);
}

Server::Server(std::string addr, Router& router)
    : impl_(std::make_shared<Impl>(std::move(addr), router)) {}

Server::~Server() {
  // An accept loop still running stops at its next turn.
  if (tcp::acceptor* a = impl_->acceptor.get()) {
    asio::post(a->get_executor(), [impl = impl_, a] {
      error_code ignored;
      a->close(ignored);
    });
  }
}

errors::Error Server::Listen() {
  if (impl_->acceptor) return {};
  RaiseOpenFileLimit();
  auto address = parseAddress(impl_->addr);
  if (!address) return impl_->ListenError(address.error());
  auto acc = impl_->Open(app::IoThreads::Get().At(0).get_executor(), *address);
  if (!acc) return acc.error();
  impl_->port = (*acc)->local_endpoint().port();
  impl_->acceptor = std::move(*acc);
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

coro::Task<errors::Error> Server::Serve() {
  if (errors::Error err = Listen()) co_return err;
  // The loop runs on the acceptor's own thread, whichever thread awaits it.
  tcp::acceptor& acc = *impl_->acceptor;
  auto [e, err] =
      co_await asio::co_spawn(acc.get_executor(), Impl::AcceptLoop(impl_, acc), use_tuple);
  if (e) co_return errors::New("accept loop failed");
  co_return err;
}

coro::Task<errors::Error> ListenAndServeAsync(std::string addr, Router& router) {
  Server server(std::move(addr), router);
  co_return co_await server.Serve();
}

errors::Error ListenAndServe(const std::string& addr, Router& router) {
  std::promise<errors::Error> done;
  std::future<errors::Error> result = done.get_future();
  asio::co_spawn(app::IoThreads::Get().At(0), ListenAndServeAsync(addr, router),
                 [&done](std::exception_ptr e, errors::Error err) {
                   if (e) err = errors::New("http server failed");
                   done.set_value(std::move(err));
                 });
  return result.get();
}

}  // namespace httpserver
