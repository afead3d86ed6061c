// HTTP/1.1 server on Boost.Beast and the path router with its standard answers.
//
// The server runs one coroutine per connection: read a request, hand it to the router, send
// the buffered answer, and again until the connection closes. Connections are kept alive,
// within a listener's Limits: a header section that does not arrive whole within the header
// time-out of its first byte gets 408, a connection idle for the idle time-out is closed, and
// one whose client takes nothing of an answer for the write time-out is closed. A request's
// header section may be up to 1 MiB (a larger one gets 431 and the connection is closed); a
// malformed request gets 400 and the connection is closed. A request body the handler does
// not read is skipped so the connection can carry the next request. HEAD answers carry the
// headers of the GET answer but never a body.
//
// Over TLS (a Server given tls::ServerCredentials) a listener speaks HTTPS only: each
// connection shakes hands with the certificate in force when it was accepted, within the
// header time-out from that moment, and then is served as above; a client that speaks plain
// HTTP, or whose handshake fails, has its connection closed without an answer.
//
// Between requests a connection holds no read buffer and no parser. What unfinished requests
// hold (header sections arriving in pieces, bodies being skipped) counts against one budget
// for the whole process, kUnfinishedRequestBytes; a connection whose request would go past it
// gets 503 and is closed, while requests that arrive whole in one read need none of it.
//
// The router matches the percent-decoded path against exact patterns ("/cost/fleet") and
// subtree patterns ending in "/" ("/cost/vin/"); the longest matching pattern wins and
// matching is case-sensitive. It redirects (301) a path that is not in clean form to its
// cleaned form and a subtree root without its slash ("/cost/vin") to the subtree
// ("/cost/vin/"), keeping the query; answers 404 "404 page not found" for every other path;
// and answers 400 with an empty body for the request-target "*".
#pragma once

#include <absl/time/time.h>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/coro/context.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/httpserver/observer.h"
#include "pkg/tls/tls.h"

namespace httpserver {

struct Request {
  std::string method;     // as sent, case kept
  std::string target;     // the request-target as sent
  std::string path;       // the percent-decoded path ("*" for the target "*")
  std::string raw_query;  // after the first "?", as sent; empty when there is none
  // The Authorization header's value; absent when the request has none, or more than one
  // (which no credential check may pick from).
  std::optional<std::string> authorization;
  // The router pattern that answered: the one that matched, or for a redirect the one the
  // new path matches; empty when none did. It lives as long as the router.
  std::string_view route;
  // The request's cancellation, with no deadline: cancelled when the client goes away while
  // the handler runs, and after the answer has been sent. A handler hands it (or a copy
  // with a deadline) to the work it starts for the request.
  coro::Context context = coro::Context::Cancellable();

  // The first value under `name` in the query string after URL query decoding
  // (percent-escapes, "+" as a space); absent when no pair has that name. A pair with an
  // invalid escape or a ";" is skipped; a name without "=" has the empty value. Callers
  // treat an empty value as absent where they must.
  std::optional<std::string> Query(std::string_view name) const;
};

// The answer being written. The handler sets the status and the headers and writes the
// body; the server sends it all, with Content-Length and Date, when the handler returns.
// As on the wire, the headers are fixed once the status is: header changes after
// WriteHeader or the first Write have no effect.
class Response {
 public:
  Response();
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Replaces every header called `name` (names compare case-insensitively). A name that is
  // not an HTTP token is ignored; line breaks in the value become spaces.
  void SetHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  // The first value under `name`, if any.
  std::optional<std::string> Header(std::string_view name) const;
  // Sets the status (100-999; anything else counts as 500); only the first call counts.
  void WriteHeader(int status);
  // Appends to the body; fixes the status at 200 when none was set.
  void Write(std::string_view bytes);

  // The status so far: 200 when nothing set one.
  int Status() const;
  const std::string& Body() const;

  // Forgets everything written, for the connection's next request.
  void Reset();

  // The server's view of the answer (defined in response_impl.h).
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

using Handler = std::function<coro::Task<void>(Response&, Request&)>;

// Writes the plain-text error reply: the status, "Content-Type: text/plain; charset=utf-8"
// (replacing any earlier one), "X-Content-Type-Options: nosniff", no earlier
// Content-Length, and `message` + "\n" as the body.
void Error(Response& res, std::string_view message, int status);

// The clean form of a path that the router redirects to: rooted, runs of slashes collapsed,
// "." segments dropped, ".." segments resolved (never above the root), and a trailing slash
// kept when the path had one and the result is not "/". The empty path cleans to "/".
std::string CleanPath(std::string_view path);

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // "/a/b" matches that path only; "/a/" matches it and every path under it. A pattern must
  // begin with "/" and may be registered once; otherwise the error says why and nothing
  // changes. Patterns may be added while the router serves.
  errors::Error Handle(std::string pattern, Handler handler);
  // Routes one request: the handler's answer or the router's own.
  coro::Task<void> Serve(Response& res, Request& req);

  // Makes `observer` the one told of the connections and requests that servers serve
  // with this router (one listener a router: the observer stands for the listener). Set it
  // before serving; null tells nobody.
  void SetObserver(std::shared_ptr<Observer> observer);
  Observer* observer() const { return observer_.load(std::memory_order_acquire); }

  // Headers that every answer a server sends for this router carries unless it has its own
  // of the name: the handlers' answers, the router's (404, redirects) and the server's own
  // (400, 408, 431, 503, and the 500 of a handler that threw). Set them before serving.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  void SetDefaultHeaders(Headers headers) { default_headers_ = std::move(headers); }
  const Headers& default_headers() const { return default_headers_; }

  // The patterns and their handlers as published at one moment (internal).
  struct Table;

 private:
  const Table* table() const;

  std::mutex mu_;
  std::atomic<const Table*> table_{nullptr};
  std::atomic<Observer*> observer_{nullptr};
  std::vector<std::shared_ptr<Observer>> observers_;  // every one set: connections may hold any
  std::vector<std::unique_ptr<const Table>> tables_;  // every published table
  Headers default_headers_;
};

// The process-wide default router (the health routes live there).
Router& DefaultRouter();

// What one listener allows its clients; the defaults are the service's figures.
struct Limits {
  // Connections served at once; one accepted past it is closed at once. 0: no cap.
  std::size_t max_connections = 0;
  // From a request's first byte to the end of its header section: past it the answer is 408
  // and the connection closes. An unread body being skipped must keep coming within it.
  absl::Duration header_timeout = absl::Seconds(60);
  // A connection waiting for a request, its first one included, is closed after this.
  absl::Duration idle_timeout = absl::Minutes(5);
  // An answer of which the client takes nothing for this long: the connection is closed.
  absl::Duration write_timeout = absl::Seconds(60);
};

// The most memory that unfinished requests hold, over every connection of the process.
inline constexpr std::size_t kUnfinishedRequestBytes = std::size_t{64} << 20;

// Raises the soft limit of open files to the hard limit, once a process, so that many idle
// connections fit; gives the soft limit then in force (0 when it cannot be read).
std::uint64_t RaiseOpenFileLimit();

// A listener serving one router. `addr` is "host:port" with an IP literal for the host, or
// ":port" for every interface (IPv6 any accepting IPv4 too, else IPv4 any). The port is a
// number 0-65535; 0 picks a free one. The router must outlive every connection. With `tls`
// it serves HTTPS only, with the credentials' certificate in force at each accept.
//
// One acceptor, on the first I/O thread (app::IoThreads), hands each accepted connection to
// the next I/O thread in turn; the connection stays on that thread until it closes.
class Server {
 public:
  Server(std::string addr, Router& router, Limits limits = {},
         std::shared_ptr<tls::ServerCredentials> tls = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener. The first call in the process also raises the open-file limit
  // (RaiseOpenFileLimit).
  errors::Error Listen();
  // The bound port, once Listen succeeded.
  std::uint16_t Port() const;
  // Listens when Listen was not called, then accepts and serves until accepting fails for
  // good (a shortage of file descriptors or memory only pauses accepting); returns that
  // error. Never returns otherwise.
  [[nodiscard]] coro::Task<errors::Error> Serve();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Serves one accepted connection until it closes, on the socket's executor: what Server does
// with every connection it accepts, for a listener of another kind (whose cap is its own).
coro::Task<void> ServeConnection(boost::asio::ip::tcp::socket socket, Router& router,
                                 Limits limits = {});

// Serves `router` on `addr` and blocks the calling thread; returns only the error that ended
// listening or serving. The connections run on the I/O threads.
errors::Error ListenAndServe(const std::string& addr, Router& router, Limits limits = {},
                             std::shared_ptr<tls::ServerCredentials> tls = nullptr);
// The same as a coroutine, for a listener that runs as a task.
[[nodiscard]] coro::Task<errors::Error> ListenAndServeAsync(
    std::string addr, Router& router, Limits limits = {},
    std::shared_ptr<tls::ServerCredentials> tls = nullptr);

}  // namespace httpserver
