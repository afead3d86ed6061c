// The server over TLS, in-process, with certificates made by openssl for this run: answers on
// kept-alive connections (small ones and ones far larger than the socket takes at once), a
// plain request and a handshake that stops closed within the header time-out from the
// accept, the idle time-out and the connection cap as in the clear, and a certificate
// rotated under live connections.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "pkg/app/runtime.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/log_capture.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/pki.h"
#include "pkg/tls/tls.h"

namespace httpserver {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testutil::HttpClient;
using testutil::HttpResponse;

const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Milliseconds until the server closes `fd`, dropping what it sends; absent when it is still
// open after `limit`.
std::optional<int64_t> MillisUntilClosed(int fd, milliseconds limit, std::string* received) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    const auto left = limit - std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    }
    received->append(buf, static_cast<std::size_t>(n));
  }
}

class HttpsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testutil::Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pki_->ok()); }

  // A server of `limits` over a copy of the server's pair in files the test may replace; it
  // and its router live until the process ends, as connections may outlast a test.
  int Start(Limits limits) {
    cert_ = pki_->dir() + "/" + Name() + ".pem";
    key_ = pki_->dir() + "/" + Name() + ".key";
    std::filesystem::copy_file(pki_->server().cert, cert_,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(pki_->server().key, key_,
                               std::filesystem::copy_options::overwrite_existing);
    auto creds = tls::ServerCredentials::Load({.cert_file = cert_, .key_file = key_});
    EXPECT_TRUE(creds.has_value()) << creds.error().error.Text();
    if (!creds) return -1;
    creds_ = *creds;
    auto* router = new Router();
    EXPECT_FALSE(router->Handle("/small", [](Response& res, Request&) -> coro::Task<void> {
      res.Write("small answer");
      co_return;
    }));
    EXPECT_FALSE(router->Handle("/large", [](Response& res, Request&) -> coro::Task<void> {
      std::string body;
      for (int i = 0; body.size() < (8u << 20); ++i) body += std::to_string(i) + ",";
      res.Write(body);
      co_return;
    }));
    auto* server = new Server("127.0.0.1:0", *router, limits, creds_);
    if (errors::Error err = server->Listen()) {
      ADD_FAILURE() << err.Text();
      return -1;
    }
    asio::co_spawn(app::IoThreads::Get().At(0), server->Serve(), asio::detached);
    return server->Port();
  }
  static std::string Name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  static testutil::TlsClient Trusting() { return {.ca_file = pki_->ca()}; }

  static inline testutil::Pki* pki_ = nullptr;
  std::shared_ptr<tls::ServerCredentials> creds_;
  std::string cert_, key_;
};

TEST_F(HttpsServerTest, AnswersOverKeptAliveConnections) {
  const int port = Start({});
  ASSERT_GT(port, 0);
  HttpClient client(port, Trusting());
  ASSERT_TRUE(client.ok()) << client.error();
  for (const char* target : {"/small", "/large", "/nowhere", "/small"}) {
    SCOPED_TRACE(target);
    std::optional<HttpResponse> res = client.RoundTrip(Get(target));
    ASSERT_TRUE(res) << client.error();
    if (std::string_view(target) == "/nowhere") {
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->body, "404 page not found\n");
    } else if (std::string_view(target) == "/large") {
      EXPECT_EQ(res->status, 200);
      EXPECT_GE(res->body.size(), 8u << 20);
      EXPECT_TRUE(res->body.starts_with("0,1,2,3,")) << res->body.substr(0, 20);
    } else {
      EXPECT_EQ(res->body, "small answer");
    }
  }
  // Pipelined: two requests in one write, answered in order on the same connection.
  std::optional<HttpResponse> first = client.RoundTrip(Get("/small") + Get("/nowhere"));
  ASSERT_TRUE(first) << client.error();
  EXPECT_EQ(first->status, 200);
  std::optional<HttpResponse> second = client.Read();
  ASSERT_TRUE(second) << client.error();
  EXPECT_EQ(second->status, 404);
}

// Nothing but TLS is spoken: a request in plain text gets its connection closed without an
// answer, and a client that does not trust the certificate gets no answer either.
TEST_F(HttpsServerTest, PlainRequestsAndUntrustingClientsGetNoAnswer) {
  const int port = Start({});
  ASSERT_GT(port, 0);
  HttpClient plain(port);
  ASSERT_TRUE(plain.Send(Get("/small")));
  EXPECT_TRUE(plain.WaitClosed());
  EXPECT_EQ(plain.Pending().find("HTTP/"), std::string::npos) << plain.Pending();

  HttpClient distrusting(port, {.ca_file = pki_->other_ca()});
  EXPECT_FALSE(distrusting.ok());
  EXPECT_NE(distrusting.error().find("certificate verify failed"), std::string::npos)
      << distrusting.error();
}

// The header time-out runs from the accept: a client that sends nothing, and one that stops
// halfway through its handshake, are closed within it, long before the idle time-out. After
// the handshake, waiting for a request is idle time as in the clear.
TEST_F(HttpsServerTest, TheHandshakeIsBoundedByTheHeaderTimeoutFromTheAccept) {
  const int port = Start({.header_timeout = absl::Seconds(1), .idle_timeout = absl::Seconds(3)});
  ASSERT_GT(port, 0);
  const int silent = testutil::ConnectLoopback(port);
  ASSERT_GE(silent, 0);
  // The first bytes of a ClientHello: a handshake record header that promises more.
  const int halfway = testutil::ConnectLoopback(port);
  ASSERT_GE(halfway, 0);
  const unsigned char hello_start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc};
  ASSERT_EQ(send(halfway, hello_start, sizeof hello_start, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof hello_start));
  HttpClient shook_hands(port, Trusting());
  ASSERT_TRUE(shook_hands.ok()) << shook_hands.error();
  const Clock::time_point shaken = Clock::now();

  for (const int fd : {silent, halfway}) {
    std::string received;
    const std::optional<int64_t> ms = MillisUntilClosed(fd, milliseconds(2500), &received);
    ASSERT_TRUE(ms) << "open past the header time-out";
    EXPECT_LE(*ms, 2000);
    EXPECT_EQ(received, "");
    close(fd);
  }
  EXPECT_TRUE(shook_hands.WaitClosed());
  const auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - shaken).count();
  EXPECT_GE(idle, 2800) << "closed before the idle time-out";
}

// A request header that does not arrive whole within the header time-out gets 408 over TLS
// as in the clear, and connections past the cap are closed at once.
TEST_F(HttpsServerTest, HeaderTimeoutAndConnectionCap) {
  const int port = Start({.max_connections = 2, .header_timeout = absl::Seconds(1)});
  ASSERT_GT(port, 0);
  HttpClient slow(port, Trusting());
  ASSERT_TRUE(slow.ok()) << slow.error();
  HttpClient other(port, Trusting());
  ASSERT_TRUE(other.ok()) << other.error();
  // A third connection is past the cap: closed before its handshake.
  HttpClient third(port, Trusting(), std::chrono::seconds(5));
  EXPECT_FALSE(third.ok());
  ASSERT_TRUE(other.RoundTrip(Get("/small"))) << other.error();

  ASSERT_TRUE(slow.Send("GET /small HTTP/1.1\r\nHost: t\r\n"));
  const Clock::time_point sent = Clock::now();
  std::optional<HttpResponse> res = slow.Read();
  ASSERT_TRUE(res) << slow.error();
  EXPECT_EQ(res->status, 408);
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count(), 900);
}

// A new certificate in the files is served to new connections once Reload has looked, while a
// connection made before goes on with the old one; a pair that does not belong together is
// refused and the certificate in force stays.
TEST_F(HttpsServerTest, ARotatedCertificateIsServedWithoutDroppingConnections) {
  const int port = Start({});
  ASSERT_GT(port, 0);
  EXPECT_EQ(testutil::PeerCertificateSerial(port), 1001u);
  HttpClient before(port, Trusting());
  ASSERT_TRUE(before.RoundTrip(Get("/small"))) << before.error();

  EXPECT_FALSE(creds_->Reload().reloaded) << "nothing changed";
  const testutil::Pki::Pair next = pki_->IssueServer("rotated", 3001);
  ASSERT_FALSE(next.cert.empty());
  std::filesystem::copy_file(next.cert, cert_, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(next.key, key_, std::filesystem::copy_options::overwrite_existing);
  const tls::ServerCredentials::Refresh refreshed = creds_->Reload();
  EXPECT_TRUE(refreshed.reloaded);
  EXPECT_FALSE(refreshed.error) << refreshed.error.Text();
  EXPECT_EQ(testutil::PeerCertificateSerial(port), 3001u);
  ASSERT_TRUE(before.RoundTrip(Get("/small"))) << "the connection made before was dropped";

  // A key that is not the certificate's: refused once, the rotated pair stays.
  std::filesystem::copy_file(pki_->other_server().key, key_,
                             std::filesystem::copy_options::overwrite_existing);
  const tls::ServerCredentials::Refresh bad = creds_->Reload();
  EXPECT_FALSE(bad.reloaded);
  ASSERT_TRUE(bad.error);
  EXPECT_NE(bad.error.Text().find("is not the key of the certificate"), std::string::npos)
      << bad.error.Text();
  EXPECT_FALSE(creds_->Reload().error) << "the same bad pair is reported once";
  EXPECT_EQ(testutil::PeerCertificateSerial(port), 3001u);
  HttpClient after(port, Trusting());
  ASSERT_TRUE(after.RoundTrip(Get("/small"))) << after.error();
}

}  // namespace
}  // namespace httpserver
