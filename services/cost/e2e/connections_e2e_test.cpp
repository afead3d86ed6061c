// What slow, silent, greedy and numerous clients get from the service binary, over real
// sockets on both listeners: the header, idle and write time-outs (shortened through their
// settings), the connection cap of each listener, and the memory bound on unfinished requests.
// The local store points at a closed port; none of this needs one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/process.h"
#include "services/cost/e2e/service.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testutil::Env;
using testutil::HttpClient;
using testutil::HttpResponse;

Env BaseEnv() {
  return {{"CLICKHOUSE_HOST", "127.0.0.1"},
          {"CLICKHOUSE_PORT", std::to_string(testutil::FreePort())},
          {"HEALTHCHECK_PORT", std::to_string(testutil::FreePort())}};
}

// A raw client socket, closed when it goes.
class Socket {
 public:
  explicit Socket(int port, int receive_buffer = 0) {
    if (receive_buffer == 0) {
      fd_ = testutil::ConnectLoopback(port);
      return;
    }
    // The receive buffer is set before connecting, so that the window it offers stays small.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
    } else {
      close(fd);
    }
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // False when the server has refused more (reset or closed).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until the server ends the connection or `limit` passes; gives when it ended (from
  // now), or nothing. What arrived is in received().
  std::optional<milliseconds> TimeUntilClosed(milliseconds limit) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// The bytes queued to send on the service's end of the loopback connection between
// `server_port` and `client_port`, as the kernel lists it (/proc/net/tcp6, /proc/net/tcp);
// -1 when it is not listed.
long ServerSendQueue(int server_port, int client_port) {
  for (const char* path : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "sl local remote st tx_queue:rx_queue ...", addresses "ADDR:PORT", all hexadecimal.
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues;
      if (!(fields >> sl >> local >> remote >> state >> queues)) continue;
      const auto port_of = [](const std::string& a) {
        return std::stoi(a.substr(a.rfind(':') + 1), nullptr, 16);
      };
      if (port_of(local) == server_port && port_of(remote) == client_port) {
        return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
      }
    }
  }
  return -1;
}

// The local port of a connected socket.
int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A sanitizer keeps freed memory resident (quarantine) and adds its shadow, so a resident-
// memory bound only holds for the plain build; the behaviour is checked in every tree.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif
// How many times longer than the plain build a sanitizer build takes for work the service
// does flat out (answering thousands of requests, reading a gigabyte of headers), on a busy
// machine: what a bound on such work allows for.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 8;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif

constexpr char kGet[] = "GET /cost/fleet/ HTTP/1.1\r\nHost: t\r\n\r\n";

// The time-outs at a few seconds, distinct so that each is told apart: header 2 s, idle 4 s,
// write 2 s. The sweep that enforces them runs every half second at these figures.
class TimeoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Env env = BaseEnv();
    env.push_back({"HTTP_HEADER_TIMEOUT_SECONDS", "2"});
    env.push_back({"HTTP_IDLE_TIMEOUT_SECONDS", "4"});
    env.push_back({"HTTP_WRITE_TIMEOUT_SECONDS", "2"});
    service_ = new e2e::Service(env);
    ASSERT_TRUE(service_->Ready());
    ASSERT_TRUE(e2e::WaitListening(service_->health_port(), service_->process()));
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_, nullptr); }

  struct Listener {
    const char* name;
    int port;
    const char* target;
  };
  static std::vector<Listener> Listeners() {
    return {{"api", service_->port(), "/cost/fleet/"},
            {"health", service_->health_port(), "/liveness"}};
  }

  static e2e::Service* service_;
};
e2e::Service* TimeoutTest::service_ = nullptr;

// A header section trickling in a byte at a time still has to be whole within 2 s of its first
// byte; each byte arriving does not restart the clock.
TEST_F(TimeoutTest, SlowHeaderGets408FromItsFirstByte) {
  for (const Listener& l : Listeners()) {
    SCOPED_TRACE(l.name);
    Socket s(l.port);
    ASSERT_TRUE(s.ok());
    const std::string request = std::string("GET ") + l.target + " HTTP/1.1\r\nHost: t\r\n";
    const Clock::time_point first = Clock::now();
    std::string_view rest = request;
    // A byte every 250 ms: the request line is not even done when time runs out.
    while (!rest.empty() && Clock::now() - first < std::chrono::milliseconds(3500)) {
      if (!s.Send(rest.substr(0, 1))) break;
      rest.remove_prefix(1);
      pollfd p{s.fd(), POLLIN, 0};
      if (poll(&p, 1, 250) > 0) break;  // the answer has come
    }
    ASSERT_TRUE(s.TimeUntilClosed(std::chrono::seconds(5)));
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - first);
    EXPECT_GE(elapsed.count(), 1900);
    EXPECT_LE(elapsed.count(), 4000);
    EXPECT_EQ(s.received().rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << s.received();
    EXPECT_NE(s.received().find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(s.received().find("\r\n\r\n408 Request Timeout\n"), std::string::npos);
  }
}

// A kept-alive connection is closed 4 s after its last answer (not 2 s, the header time-out),
// without a word; one that keeps asking stays open past that; a connection that never sends
// anything is idle from the start.
TEST_F(TimeoutTest, IdleConnectionsCloseAfterTheIdleTimeout) {
  for (const Listener& l : Listeners()) {
    SCOPED_TRACE(l.name);
    HttpClient after_one(l.port);
    ASSERT_TRUE(after_one.RoundTrip(e2e::Request("GET", l.target))) << after_one.error();
    const Clock::time_point answered = Clock::now();
    Socket silent(l.port);
    ASSERT_TRUE(silent.ok());

    // Asking every second for 5 s keeps a connection open past the idle time-out.
    HttpClient busy(l.port);
    for (int i = 0; i < 5; ++i) {
      std::optional<HttpResponse> res = busy.RoundTrip(e2e::Request("GET", l.target));
      ASSERT_TRUE(res) << i << ": " << busy.error();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    std::optional<milliseconds> closed = silent.TimeUntilClosed(std::chrono::seconds(3));
    ASSERT_TRUE(closed) << "a connection without a request is idle";
    EXPECT_EQ(silent.received(), "");
    const auto silent_for = std::chrono::duration_cast<milliseconds>(Clock::now() - answered);
    EXPECT_GE(silent_for.count(), 3900);
    EXPECT_LE(silent_for.count(), 7000);
    EXPECT_TRUE(after_one.WaitClosed());
    EXPECT_EQ(after_one.Pending(), "");
  }
}

// A client that asks for answer after answer and reads none of them (a small receive buffer,
// pipelined requests): once the socket takes nothing more for 2 s the connection is closed,
// while a client that reads gets every answer over the same time. When the socket last took
// something is read off the kernel's send queue of the service's end: the answering before
// that point is work flat out, whose length says nothing about the time-out.
TEST_F(TimeoutTest, ClientThatTakesNothingIsClosedAfterTheWriteTimeout) {
  constexpr int kRequests = 100000;  // about 20 MB of answers
  for (const Listener& l : Listeners()) {
    SCOPED_TRACE(l.name);
    std::string req = std::string("GET ") + l.target + " HTTP/1.1\r\nHost: t\r\n\r\n";
    std::string many;
    for (int i = 0; i < kRequests; ++i) many += req;
    Socket greedy(l.port, 4096);
    ASSERT_TRUE(greedy.ok());
    // The requests go from a thread of their own: the server stops reading them once its
    // answers are stuck, and sending blocks until the connection is closed.
    std::thread sender([&greedy, &many] { (void)greedy.Send(many); });
    const int client_port = LocalPort(greedy.fd());
    const Clock::time_point start = Clock::now();
    // Not reading: wait until the kernel says the server has gone, noting when the server's
    // send queue last grew.
    bool closed = false;
    long queued = -1;
    Clock::time_point last_taken = start;
    while (!closed && Clock::now() - start < std::chrono::seconds(20 * kSlowdown)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int error = 0;
      socklen_t len = sizeof error;
      pollfd p{greedy.fd(), 0, 0};
      poll(&p, 1, 0);
      getsockopt(greedy.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
      closed = error != 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
      const long now_queued = closed ? -1 : ServerSendQueue(l.port, client_port);
      if (now_queued > queued) {
        queued = now_queued;
        last_taken = Clock::now();
      }
    }
    const Clock::time_point closed_at = Clock::now();
    const auto elapsed = std::chrono::duration_cast<milliseconds>(closed_at - start);
    const auto stalled = std::chrono::duration_cast<milliseconds>(closed_at - last_taken);
    shutdown(greedy.fd(), SHUT_RDWR);
    sender.join();
    ASSERT_TRUE(closed) << "still open after " << elapsed.count() << " ms";
    EXPECT_GT(queued, 0) << "the service's end of the connection was never seen";
    EXPECT_GE(elapsed.count(), 1900);
    // 2 s of nothing taken, then up to half a second until the sweep sees it, and the time
    // this loop and the sweep may wait for a CPU on a busy machine.
    EXPECT_GE(stalled.count(), 1900 - 100 * kSlowdown) << "after " << elapsed.count() << " ms";
    EXPECT_LE(stalled.count(), 2500 + 1000 * kSlowdown) << "after " << elapsed.count() << " ms";

    // The same load read as it comes is served whole.
    HttpClient reader(l.port);
    ASSERT_TRUE(reader.Send(std::string_view(many).substr(0, req.size() * 2000)));
    for (int i = 0; i < 2000; ++i) {
      std::optional<HttpResponse> res = reader.Read();
      ASSERT_TRUE(res) << i << ": " << reader.error();
    }
  }
}

// With a hard limit of 1,024 open files, the API listener takes 1024 - 256 (reserve) - 64
// (the health listener's sixteenth) = 704 connections; those past it are closed at once,
// the health port answers at once all the while, and the API takes new connections again
// when some of the flood goes.
TEST(ConnectionCapTest, FloodedApiPortLeavesTheHealthPortAnswering) {
  constexpr int kOpenFiles = 1024;
  constexpr int kApiCap = kOpenFiles - 256 - kOpenFiles / 16;
  constexpr int kFlood = kApiCap + 200;
  const int port = testutil::FreePort();
  Env env = BaseEnv();
  env.push_back({"PORT", std::to_string(port)});
  int health = 0;
  for (const auto& [name, value] : env) {
    if (name == "HEALTHCHECK_PORT") health = std::stoi(value);
  }
  testutil::Process service(
      "/usr/bin/prlimit", env,
      {"--nofile=" + std::to_string(kOpenFiles) + ":" + std::to_string(kOpenFiles),
       COST_EXECUTABLE});
  ASSERT_TRUE(service.started()) << service.error();
  ASSERT_TRUE(e2e::WaitListening(port, service));
  ASSERT_TRUE(e2e::WaitListening(health, service));
  // WaitListening's own connections have gone before the flood counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<std::unique_ptr<Socket>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Socket>(port));
    ASSERT_TRUE(flood.back()->ok()) << i;
  }
  // Those past the cap are closed at once; the others stay open.
  int refused = 0;
  int first_refused = -1;
  for (int i = 0; i < kFlood; ++i) {
    if (flood[i]->TimeUntilClosed(std::chrono::milliseconds(i < kApiCap ? 5 : 1000))) {
      ++refused;
      if (first_refused < 0) first_refused = i;
    }
  }
  EXPECT_EQ(refused, kFlood - kApiCap);
  EXPECT_EQ(first_refused, kApiCap);

  for (const char* path : {"/liveness", "/readiness"}) {
    const Clock::time_point start = Clock::now();
    HttpClient probe(health);
    std::optional<HttpResponse> res = probe.RoundTrip(e2e::Request("GET", path));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    ASSERT_TRUE(res) << probe.error();
    EXPECT_EQ(res->status, 200);
    // The figure is 100 ms; the bound leaves room for a busy test machine.
    EXPECT_LT(took.count(), 1000) << path;
    std::printf("%s while the API port is at its cap: %lld ms\n", path,
                static_cast<long long>(took.count()));
  }

  // A connection within the cap is served as ever; a new one is refused until some go.
  ASSERT_TRUE(flood.front()->Send(kGet));
  std::optional<milliseconds> none = flood.front()->TimeUntilClosed(milliseconds(300));
  EXPECT_FALSE(none);
  EXPECT_EQ(flood.front()->received().rfind("HTTP/1.1 404", 0), 0u) << flood.front()->received();
  {
    Socket over(port);
    ASSERT_TRUE(over.ok());
    EXPECT_TRUE(over.TimeUntilClosed(std::chrono::seconds(2)));
    EXPECT_EQ(over.received(), "");
  }
  flood.resize(kApiCap - 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  HttpClient again(port);
  std::optional<HttpResponse> res = again.RoundTrip(kGet);
  ASSERT_TRUE(res) << again.error();
  EXPECT_EQ(res->status, 404);
}

// 1,000 connections each holding an unfinished 1 MB header section: the process stays far
// below 300 MB (what the connections may hold is bounded over the whole process), those that
// would go past the bound get 503 and are closed, a request arriving whole is still answered
// meanwhile, and the memory goes back once the connections close.
TEST(UnfinishedRequestsTest, ThousandOneMegabyteHeadersStayWithinTheBudget) {
  // Fewer under ThreadSanitizer, which reads the gigabyte many times slower; 300 of them
  // still overrun the budget more than four times.
  constexpr int kConnections = kSlowdown >= 8 ? 300 : 1000;
  Env env = BaseEnv();
  env.push_back({"HTTP_HEADER_TIMEOUT_SECONDS", "300"});
  e2e::Service service(env);
  ASSERT_TRUE(service.Ready());
  const pid_t pid = service.process().pid();
  const long idle = RssKiB(pid);

  const std::string head =
      "GET /cost/fleet/ HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1000 * 1000, 'a');
  std::vector<std::unique_ptr<Socket>> conns;
  long peak = 0;
  for (int i = 0; i < kConnections; ++i) {
    auto s = std::make_unique<Socket>(service.port());
    ASSERT_TRUE(s->ok()) << i;
    // A refused one may be reset under the rest of its header.
    (void)s->Send(head);
    conns.push_back(std::move(s));
    if (i % 50 == 0) peak = std::max(peak, RssKiB(pid));
  }
  // The service reads what the kernel buffered at its own pace (slowly under a sanitizer),
  // so wait until it has refused as many as the budget leaves out, or for a generous bound.
  const auto answered = [&conns] {
    int n = 0;
    for (const auto& s : conns) {
      pollfd p{s->fd(), POLLIN, 0};
      if (poll(&p, 1, 0) != 0) ++n;
    }
    return n;
  };
  for (int i = 0; i < 300 * kSlowdown && answered() < kConnections - 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak = std::max(peak, RssKiB(pid));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  peak = std::max(peak, RssKiB(pid));
  // Every connection is either held, still waiting for the rest of its header, or was
  // refused: answered 503 (unless the reset came first) and closed.
  std::vector<std::unique_ptr<Socket>> held;
  int refused = 0;
  for (auto& s : conns) {
    pollfd p{s->fd(), POLLIN, 0};
    if (poll(&p, 1, 0) == 0) {
      held.push_back(std::move(s));
      continue;
    }
    ++refused;
    EXPECT_TRUE(s->TimeUntilClosed(std::chrono::seconds(2)));
    if (!s->received().empty()) {
      EXPECT_EQ(s->received().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u)
          << s->received().substr(0, 200);
    }
  }
  std::printf("RSS idle %ld KiB, with %zu unfinished 1 MB headers held (%d refused) %ld KiB\n",
              idle, held.size(), refused, peak);
  if (kMemoryMeasurable) {
    EXPECT_LT(peak, 300 * 1024);
  }
  // 64 MiB holds no more than 64 of them.
  EXPECT_GE(refused, kConnections - 64);
  ASSERT_GT(held.size(), 0u);

  // The budget is full, and a request that needs none of it is answered.
  {
    HttpClient c(service.port());
    std::optional<HttpResponse> res = c.RoundTrip(kGet);
    ASSERT_TRUE(res) << c.error();
    EXPECT_EQ(res->status, 404);
  }
  // So is one that finishes its header: what it held is its own.
  ASSERT_TRUE(held.front()->Send("\r\n\r\n"));
  (void)held.front()->TimeUntilClosed(milliseconds(2000));
  EXPECT_EQ(held.front()->received().rfind("HTTP/1.1 404", 0), 0u)
      << held.front()->received().substr(0, 200);

  held.clear();
  long after = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = RssKiB(pid);
    if (after < idle + 32 * 1024) break;
  }
  std::printf("RSS once they closed: %ld KiB\n", after);
  if (kMemoryMeasurable) {
    EXPECT_LT(after, idle + 32 * 1024);
  }
}

}  // namespace
