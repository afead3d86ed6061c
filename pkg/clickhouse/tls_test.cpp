// The client over TLS against real ClickHouse 18.16 servers serving the native protocol on
// tcp_port_secure, with certificates made by openssl for this run: statements, inserts of
// many blocks and the pool work as in the clear; every way a handshake can go wrong is the
// statement's error with OpenSSL's reason, and leaves no connection behind; the bounds
// hold for a handshake and for a reply that never come.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/coro/context.h"
#include "pkg/app/runtime.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/freezable_server.h"
#include "pkg/testutil/pki.h"
#include "pkg/tls/tls.h"

namespace clickhouse {
namespace {

using testutil::Await;

class ClickHouseTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testutil::Pki();
    if (!pki_->ok()) return;
    // Both ports; the secure one takes only clients with a certificate from the CA.
    server_ = new testutil::ClickHouseServer(
        "UTC", "",
        {.cert = pki_->server().cert, .key = pki_->server().key, .client_ca = pki_->ca()});
    // TLS only, with a certificate for another host.
    misnamed_ = new testutil::ClickHouseServer(
        "UTC", "", {.cert = pki_->wrong_name().cert, .key = pki_->wrong_name().key, .only = true});
  }
  static void TearDownTestSuite() {
    delete misnamed_;
    delete server_;
    delete pki_;
    misnamed_ = server_ = nullptr;
    pki_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_->ok());
    ASSERT_TRUE(server_->ok());
    ASSERT_TRUE(misnamed_->ok());
  }
  void TearDown() override { testutil::ThawProcess(server_->pid()); }

  static std::shared_ptr<boost::asio::ssl::context> Context(tls::ClientFiles files) {
    auto ctx = tls::MakeClientContext(files);
    EXPECT_TRUE(ctx.has_value()) << ctx.error().error.Text();
    return ctx.value_or(nullptr);
  }
  // Trusts the CA and presents the client certificate.
  static tls::ClientFiles Trusted() {
    return {
        .ca_file = pki_->ca(), .cert_file = pki_->client().cert, .key_file = pki_->client().key};
  }
  static Options Secure(tls::ClientFiles files = Trusted()) {
    Options o;
    o.addr = server_->secure_addr();
    o.tls = Context(std::move(files));
    return o;
  }
  static std::shared_ptr<Conn> Open(Options o) {
    auto c = Conn::Open(std::move(o));
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }

  static inline testutil::Pki* pki_ = nullptr;
  static inline testutil::ClickHouseServer* server_ = nullptr;
  static inline testutil::ClickHouseServer* misnamed_ = nullptr;
};

TEST_F(ClickHouseTlsTest, StatementsAndAnInsertOfManyBlocksOverTls) {
  auto conn = Open(Secure());
  ASSERT_NE(conn, nullptr);
  ASSERT_FALSE(Await(conn->Exec("CREATE TABLE tls_rows (n UInt64, s String) ENGINE = Memory")));
  auto batch = Await(conn->PrepareBatch("INSERT INTO tls_rows"));
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  constexpr uint64_t kRows = 200000;
  // Two blocks, each far larger than one TLS record.
  for (uint64_t i = 0; i < kRows; ++i) {
    ASSERT_FALSE(batch->Append({i, std::string("row-") + std::to_string(i)}));
    if (i == kRows / 2) {
      ASSERT_FALSE(Await(batch->SendBlock()));
    }
  }
  const errors::Error sent = Await(batch->Send());
  ASSERT_FALSE(sent) << sent.Text();
  EXPECT_EQ(server_->Client("SELECT count(), sum(n), sum(length(s)) FROM tls_rows"),
            "200000\t19999900000\t1888890\n");

  // A long result comes back whole, in many records.
  auto rows = Await(conn->Query("SELECT n, s FROM tls_rows ORDER BY n"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  const uint64_t seen = Await([&]() -> coro::Task<uint64_t> {
    uint64_t n = 0, expect = 0;
    uint64_t v = 0;
    std::string s;
    while (co_await rows->Next()) {
      if (rows->Scan({&v, &s}) || v != expect || s != "row-" + std::to_string(expect)) break;
      ++n;
      ++expect;
    }
    co_return n;
  }());
  EXPECT_EQ(seen, kRows);
  EXPECT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_EQ(conn->Stats().dialled, 1u) << "one connection served every statement";
}

// One slot: the connection goes from thread to thread with its TLS session, and a result
// abandoned midway (the cancel goes through TLS) closes it without harm to the next.
TEST_F(ClickHouseTlsTest, ASessionMovesBetweenThreadsAndAnAbandonedResultCloses) {
  Options o = Secure();
  o.max_open_conns = 1;
  auto conn = Open(std::move(o));
  ASSERT_NE(conn, nullptr);
  const std::size_t threads = app::IoThreads::Get().Size();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(Await(conn->Ping(absl::Seconds(10)), i % threads)) << "on thread " << i % threads;
  }
  EXPECT_EQ(conn->Stats().dialled, 1u);
  if (threads > 1) {
    EXPECT_GE(conn->Stats().moved, 2u);
  }

  auto rows = Await(conn->Query("SELECT number FROM system.numbers LIMIT 100000000"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_TRUE(Await(rows->Next()));
  rows->Close();
  EXPECT_EQ(conn->Stats().open, 0);
  EXPECT_FALSE(Await(conn->Ping(absl::Seconds(10))));
  EXPECT_EQ(conn->Stats().dialled, 2u);
}

TEST_F(ClickHouseTlsTest, ManyCoroutinesShareASmallPool) {
  Options o = Secure();
  o.max_open_conns = 3;
  auto conn = Open(std::move(o));
  ASSERT_NE(conn, nullptr);
  std::vector<std::future<errors::Error>> done;
  for (int i = 0; i < 48; ++i) {
    done.push_back(boost::asio::co_spawn(
        app::IoThreads::Get().Next(),
        [](std::shared_ptr<Conn> conn, int i) -> coro::Task<errors::Error> {
          uint64_t v = 0;
          std::vector<Param> args;
          args.emplace_back(int64_t{i});
          Row row = co_await conn->QueryRow("SELECT toUInt64(?) * 2", std::move(args));
          const Target target = &v;
          if (errors::Error err = row.Scan(std::span<const Target>(&target, 1))) co_return err;
          if (v != static_cast<uint64_t>(i) * 2) co_return errors::New("wrong answer");
          co_return errors::Error();
        }(conn, i),
        boost::asio::use_future));
  }
  for (auto& f : done) {
    const errors::Error err = testutil::Get(f);
    EXPECT_FALSE(err) << err.Text();
  }
  EXPECT_LE(conn->Stats().dialled, 3u);
}

// A statement tied to a context that is cancelled: the Cancel packet goes through the TLS
// session while its read waits, the server ends the reply, and the connection serves the
// next statement.
TEST_F(ClickHouseTlsTest, ACancelledStatementEndsOnTheServerAndKeepsItsSession) {
  auto conn = Open(Secure());
  ASSERT_NE(conn, nullptr);
  const coro::Context ctx = coro::Context::Cancellable();
  std::future<errors::Error> done = boost::asio::co_spawn(
      app::IoThreads::Get().At(0),
      [](std::shared_ptr<Conn> conn, coro::Context ctx) -> coro::Task<errors::Error> {
        auto rows = co_await conn->Query(ctx,
                                         "SELECT sleepEachRow(0.5) FROM numbers(40) "
                                         "SETTINGS max_block_size = 1");
        if (!rows) co_return rows.error();
        while (co_await rows->Next()) {
        }
        co_return rows->Err();
      }(conn, ctx),
      boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a row or two has come
  const auto cancelled = std::chrono::steady_clock::now();
  ctx.Cancel();
  const errors::Error err = testutil::Get(done);
  EXPECT_EQ(err.Text(), "clickhouse: statement cancelled: context cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
  EXPECT_EQ(conn->Stats().idle, 1) << "the reply did not end: the cancel did not arrive";
  EXPECT_FALSE(Await(conn->Ping(absl::Seconds(10))));
  EXPECT_EQ(conn->Stats().dialled, 1u);
}

// Each refused handshake is the statement's error with the reason, the client never falls
// back to plain text, and no connection stays open.
TEST_F(ClickHouseTlsTest, RefusedHandshakesAreTheStatementsErrorWithTheReason) {
  struct Case {
    const char* name;
    std::string addr;
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::vector<std::string> expected;  // every one is in the error
  };
  tls::ClientFiles no_client_cert{.ca_file = pki_->ca()};
  tls::ClientFiles other_ca = Trusted();
  other_ca.ca_file = pki_->other_ca();
  const std::vector<Case> cases = {
      {"a certificate from a CA not trusted",
       server_->secure_addr(),
       Context(other_ca),
       {"TLS handshake", "certificate verify failed"}},
      {"a certificate for another host",
       misnamed_->secure_addr(),
       Context(Trusted()),
       {"TLS handshake", "certificate verify failed", "IP address mismatch"}},
      {"TLS against the plain port",
       server_->addr(),
       Context(Trusted()),
       {"TLS handshake", "wrong version number"}},
      {"plain text against the TLS port",
       server_->secure_addr(),
       nullptr,
       {"no hello from the server", "(does this port take TLS only?)"}},
      {"no client certificate where one is required",
       server_->secure_addr(),
       Context(no_client_cert),
       {"no hello after the TLS handshake", "(does the server refuse the client certificate?)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.addr = c.addr;
    o.tls = c.tls;
    o.password = "tls-test-secret";
    o.dial_timeout = absl::Seconds(10);
    o.read_timeout = absl::Seconds(10);
    auto conn = Open(std::move(o));
    ASSERT_NE(conn, nullptr);
    const errors::Error err = Await(conn->Exec("SELECT 1"));
    ASSERT_TRUE(err);
    for (const std::string& part : c.expected) {
      EXPECT_NE(err.Text().find(part), std::string::npos) << err.Text();
    }
    EXPECT_EQ(err.Text().find("tls-test-secret"), std::string::npos) << err.Text();
    EXPECT_EQ(conn->Stats().open, 0);
    EXPECT_EQ(conn->Stats().idle, 0);
  }
}

// A server that takes the connection and then answers nothing: the handshake ends at the
// dial's bound, a reply at the read bound; both close their connection, and the handle works
// once the server runs again.
TEST_F(ClickHouseTlsTest, AStalledHandshakeAndAStalledReplyEndAtTheirBounds) {
  Options o = Secure();
  o.dial_timeout = absl::Milliseconds(700);
  o.read_timeout = absl::Milliseconds(700);
  auto conn = Open(std::move(o));
  ASSERT_NE(conn, nullptr);

  ASSERT_TRUE(testutil::FreezeProcess(server_->pid()));
  errors::Error err = Await(conn->Exec("SELECT 1"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("TLS handshake timed out after 700ms"), std::string::npos)
      << err.Text();
  EXPECT_EQ(conn->Stats().open, 0);
  testutil::ThawProcess(server_->pid());

  ASSERT_FALSE(Await(conn->Exec("SELECT 1")));
  ASSERT_TRUE(testutil::FreezeProcess(server_->pid()));
  err = Await(conn->Exec("SELECT 1"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("read timeout"), std::string::npos) << err.Text();
  EXPECT_EQ(conn->Stats().open, 0);
  testutil::ThawProcess(server_->pid());
  const errors::Error after = Await(conn->Exec("SELECT 1"));
  EXPECT_FALSE(after) << after.Text();
}

// Files a context cannot be made from name the file and what is wrong with it.
TEST(ClientContextTest, BadFilesNameTheFileAndTheFault) {
  testutil::Pki pki;
  ASSERT_TRUE(pki.ok());
  struct Case {
    tls::ClientFiles files;
    tls::File file;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{.ca_file = pki.dir() + "/missing.pem"}, tls::File::kCa, "No such file or directory"},
      {{.ca_file = pki.server().key}, tls::File::kCa, "no certificate in it"},
      {{.ca_file = pki.ca(), .cert_file = pki.client().cert},
       tls::File::kCert,
       "given without a key"},
      {{.ca_file = pki.ca(), .cert_file = pki.client().cert, .key_file = pki.server().key},
       tls::File::kKey,
       "is not the key of the certificate"},
      {{.ca_file = pki.ca(), .cert_file = pki.client().key, .key_file = pki.client().key},
       tls::File::kCert,
       "no certificate in it"},
  };
  for (const Case& c : cases) {
    auto ctx = tls::MakeClientContext(c.files);
    ASSERT_FALSE(ctx.has_value()) << c.expected;
    EXPECT_EQ(ctx.error().file, c.file) << ctx.error().error.Text();
    EXPECT_NE(ctx.error().error.Text().find(c.expected), std::string::npos)
        << ctx.error().error.Text();
    EXPECT_EQ(ctx.error().error.Text().find("PRIVATE KEY"), std::string::npos);
  }
  EXPECT_TRUE(tls::MakeClientContext({}).has_value()) << "the system's CA store";
}

}  // namespace
}  // namespace clickhouse
