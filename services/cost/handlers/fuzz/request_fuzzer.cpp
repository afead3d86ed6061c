// libFuzzer target for the HTTP request path of the API port: arbitrary bytes from a client
// through the server's connection loop (request parsing, request-target splitting,
// percent-decoding), the router as the service registers it (path cleaning, redirects,
// subtrees) and the handlers (query splitting and the reports' parameters), over a store
// without handles, so every report that gets as far as the store answers 500.
//
// Byte 0 picks the mode. Odd: the rest is what a client sends on one connection before it
// closes its side, served by httpserver::ServeConnection over a socket pair. Even: the rest
// is a decoded path, a line feed and a raw query, handed to the router directly, so that
// paths the parser never lets through (control bytes, no leading slash) reach it too.
//
// Beyond not crashing: no handler throws (that answer is "Internal Server Error"), a 500
// is only the store's, and every redirect names a Location of visible ASCII that, asked for
// in turn, is not redirected again.
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/handlers/handlers.h"
#include "services/cost/store/store.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::local::stream_protocol;

struct Harness {
  Harness() {
    // Every report fails at the absent store and logs it; the lines are not what is tested.
    logger::SetGlobalLevel(logger::Level::kDisabled);
    if (errors::Error err = handlers::RegisterRoutes(router, api)) std::abort();
  }
  asio::io_context io;
  handlers::CostHandlers api{store::Store(), costmodel::PriceList()};
  httpserver::Router router;
};

Harness& TheHarness() {
  static Harness* h = new Harness();
  return *h;
}

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// What the server answers to `bytes` sent on one connection, the client's side closed after
// them. The client writes and reads at once, as a real one must: a server that answers
// while requests still arrive could otherwise fill both directions and wait forever.
std::string Exchange(std::string_view bytes) {
  Harness& h = TheHarness();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair", "");
  tcp::socket server(h.io);
  boost::system::error_code ec;
  // The connection loop needs only a stream socket; the socket's protocol is not consulted.
  (void)server.assign(tcp::v4(), fds[0], ec);
  stream_protocol::socket client(h.io);
  (void)client.assign(stream_protocol(), fds[1], ec);
  if (ec) Fail("assign", ec.message());

  asio::co_spawn(h.io, httpserver::ServeConnection(std::move(server), h.router), asio::detached);
  asio::co_spawn(
      h.io,
      [&client, bytes]() -> asio::awaitable<void> {
        boost::system::error_code wec;
        co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, wec));
        client.shutdown(stream_protocol::socket::shutdown_send, wec);
      },
      asio::detached);
  std::string answers;
  asio::co_spawn(
      h.io,
      [&client, &answers]() -> asio::awaitable<void> {
        char chunk[16384];
        for (;;) {
          boost::system::error_code rec;
          const std::size_t n = co_await client.async_read_some(
              asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, rec));
          answers.append(chunk, n);
          if (rec) break;
        }
      },
      asio::detached);
  h.io.run();
  h.io.restart();
  return answers;
}

struct Answer {
  int status = 0;
  std::string location;
  std::string body;
};

Answer ServeDirect(httpserver::Request& r) {
  Harness& h = TheHarness();
  httpserver::Response w;
  asio::co_spawn(h.io, h.router.Serve(w, r), asio::detached);
  h.io.run();
  h.io.restart();
  return Answer{w.Status(), w.Header("Location").value_or(""), w.Body()};
}

// The answers in `wire`, as far as they parse. (A HEAD answer announces a body it does not
// carry, which a parser that does not know the method reads into the next answer: checks
// then stop early rather than fail.)
std::vector<Answer> ParseAnswers(std::string_view wire) {
  std::vector<Answer> out;
  while (!wire.empty()) {
    http::response_parser<http::string_body> p;
    p.eager(true);
    p.body_limit(boost::none);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!p.is_done()) {
      const std::size_t n = p.put(asio::buffer(wire.data() + used, wire.size() - used), ec);
      used += n;
      if (ec == http::error::need_more && used == wire.size()) {
        p.put_eof(ec);
        break;
      }
      if (ec && ec != http::error::need_more) break;
      if (n == 0 && !p.is_done()) break;
    }
    if (ec || !p.is_done()) break;
    const auto& m = p.get();
    out.push_back(
        Answer{static_cast<int>(m.result_int()), std::string(m[http::field::location]), m.body()});
    wire.remove_prefix(used);
  }
  return out;
}

void CheckAnswer(const Answer& a, std::string_view input) {
  if (a.status < 100 || a.status > 599) Fail("a status outside 100-599", input);
  if (a.body == "Internal Server Error\n") Fail("a handler threw", input);
  if (a.status == 500 && a.body != "Failed to get cost data\n") {
    Fail("a 500 that is not the store's", a.body);
  }
  if (a.status == 301) {
    // The path is the router's to encode; the query goes back as the client sent it.
    const std::string_view path = std::string_view(a.location).substr(0, a.location.find('?'));
    if (path.empty() || path[0] != '/') Fail("a redirect without a path", input);
    for (char c : path) {
      if (c <= 0x20 || c >= 0x7F) Fail("a Location path that is not visible ASCII", a.location);
    }
  }
}

// Asks for the redirect's Location as a client that follows it would.
void CheckRedirectSettles(const std::string& location, bool direct) {
  if (direct) {
    const std::size_t q = location.find('?');
    const std::string_view path = std::string_view(location).substr(0, q);
    auto pct = boost::urls::make_pct_string_view(path);
    if (!pct) Fail("a Location whose path does not decode", location);
    httpserver::Request again;
    again.method = "GET";
    again.target = location;
    again.path = pct->decode();
    if (q != std::string::npos) again.raw_query = location.substr(q + 1);
    const Answer a = ServeDirect(again);
    CheckAnswer(a, location);
    if (a.status == 301) Fail("a redirect that redirects again", location + " -> " + a.location);
    return;
  }
  const std::vector<Answer> answers =
      ParseAnswers(Exchange("GET " + location + " HTTP/1.1\r\nHost: fuzz\r\n\r\n"));
  if (answers.empty()) Fail("no answer to a redirect's Location", location);
  CheckAnswer(answers[0], location);
  if (answers[0].status == 301) {
    Fail("a redirect that redirects again", location + " -> " + answers[0].location);
  }
}

void CheckCleanPath(std::string_view path) {
  const std::string once = httpserver::CleanPath(path);
  if (httpserver::CleanPath(once) != once) Fail("CleanPath is not idempotent", path);
  if (once.empty() || once[0] != '/' || once.find("//") != std::string::npos ||
      once.find("/./") != std::string::npos || once.find("/../") != std::string::npos ||
      once.ends_with("/.") || once.ends_with("/..")) {
    Fail("CleanPath left a path that is not clean", once);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    const std::vector<Answer> answers = ParseAnswers(Exchange(input));
    for (const Answer& a : answers) CheckAnswer(a, input);
    for (const Answer& a : answers) {
      if (a.status == 301) {
        CheckRedirectSettles(a.location, false);
        break;
      }
    }
    return 0;
  }
  const std::size_t nl = input.find('\n');
  httpserver::Request r;
  r.method = (data[0] & 2) ? "HEAD" : "GET";
  r.path = std::string(input.substr(0, nl));
  r.target = r.path;
  // A query as a request-target can carry it: no blank or control byte.
  if (nl != std::string_view::npos) {
    for (char c : input.substr(nl + 1)) {
      if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) r.raw_query += c;
    }
  }
  CheckCleanPath(r.path);
  const Answer a = ServeDirect(r);
  CheckAnswer(a, input);
  if (a.status == 301) CheckRedirectSettles(a.location, true);
  return 0;
}
