// End-to-end tests of the service process: the built binary, started with environment
// variables, spoken to over real sockets with raw HTTP, its log read from standard output.
// The local store points at a closed port so that store steps fail at once.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/netns.h"
#include "pkg/testutil/process.h"
#include "services/cost/e2e/service.h"

namespace {

using e2e::kListening;
using testutil::Env;
using testutil::HttpClient;
using testutil::HttpResponse;
using testutil::Process;

// The variables every start gets: no reachable store, a health port of its own.
Env BaseEnv() {
  return {{"CLICKHOUSE_HOST", "127.0.0.1"},
          {"CLICKHOUSE_PORT", std::to_string(testutil::FreePort())},
          {"HEALTHCHECK_PORT", std::to_string(testutil::FreePort())}};
}

// One service for the tests that only talk HTTP to it.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new e2e::Service(BaseEnv());
    port_ = service_->port();
    ASSERT_TRUE(service_->Ready());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_, nullptr); }

  static int port_;
  static e2e::Service* service_;
};
int ServiceTest::port_ = 0;
e2e::Service* ServiceTest::service_ = nullptr;

struct Want {
  const char* name;
  const char* value;  // nullptr: the header must be absent
};

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  std::vector<Want> headers;
  const char* body;
};

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kNotFound[] = "404 page not found\n";

TEST_F(ServiceTest, RouterAnswers) {
  const std::vector<Want> not_found = {
      {"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}, {"Content-Length", "19"}};
  const RouteCase cases[] = {
      // The subtree root without its slash.
      {"GET",
       "/cost/vin",
       301,
       {{"Location", "/cost/vin/"}, {"Content-Type", kHtml}},
       "<a href=\"/cost/vin/\">Moved Permanently</a>.\n\n"},
      {"GET",
       "/cost/vin?from=2024-01-01",
       301,
       {{"Location", "/cost/vin/?from=2024-01-01"}, {"Content-Type", kHtml}},
       "<a href=\"/cost/vin/?from=2024-01-01\">Moved Permanently</a>.\n\n"},
      {"GET", "/cost/vin?", 301, {{"Location", "/cost/vin/"}}, nullptr},
      {"HEAD",
       "/cost/vin",
       301,
       {{"Location", "/cost/vin/"}, {"Content-Type", kHtml}, {"Content-Length", nullptr}},
       ""},
      {"POST",
       "/cost/vin",
       301,
       {{"Location", "/cost/vin/"}, {"Content-Type", nullptr}, {"Content-Length", "0"}},
       ""},
      {"DELETE",
       "/cost/vin?x=1",
       301,
       {{"Location", "/cost/vin/?x=1"}, {"Content-Type", nullptr}},
       ""},
      // Paths not in clean form.
      {"GET",
       "/cost//fleet",
       301,
       {{"Location", "/cost/fleet"}, {"Content-Type", kHtml}},
       "<a href=\"/cost/fleet\">Moved Permanently</a>.\n\n"},
      {"GET", "/cost/./fleet", 301, {{"Location", "/cost/fleet"}}, nullptr},
      {"GET", "/cost/x/../fleet?limit=3", 301, {{"Location", "/cost/fleet?limit=3"}}, nullptr},
      {"GET", "/cost/fleet/.", 301, {{"Location", "/cost/fleet"}}, nullptr},
      {"GET", "/cost/fleet/./", 301, {{"Location", "/cost/fleet/"}}, nullptr},
      {"GET", "//cost/vin/ABC", 301, {{"Location", "/cost/vin/ABC"}}, nullptr},
      {"GET", "/cost/vin//ABC/", 301, {{"Location", "/cost/vin/ABC/"}}, nullptr},
      {"GET", "/cost/vin/../../../x", 301, {{"Location", "/x"}}, nullptr},
      {"GET", "/..", 301, {{"Location", "/"}}, nullptr},
      // Cleaning that lands on the subtree root goes straight to the subtree.
      {"GET", "/cost//vin?a=b", 301, {{"Location", "/cost/vin/?a=b"}}, nullptr},
      // Matching is on the decoded path; the Location is encoded again.
      {"GET", "/cost%2Fvin", 301, {{"Location", "/cost/vin/"}}, nullptr},
      {"GET", "/cost/%76in", 301, {{"Location", "/cost/vin/"}}, nullptr},
      {"GET", "/a%20b//c%3Fd", 301, {{"Location", "/a%20b/c%3Fd"}}, nullptr},
      {"GET", "/cost/%2E%2E/cost/fleet", 301, {{"Location", "/cost/fleet"}}, nullptr},
      // The Location and the link are escaped.
      {"GET",
       "/x//y?a=1&b='",
       301,
       {{"Location", "/x/y?a=1&b='"}},
       "<a href=\"/x/y?a=1&amp;b=&#39;\">Moved Permanently</a>.\n\n"},
      {"GET", "/x//y?n=\xc3\xa9", 301, {{"Location", "/x/y?n=%C3%A9"}}, nullptr},
      // Absolute-form targets route by their path.
      {"GET",
       "http://example.com/cost//fleet?q=1",
       301,
       {{"Location", "/cost/fleet?q=1"}},
       nullptr},
      {"GET", "http://example.com", 301, {{"Location", "/"}}, nullptr},
      {"GET", "http://example.com/cost/fleet/", 404, not_found, kNotFound},
      // Everything else is the router's 404.
      {"GET", "/cost/fleet/", 404, not_found, kNotFound},
      {"GET", "/cost/summary/", 404, not_found, kNotFound},
      {"GET", "/cost/comparison/", 404, not_found, kNotFound},
      {"POST", "/cost/fleet/", 404, not_found, kNotFound},
      {"GET", "/Cost/fleet", 404, not_found, kNotFound},
      {"GET", "/COST/VIN/ABC", 404, not_found, kNotFound},
      {"GET", "/cost/fleetX", 404, not_found, kNotFound},
      {"GET", "/cost/vinABC", 404, not_found, kNotFound},
      {"GET", "/cost", 404, not_found, kNotFound},
      {"GET", "/cost/", 404, not_found, kNotFound},
      {"GET", "/", 404, not_found, kNotFound},
      {"GET", "/cost/fl%20eet/", 404, not_found, kNotFound},
      {"HEAD", "/cost/fleet/", 404, not_found, ""},
      // The patterns' own paths reach the handlers with every method; they refuse all but
      // GET themselves (and need no store for that).
      {"POST",
       "/cost/fleet",
       405,
       {{"Content-Type", kText}, {"Allow", "GET"}},
       "Method not allowed\n"},
      {"PUT", "/cost/summary?period=week", 405, {{"Content-Type", kText}}, "Method not allowed\n"},
      {"DELETE", "/cost/comparison", 405, {{"Content-Type", kText}}, "Method not allowed\n"},
      {"POST", "/cost/vin/ABC123", 405, {{"Content-Type", kText}}, "Method not allowed\n"},
      {"get", "/cost/vin/", 405, {{"Content-Type", kText}}, "Method not allowed\n"},
      {"HEAD", "/cost/fleet", 405, {{"Content-Length", "19"}}, ""},
      {"CONNECT", "example.com:443", 404, not_found, kNotFound},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpClient client(port_);
    ASSERT_TRUE(client.ok()) << client.error();
    const bool head = std::string_view(c.method) == "HEAD";
    std::optional<HttpResponse> res = client.RoundTrip(e2e::Request(c.method, c.target), head);
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->version, "HTTP/1.1");
    EXPECT_EQ(res->status, c.status);
    for (const Want& w : c.headers) {
      if (w.value == nullptr) {
        EXPECT_EQ(res->Header(w.name), std::nullopt) << w.name;
      } else {
        EXPECT_EQ(res->Header(w.name), std::optional<std::string>(w.value)) << w.name;
        EXPECT_EQ(res->HeaderCount(w.name), 1u) << w.name;
      }
    }
    EXPECT_TRUE(res->Header("Date")) << "every answer is dated";
    if (c.body != nullptr) {
      EXPECT_EQ(res->body, c.body);
    }
    // Every one of these answers keeps the connection.
    EXPECT_EQ(res->Header("Connection"), std::nullopt);
    std::optional<HttpResponse> again = client.RoundTrip(e2e::Request("GET", "/cost/fleet/"));
    ASSERT_TRUE(again) << client.error();
    EXPECT_EQ(again->status, 404);
  }
}

// Requests the server answers and then closes the connection.
TEST_F(ServiceTest, AnswersThenClosesForStarAndMalformedRequests) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;   // nullptr: not checked
    bool plain = true;  // the plain-text error reply
  };
  const Case cases[] = {
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n", 400, "", false},
      {"GET *", "GET * HTTP/1.1\r\nHost: test\r\n\r\n", 400, "", false},
      {"invalid escape", e2e::Request("GET", "/cost/vin/%zz"), 400, "400 Bad Request\n"},
      {"escape cut short", e2e::Request("GET", "/cost/fleet%4"), 400, "400 Bad Request\n"},
      {"relative target", e2e::Request("GET", "cost/fleet"), 400, "400 Bad Request\n"},
      {"no request line", "\r\n\r\nHELLO\r\n\r\n", 400, nullptr},
      {"not HTTP", "GARBAGE\r\n\r\n", 400, nullptr},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: test\r\n\r\n", 400, "400 Bad Request\n"},
      {"field without colon", "GET / HTTP/1.1\r\nHost: test\r\nBroken\r\n\r\n", 400, nullptr},
      {"bad content length", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: x\r\n\r\n", 400,
       nullptr},
      {"two content lengths",
       "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
       nullptr},
      {"missing Host", "GET /cost/fleet/ HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header\n"},
      {"two Hosts", "GET /cost/fleet/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "400 Bad Request: too many Host headers\n"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: test\r\n\r\n", 505, "505 HTTP Version Not Supported\n"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: test\r\n\r\n", 505, "505 HTTP Version Not Supported\n"},
      {"no version", "GET /\r\nHost: test\r\n\r\n", 400, "400 Bad Request\n"},
      {"lower-case version", "GET / http/1.1\r\nHost: test\r\n\r\n", 400, "400 Bad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(port_);
    ASSERT_TRUE(client.ok()) << client.error();
    std::optional<HttpResponse> res = client.RoundTrip(c.request);
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("Connection"), "close");
    if (c.body != nullptr) {
      EXPECT_EQ(res->body, c.body);
    }
    if (c.plain) {
      EXPECT_EQ(res->Header("Content-Type"), kText);
      EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(res->Header("Content-Type"), std::nullopt);
      EXPECT_EQ(res->Header("Content-Length"), "0");
    }
    EXPECT_TRUE(client.WaitClosed()) << client.error();
  }
  // A bare HTTP/1.0 request had its answer and the connection ends without a header saying so.
  HttpClient old(port_);
  std::optional<HttpResponse> res = old.RoundTrip("GET /cost/fleet/ HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(res) << old.error();
  EXPECT_EQ(res->version, "HTTP/1.0");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, kNotFound);
  EXPECT_TRUE(old.WaitClosed()) << old.error();

  HttpClient closing(port_);
  res = closing.RoundTrip("GET /cost/fleet/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(res) << closing.error();
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(closing.WaitClosed()) << closing.error();
}

TEST_F(ServiceTest, KeepsConnectionsAlive) {
  HttpClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error();
  // One request after the other, mixing answers with and without a body.
  const char* targets[] = {"/cost/vin", "/cost/fleet/", "/nope", "/cost//fleet", "/cost/vin"};
  for (const char* t : targets) {
    std::optional<HttpResponse> res = client.RoundTrip(e2e::Request("GET", t));
    ASSERT_TRUE(res) << t << ": " << client.error();
    EXPECT_EQ(res->status,
              std::string_view(t) == "/cost/fleet/" || std::string_view(t) == "/nope" ? 404 : 301);
  }
  // Pipelined: three requests in one write, three answers in order.
  ASSERT_TRUE(client.Send(e2e::Request("GET", "/cost/vin") + e2e::Request("HEAD", "/x") +
                          e2e::Request("GET", "/cost//summary")));
  std::optional<HttpResponse> a = client.Read();
  std::optional<HttpResponse> b = client.Read(true);
  std::optional<HttpResponse> c = client.Read();
  ASSERT_TRUE(a && b && c) << client.error();
  EXPECT_EQ(a->Header("Location"), "/cost/vin/");
  EXPECT_EQ(b->status, 404);
  EXPECT_EQ(b->Header("Content-Length"), "19");
  EXPECT_EQ(c->Header("Location"), "/cost/summary");
  EXPECT_EQ(client.Pending(), "") << "a HEAD answer carried a body";

  // HTTP/1.0 asking for keep-alive gets it.
  HttpClient old(port_);
  for (int i = 0; i < 3; ++i) {
    std::optional<HttpResponse> res =
        old.RoundTrip("GET /cost/vin HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(res) << old.error();
    EXPECT_EQ(res->status, 301);
    EXPECT_EQ(res->Header("Connection"), "keep-alive");
  }
}

TEST_F(ServiceTest, SkipsUnreadRequestBodies) {
  HttpClient client(port_);
  ASSERT_TRUE(client.ok()) << client.error();
  const std::string bodies[] = {
      "POST /cost/fleet/ HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world",
      "POST /cost/vin HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      "PUT /cost/fleet/ HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" +
          std::string(100000, 'x'),
  };
  for (const std::string& req : bodies) {
    std::optional<HttpResponse> res = client.RoundTrip(req);
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->Header("Connection"), std::nullopt);
    // The next request on the connection is read from where the body ended.
    res = client.RoundTrip(e2e::Request("GET", "/cost//fleet"));
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->Header("Location"), "/cost/fleet");
  }

  // A body too large to skip: the answer closes the connection.
  HttpClient big(port_);
  std::optional<HttpResponse> res =
      big.RoundTrip("POST /cost/fleet/ HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\nxy");
  ASSERT_TRUE(res) << big.error();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(big.WaitClosed());

  // A client that waits for "100 Continue" before sending its body never gets it: the
  // answer comes at once and closes the connection.
  HttpClient expect(port_);
  res = expect.RoundTrip(
      "POST /cost/fleet/ HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(res) << expect.error();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->Header("Connection"), "close");
}

TEST_F(ServiceTest, HeaderSectionUpToOneMebibyte) {
  constexpr std::size_t kLimit = 1 << 20;
  // A request whose header section (through the blank line) is `size` bytes long.
  auto request = [](std::size_t size) {
    const std::string head = "GET /cost/fleet/ HTTP/1.1\r\nHost: t\r\nX-Filler: ";
    const std::string tail = "\r\n\r\n";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  {
    HttpClient client(port_);
    std::optional<HttpResponse> res = client.RoundTrip(request(kLimit - 64));
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, 404);
    res = client.RoundTrip(e2e::Request("GET", "/cost/vin"));
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, 301);
  }
  {
    HttpClient client(port_);
    std::optional<HttpResponse> res = client.RoundTrip(request(kLimit + 64));
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, 431);
    EXPECT_EQ(res->body, "431 Request Header Fields Too Large\n");
    EXPECT_EQ(res->Header("Content-Type"), kText);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
  }
  {
    // Many fields instead of one long one.
    HttpClient client(port_);
    std::string req = "GET /cost/fleet/ HTTP/1.1\r\nHost: t\r\n";
    while (req.size() < kLimit + 100) req += "X-Field: " + std::string(100, 'b') + "\r\n";
    std::optional<HttpResponse> res = client.RoundTrip(req + "\r\n");
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, 431);
  }
}

TEST_F(ServiceTest, StalledClientDoesNotHoldUpOthers) {
  HttpClient stalled(port_);
  ASSERT_TRUE(stalled.Send("GET /cost/vin HTTP/1.1\r\nHo"));
  for (int i = 0; i < 3; ++i) {
    HttpClient other(port_);
    std::optional<HttpResponse> res = other.RoundTrip(e2e::Request("GET", "/cost/fleet/"));
    ASSERT_TRUE(res) << other.error();
    EXPECT_EQ(res->status, 404);
  }
  // The stalled request is still being read: finishing it gets its answer.
  ASSERT_TRUE(stalled.Send("st: t\r\n\r\n"));
  std::optional<HttpResponse> res = stalled.Read();
  ASSERT_TRUE(res) << stalled.error();
  EXPECT_EQ(res->Header("Location"), "/cost/vin/");
}

// The service is started with a low soft limit of open files; it raises it itself.
TEST(ServiceProcess, ManyIdleConnectionsLeaveRoomForANewOne) {
  constexpr int kIdle = 10000;
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < kIdle + 200) {
    GTEST_SKIP() << "hard limit of open files too low";
  }

  const int port = testutil::FreePort();
  Env env = BaseEnv();
  env.push_back({"PORT", std::to_string(port)});
  rlimit low = original;
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Process service(COST_EXECUTABLE, env);
  rlimit mine = original;
  mine.rlim_cur = original.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(service.started()) << service.error();
  ASSERT_TRUE(e2e::WaitListening(port, service));

  std::vector<std::unique_ptr<HttpClient>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<HttpClient>(port));
    ASSERT_TRUE(idle.back()->ok()) << i << ": " << idle.back()->error();
    // Some of them in the middle of a request.
    if (i % 10 == 0) {
      ASSERT_TRUE(idle.back()->Send("GET /cost/fleet/ HTTP/1.1\r\n"));
    }
  }
  HttpClient fresh(port);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  std::optional<HttpResponse> res = fresh.RoundTrip(e2e::Request("GET", "/cost/vin"));
  ASSERT_TRUE(res) << fresh.error();
  EXPECT_EQ(res->status, 301);
  // An idle one from the start still works too.
  res = idle.front()->RoundTrip("Host: t\r\n\r\n");
  ASSERT_TRUE(res) << idle.front()->error();
  EXPECT_EQ(res->status, 404);
  setrlimit(RLIMIT_NOFILE, &original);
}

TEST(ServiceProcess, FirstLineAndListeningLine) {
  const int port = testutil::FreePort();
  Env env = BaseEnv();
  env.push_back({"PORT", std::to_string(port)});
  Process service(COST_EXECUTABLE, env);
  ASSERT_TRUE(service.started()) << service.error();
  std::optional<std::string> listening = service.WaitForLine(kListening);
  ASSERT_TRUE(listening);
  EXPECT_NE(listening->find("\"level\":\"info\""), std::string::npos) << *listening;
  EXPECT_NE(listening->find("\"message\":\"Cost service listening on http://0.0.0.0:" +
                            std::to_string(port) + "\""),
            std::string::npos)
      << *listening;
  const std::vector<std::string> lines = service.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("\"message\":\"initializing cost\""), std::string::npos)
      << lines.front();
  EXPECT_NE(lines.front().find("\"level\":\"info\""), std::string::npos) << lines.front();
  ASSERT_TRUE(e2e::WaitListening(port, service));
}

// The port 8077 when PORT is unset or empty. The service runs in a network namespace of
// its own, where 8077 is free whatever holds it on the machine; this thread joins it to talk
// to the service.
TEST(ServiceProcess, DefaultPort) {
  for (bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "PORT empty" : "PORT unset");
    testutil::OwnNetwork net;
    if (net.not_permitted()) GTEST_SKIP() << net.error();
    ASSERT_TRUE(net.ok()) << net.error();
    Env env = BaseEnv();
    if (set_empty) env.push_back({"PORT", ""});
    Process service(COST_EXECUTABLE, env);
    ASSERT_TRUE(service.started()) << service.error();
    ASSERT_TRUE(
        service.WaitForLine("\"message\":\"Cost service listening on http://0.0.0.0:8077\""));
    ASSERT_TRUE(e2e::WaitListening(8077, service));
    HttpClient client(8077);
    std::optional<HttpResponse> res = client.RoundTrip(e2e::Request("GET", "/cost/vin"));
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->Header("Location"), "/cost/vin/");
    EXPECT_EQ(service.Wait(std::chrono::milliseconds(0)), std::nullopt) << "it answered and ran on";
  }
}

TEST(ServiceProcess, UnusablePortsEndTheProcess) {
  // A port taken by a listener of another process's making.
  const int taken = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string taken_port = std::to_string(ntohs(addr.sin6_port));

  struct Case {
    std::string port;
    const char* error;  // in the fatal line
  };
  const Case cases[] = {
      {taken_port, "Address already in use"},
      {"abc", "invalid port \\\"abc\\\""},
      {"70000", "invalid port \\\"70000\\\""},
      {"-1", "invalid port"},
      {" 80", "invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("PORT=" + c.port);
    Env env = BaseEnv();
    env.push_back({"PORT", c.port});
    Process service(COST_EXECUTABLE, env);
    ASSERT_TRUE(service.started()) << service.error();
    EXPECT_EQ(service.Wait(), 1);
    // The exit waits for the log writer, so every line is there and in order: the first
    // line, the listening line, and the fatal line with the listener's error, other tasks'
    // lines between them (and, since those tasks run on until the exit, possibly one after
    // it).
    const std::vector<std::string> lines = service.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("\"message\":\"initializing cost\""), std::string::npos);
    std::optional<std::size_t> listening, fatal;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("\"message\":\"Cost service listening on http://0.0.0.0:" + c.port +
                        "\"") != std::string::npos) {
        listening = i;
      }
      if (lines[i].find("\"level\":\"fatal\"") != std::string::npos) fatal = i;
    }
    ASSERT_TRUE(fatal) << service.Output();
    ASSERT_TRUE(listening) << "a fatal line without the listening line before it";
    EXPECT_LT(*listening, *fatal);
    EXPECT_NE(lines[*fatal].find("\"message\":\"Failed to start server\""), std::string::npos)
        << lines[*fatal];
    EXPECT_NE(lines[*fatal].find(c.error), std::string::npos) << lines[*fatal];
  }
  close(taken);
}

TEST(ServiceProcess, SignalsEndItWithStatusOneAndNoFurtherLine) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const int port = testutil::FreePort();
    Env env = BaseEnv();
    env.push_back({"PORT", std::to_string(port)});
    Process service(COST_EXECUTABLE, env);
    ASSERT_TRUE(service.started()) << service.error();
    ASSERT_TRUE(service.WaitForLine(kListening));
    ASSERT_TRUE(e2e::WaitListening(port, service));
    // Up and answering; then let the lines of start-up tasks (a first collection cycle)
    // come out, so that what follows the signal is the signal's doing.
    HttpClient client(port);
    ASSERT_TRUE(client.RoundTrip(e2e::Request("GET", "/cost/fleet/"))) << client.error();
    std::vector<std::string> before = service.Lines();
    for (int quiet = 0; quiet < 30 && before.size() < 1000;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::vector<std::string> now = service.Lines();
      quiet = now.size() == before.size() ? quiet + 1 : 0;
      before = std::move(now);
    }
    service.Signal(sig);
    EXPECT_EQ(service.Wait(), 1);
    EXPECT_EQ(service.Lines(), before);
  }
}

}  // namespace
