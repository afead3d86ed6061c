// The server in-process, with handlers that show what the service's own handlers cannot:
// the request's cancellation, HEAD with a body, handler-chosen closes, failing handlers.
// Clients are raw sockets (testutil::HttpClient).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <absl/strings/str_cat.h>

#include "pkg/httpserver/httpserver.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/log_capture.h"
#include "pkg/testutil/net.h"
#include "pkg/app/runtime.h"

namespace httpserver {
namespace {

namespace asio = boost::asio;
using testutil::HttpClient;
using testutil::HttpResponse;

// An upper bound for signals that should come soon. A wait returns as soon as its future is ready,
// so only a failing test spends the whole time.
constexpr auto kWait = std::chrono::seconds(30);

// Runs during static initialisation, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it itself; the variable is there only so
// that the call can stand at namespace scope.
const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

// A router and a server on a free loopback port, serving on the I/O threads. Both live
// until the test process ends: connections may outlast a test.
struct Running {
  // Made together with the struct, so a test can register its routes before Start() runs; the
  // server pointer stays null until then.
  Router* router = new Router();
  Server* server = nullptr;

  // Returns the port that was bound, or -1 after recording a failure. ADD_FAILURE is used because
  // a fatal ASSERT needs a function that returns void.
  int Start() {
    // Port 0 lets the kernel pick a free port, so Port() is asked only after Listen() has
    // succeeded.
    server = new Server("127.0.0.1:0", *router);
    if (errors::Error err = server->Listen()) {
      ADD_FAILURE() << err.Text();
      return -1;
    }
    // The socket is already listening here, so a client may connect as soon as Start() returns:
    // the kernel queues the connection until Serve() accepts it.
    asio::co_spawn(app::IoThreads::Get().At(0), server->Serve(), asio::detached);
    return server->Port();
  }
};

// Builds a complete request without a body. HTTP/1.1 with no Connection header leaves the
// connection open, which the tests that send several requests through one client depend on.
std::string Get(std::string_view target, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// A handler that waits until its request is cancelled, then reports it.
Handler WaitsForCancel(std::shared_ptr<std::promise<void>> cancelled) {
  // The coroutine reads its capture from the closure object and not from a copy in its own frame,
  // so the closure must outlive every call that is still suspended.
  return [cancelled](Response& res, Request& req) -> coro::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // With the latest possible expiry the timer never fires by itself, so only cancel() ends the
    // wait. It is shared because the posted callback may run after the coroutine's frame has gone.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // A timer must not be used from two threads at once, so the callback only posts the cancel to
    // the handler's own executor, whichever thread the signal comes from. The registration is kept
    // in a local so that it lasts through the wait.
    const coro::Context::Registration watching =
        req.context.OnCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    // as_tuple hands the cancelled wait's error back as a value. Without it the wait would throw
    // and the promise below would never be set.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A promise can be set only once, so each handler made here can serve a single request.
    cancelled->set_value();
    res.Write("too late");
  };
}

TEST(ServerTest, ContextFiresWhenTheClientGoesAway) {
  Running s;
  auto cancelled = std::make_shared<std::promise<void>>();
  ASSERT_FALSE(s.router->Handle("/slow", WaitsForCancel(cancelled)));
  const int port = s.Start();
  HttpClient client(port);
  // Only sends: no answer can be read while the handler is waiting.
  ASSERT_TRUE(client.Send(Get("/slow")));
  // The handler is running and waits; a second client is served meanwhile.
  HttpClient other(port);
  std::optional<HttpResponse> res = other.RoundTrip(Get("/nothing"));
  ASSERT_TRUE(res) << other.error();
  EXPECT_EQ(res->status, 404);
  // The zero wait is a poll. It shows that the context had not fired while the client was still
  // connected, so the signal awaited below is due to Close().
  std::future<void> done = cancelled->get_future();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  client.Close();
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
}

TEST(ServerTest, ContextFiresAfterTheAnswerWasSent) {
  Running s;
  auto seen = std::make_shared<std::promise<coro::Context>>();
  auto fired = std::make_shared<std::promise<void>>();
  // Outlives the handler: the signal comes after it has returned.
  auto registration = std::make_shared<coro::Context::Registration>();
  ASSERT_FALSE(s.router->Handle(
      "/quick", [seen, fired, registration](Response& res, Request& req) -> coro::Task<void> {
        EXPECT_FALSE(req.context.Cancelled());
        *registration = req.context.OnCancel([fired] { fired->set_value(); });
        // Keeps a copy of the context that can still be asked after the handler has returned. It
        // is set before the answer goes out, so the get() at the end of the check does not block.
        seen->set_value(req.context);
        res.Write("ok");
        co_return;
      }));
  HttpClient client(s.Start());
  std::optional<HttpResponse> res = client.RoundTrip(Get("/quick"));
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->body, "ok");
  // The client still holds its connection open, so the signal here comes from the end of the
  // request and not from a disconnect.
  EXPECT_EQ(fired->get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(seen->get_future().get().Cancelled());
  // The connection goes on with a fresh context.
  ASSERT_FALSE(s.router->Handle("/next", [](Response& res, Request& req) -> coro::Task<void> {
    // The body reports what the handler saw, so a context left over from the first request would
    // show as "cancelled".
    res.Write(req.context.Cancelled() ? "cancelled" : "live");
    co_return;
  }));
  res = client.RoundTrip(Get("/next"));
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->body, "live");
}

TEST(ServerTest, AnswerFraming) {
  Running s;
  // ASSERT_FALSE returns from this lambda only; a route that cannot be registered is reported, but
  // the test goes on.
  auto route = [&](const char* pattern, std::function<void(Response&)> write) {
    ASSERT_FALSE(s.router->Handle(pattern, [write](Response& res, Request&) -> coro::Task<void> {
      write(res);
      co_return;
    }));
  };
  route("/body", [](Response& res) { res.Write("hello"); });
  // A handler's own length without a body: HEAD passes the 42 on, while GET sends the true length,
  // 0.
  route("/length-only", [](Response& res) { res.SetHeader("Content-Length", "42"); });
  route("/wrong-length", [](Response& res) {
    // Both framing headers contradict the three bytes written. The table expects the length 3 and
    // no Transfer-Encoding.
    res.SetHeader("Content-Length", "1000");
    res.SetHeader("Transfer-Encoding", "chunked");
    res.Write("abc");
  });
  route("/no-content", [](Response& res) {
    // A 204 answer has no body by the rules of HTTP, so the text written after it must not reach
    // the client, nor may a Content-Length.
    res.WriteHeader(204);
    res.Write("dropped");
  });
  route("/close", [](Response& res) {
    res.SetHeader("Connection", "close");
    res.Write("bye");
  });
  const int port = s.Start();

  struct Case {
    const char* method;
    const char* target;
    int status;
    // nullopt means that the header must be absent, which differs from a length of "0".
    std::optional<std::string> length;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/body", 200, "5", "hello"},
      {"HEAD", "/body", 200, "5", ""},
      {"HEAD", "/length-only", 200, "42", ""},
      {"GET", "/length-only", 200, "0", ""},
      {"GET", "/wrong-length", 200, "3", "abc"},
      {"GET", "/no-content", 204, std::nullopt, ""},
      {"HEAD", "/no-content", 204, std::nullopt, ""},
  };
  // All cases share one connection, so a stray byte after one answer would spoil the next. The
  // Pending() check at the end of each round pins that on the case that caused it.
  HttpClient client(port);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // HEAD /body announces 5 bytes and sends none, so the client has to be told not to wait for
    // them.
    const bool head = std::string_view(c.method) == "HEAD";
    std::optional<HttpResponse> res = client.RoundTrip(Get(c.target, c.method), head);
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("Content-Length"), c.length);
    EXPECT_EQ(res->Header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(client.Pending(), "");
  }
  // Comes last because this answer ends the shared connection.
  std::optional<HttpResponse> res = client.RoundTrip(Get("/close"));
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->body, "bye");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed());
}

// A request whose body's end the server cannot know, or whose header is folded, is refused
// and its connection closed: read as bodiless, its body would be served as the next request.
TEST(ServerTest, UnframedBodiesAndFoldedHeadersAreRefused) {
  Running s;
  int served = 0;
  // The "/" route takes every path used here and echoes it, so the body tells which request was
  // answered.
  ASSERT_FALSE(s.router->Handle("/", [&served](Response& res, Request& req) -> coro::Task<void> {
    ++served;
    res.Write(req.path);
    co_return;
  }));
  const int port = s.Start();
  // A complete request used as the body of another one. If the server lost track of where the body
  // ends, it would answer this with "/smuggled".
  const std::string smuggled = Get("/smuggled");
  const std::string length = std::to_string(smuggled.size());
  struct Case {
    const char* name;
    std::string head;  // the fields after Host
    bool refused;
  };
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", true},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", true},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", true},
      {"chunked in an earlier field only",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", true},
      {"folded field", "X-Note: one\r\n two\r\n", true},
      {"folded with a tab", "X-Note: one\r\n\ttwo\r\n", true},
      {"content length", "Content-Length: " + length + "\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through all cases, so each compares it with its value at its own start.
    const int before = served;
    HttpClient client(port);
    // Each head ends with its own line break, so the "\r\n" after it is the blank line that closes
    // the header.
    ASSERT_TRUE(client.Send("POST /first HTTP/1.1\r\nHost: t\r\n" + c.head + "\r\n" + smuggled));
    std::optional<HttpResponse> res = client.Read();
    ASSERT_TRUE(res) << client.error();
    if (c.refused) {
      EXPECT_EQ(res->status, 400);
      // Waiting for the close first means the server has finished with this connection when the
      // counter is read.
      EXPECT_TRUE(client.WaitClosed());
      EXPECT_EQ(served, before) << "no handler sees a refused request or what it carried";
    } else {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "/first");
    }
  }
  // A chunked body stays a body.
  HttpClient client(port);
  // The chunk size is in hexadecimal: the request is 35 bytes long, so this is "23", the 35 bytes,
  // and then the zero chunk that ends the body.
  const std::string chunk =
      absl::StrCat(absl::Hex(smuggled.size()), "\r\n", smuggled, "\r\n0\r\n\r\n");
  // Here chunked is the last coding, so the body's end is known and the request is accepted
  // although gzip comes before it.
  std::optional<HttpResponse> res = client.RoundTrip(
      "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunk);
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->body, "/chunked");
  // Sent on the same connection: had the chunk's content been left unread, the next answer would
  // be for "/smuggled" and not "/after".
  res = client.RoundTrip(Get("/after"));
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->body, "/after");
}

TEST(ServerTest, FailingHandlerAnswers500AndCostsOnlyItsConnection) {
  Running s;
  ASSERT_FALSE(s.router->Handle("/throws", [](Response& res, Request&) -> coro::Task<void> {
    // Written before the throw to show that the 500 replaces what the handler had already put in
    // its answer.
    res.Write("partial");
    throw std::runtime_error("handler bug");
    // Never reached, but it makes the lambda a coroutine. Without it the body would be a plain
    // function that throws when called, not when the task is awaited.
    co_return;
  }));
  const int port = s.Start();
  // Opened before the request so that the handler's log line falls within the capture.
  testutil::LogCapture log;
  HttpClient broken(port);
  std::optional<HttpResponse> failed = broken.RoundTrip(Get("/throws?x=1"));
  ASSERT_TRUE(failed) << broken.error();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "Internal Server Error\n");
  EXPECT_EQ(failed->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed->Header("Connection"), "close");
  EXPECT_TRUE(broken.WaitClosed());
  const std::vector<std::string> lines = log.Find("error", "Handler failed");
  ASSERT_EQ(lines.size(), 1u);
  // Matches the fields in this order, and the path without the query "?x=1" that was sent.
  EXPECT_NE(lines[0].find(R"("method":"GET","path":"/throws","exception":"handler bug")"),
            std::string::npos)
      << lines[0];
  HttpClient next(port);
  std::optional<HttpResponse> res = next.RoundTrip(Get("/other"));
  ASSERT_TRUE(res) << next.error();
  EXPECT_EQ(res->status, 404);
}

// The router's default headers are on every answer that its server sends, the server's
// own refusals and a failed handler's 500 included; a handler's own header of the name wins.
TEST(ServerTest, DefaultHeadersAreOnEveryAnswerUnlessItHasItsOwn) {
  Running s;
  s.router->SetDefaultHeaders(
      {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
  ASSERT_FALSE(s.router->Handle("/plain", [](Response& res, Request&) -> coro::Task<void> {
    res.SetHeader("Content-Type", "application/json");
    res.Write("{}\n");
    co_return;
  }));
  ASSERT_FALSE(s.router->Handle("/cached", [](Response& res, Request&) -> coro::Task<void> {
    res.SetHeader("Cache-Control", "no-cache");
    res.Write("page");
    co_return;
  }));
  // Writes nothing, so the headers on its 500 can come only from the server and the defaults.
  ASSERT_FALSE(s.router->Handle("/throws", [](Response&, Request&) -> coro::Task<void> {
    throw std::runtime_error("handler bug");
    co_return;
  }));
  ASSERT_FALSE(s.router->Handle("/tree/", [](Response& res, Request&) -> coro::Task<void> {
    res.Write("tree");
    co_return;
  }));
  const int port = s.Start();
  struct Case {
    std::string request;
    int status;
    const char* cache_control;
  };
  // "/tree" is registered only with its slash, hence the 301. The last request has a field without
  // a colon and is refused with 400.
  const std::vector<Case> cases = {
      {Get("/plain"), 200, "no-store"},
      {Get("/cached"), 200, "no-cache"},
      {Get("/throws"), 500, "no-store"},
      {Get("/nowhere"), 404, "no-store"},
      {Get("/tree"), 301, "no-store"},
      {"GET /plain HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400, "no-store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    testutil::LogCapture log;  // the failing handler's line belongs to this test
    // A new connection for each case, since a failed handler's answer closes the one it was sent
    // on.
    HttpClient client(port);
    std::optional<HttpResponse> res = client.RoundTrip(c.request);
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, c.status);
    // The count proves that a handler's header replaces the default: "/cached" must not carry both
    // "no-cache" and "no-store".
    EXPECT_EQ(res->HeaderCount("X-Content-Type-Options"), 1u);
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->HeaderCount("Cache-Control"), 1u);
    EXPECT_EQ(res->Header("Cache-Control"), c.cache_control);
  }
}

// The time-outs' sweep keeps no work of its own on a context: once its last connection has
// gone, run() returns (a context that serves one connection and ends, as a fuzzer's does).
TEST(ServeConnectionTest, ContextRunEndsWithItsLastConnection) {
  Router router;
  ASSERT_FALSE(router.Handle("/", [](Response& res, Request&) -> coro::Task<void> {
    res.Write("ok");
    co_return;
  }));
  int fds[2];
  // fds[0] becomes the server's end and fds[1] plays the client.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  asio::io_context io;
  asio::ip::tcp::socket server(io);
  boost::system::error_code ec;
  // The connection loop needs a stream socket only; the protocol is not consulted.
  (void)server.assign(asio::ip::tcp::v4(), fds[0], ec);
  ASSERT_FALSE(ec) << ec.message();
  // The socket takes fds[0] with it. Nothing runs until io.run(), and the router on the stack
  // outlives that call.
  asio::co_spawn(io, ServeConnection(std::move(server), router), asio::detached);
  const std::string request = Get("/a");
  // The kernel buffers the request, so it can be written before the server has started on this
  // same thread.
  ASSERT_EQ(write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Closes only the sending side. The server reads the request and then end of file, so it does
  // not wait for another request, while the answer can still come back.
  shutdown(fds[1], SHUT_WR);
  const auto start = std::chrono::steady_clock::now();
  io.run();
  const auto took = std::chrono::steady_clock::now() - start;
  // The sweep's tick is a second at these time-outs.
  EXPECT_LT(took, std::chrono::milliseconds(800));
  char answer[512];
  // run() has returned, so the answer is already in the socket's buffer and the read need not wait
  // for the server.
  const ssize_t n = read(fds[1], answer, sizeof answer);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(answer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  close(fds[1]);
}

TEST(ListenTest, AddressesAndTheirErrors) {
  // A port held by a plain listener, as another program would hold it.
  testutil::LoopbackListener held(1);
  ASSERT_TRUE(held.ok());
  const std::string held_addr = held.addr();

  struct Case {
    std::string addr;
    std::string error;  // "" : listens
  };
  // The host ends at the last colon: "::1:0" gives the host "::1", refused without brackets, while
  // "[::1]:0" listens. Signs are refused, and ":00000" is simply port 0.
  const Case cases[] = {
      {":abc", "listen tcp :abc: invalid port \"abc\" (want a number 0-65535)"},
      {":70000", "listen tcp :70000: invalid port \"70000\" (want a number 0-65535)"},
      {":", "listen tcp :: invalid port \"\" (want a number 0-65535)"},
      {":-1", "listen tcp :-1: invalid port \"-1\" (want a number 0-65535)"},
      {":+80", "listen tcp :+80: invalid port \"+80\" (want a number 0-65535)"},
      {":123456", "listen tcp :123456: invalid port \"123456\" (want a number 0-65535)"},
      {"8077", "listen tcp 8077: missing port in address"},
      {"localhost:0", "listen tcp localhost:0: invalid host \"localhost\""},
      {"::1:0", "listen tcp ::1:0: invalid host \"::1\""},
      {held_addr, "listen tcp " + held_addr + ": bind: Address already in use"},
      {"127.0.0.1:0", ""},
      {"[::1]:0", ""},
      {":0", ""},
      {":00000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Router router;
    Server server(c.addr, router);
    const errors::Error err = server.Listen();
    // A successful Listen() gives an empty text, so one comparison serves both kinds of case.
    EXPECT_EQ(err.Text(), c.error);
    if (!err) {
      // The addresses that listen all ask for port 0, so a positive number shows that Port()
      // reports the kernel's choice.
      EXPECT_GT(server.Port(), 0);
    }
  }
  // Every-interface listening takes IPv4 clients too.
  Router* router = new Router();
  // Serve() runs detached on an I/O thread beyond the end of this test, so the server and its
  // router are on the heap and are not deleted.
  Server* server = new Server(":0", *router);
  ASSERT_FALSE(server->Listen());
  asio::co_spawn(app::IoThreads::Get().At(0), server->Serve(), asio::detached);
  HttpClient client(server->Port());
  std::optional<HttpResponse> res = client.RoundTrip(Get("/"));
  ASSERT_TRUE(res) << client.error();
  // The router has no routes, so a 404 is enough to show that the connection was accepted and
  // served.
  EXPECT_EQ(res->status, 404);
}

}  // namespace
}  // namespace httpserver
