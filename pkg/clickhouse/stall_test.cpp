// Every wait on a store that stops answering ends at its bound: a real server stopped with
// SIGSTOP in the middle of a long result, of an insert and before a handshake; a listener
// whose accept queue is full; and a name server that never answers. Each failure names the
// wait that timed out, closes its connection, and the handle works again once the server
// runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/freezable_server.h"
#include "pkg/testutil/net.h"

namespace clickhouse {
namespace {

using testutil::Await;
using Clock = std::chrono::steady_clock;

constexpr absl::Duration kBound = absl::Milliseconds(700);

// How long `f` took, in milliseconds.
template <typename F>
int64_t MillisOf(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A wait that the bound ended: not sooner than the bound, and well before anything else
// (the 60 s hang guard, a server's own time-out) could have ended it.
void ExpectEndedByTheBound(int64_t ms, const std::string& what) {
  EXPECT_GE(ms, absl::ToInt64Milliseconds(kBound) - 50) << what;
  EXPECT_LT(ms, absl::ToInt64Milliseconds(kBound) + 3000) << what;
}

class StalledServerTest : public testutil::FreezableServerTest {
 protected:
  static std::shared_ptr<Conn> Open() {
    Options o;
    o.addr = server_->addr();
    o.dial_timeout = kBound;
    o.read_timeout = kBound;
    return *Conn::Open(std::move(o));
  }
  // After SIGCONT the same handle answers again, on a fresh connection.
  void ExpectRecovers(Conn& conn) {
    Thaw();
    Row row = Await(conn.QueryRow("SELECT 42"));
    uint64_t v = 0;
    EXPECT_FALSE(row.Scan({&v}));
    EXPECT_EQ(v, 42u);
  }
};

TEST_F(StalledServerTest, ALaterPacketOfALongResultIsBoundedToo) {
  auto conn = Open();
  // Far more than the socket buffers hold, in small blocks: the server is still sending
  // when it stops.
  auto rows =
      Await(conn->Query("SELECT number, toString(number) FROM system.numbers LIMIT 500000000 "
                        "SETTINGS max_block_size = 1000"));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_TRUE(Await(rows->Next()));
  Freeze();
  uint64_t read = 0;
  const int64_t ms = MillisOf([&] {
    Await([&]() -> coro::Task<void> {
      while (co_await rows->Next()) ++read;
    }());
  });
  // Draining what was in flight before the stop takes a few milliseconds; the rest is
  // the one wait that timed out.
  ExpectEndedByTheBound(ms, "later packet");
  EXPECT_GT(read, 0u);
  EXPECT_EQ(rows->Err().Text(),
            "clickhouse: read timeout: no reply from " + server_->addr() + " within 700ms");
  EXPECT_EQ(conn->Stats().open, 0);
  ExpectRecovers(*conn);
}

TEST_F(StalledServerTest, AnInsertsSendAndItsAnswerAreBounded) {
  server_->Client(
      "CREATE TABLE IF NOT EXISTS stall_t (s String, n UInt64) ENGINE = MergeTree ORDER BY n");
  struct Case {
    const char* what;
    std::size_t rows;  // a few rows fit the socket buffers; 2M rows of 100 bytes do not
    const char* error;
  };
  const Case cases[] = {
      {"answer to a small insert", 10, "clickhouse: read timeout: no reply from "},
      {"send of a large block", 2000000, "clickhouse: write timeout: "},
  };
  const std::string text(100, 'x');
  for (const Case& c : cases) {
    auto conn = Open();
    auto batch = Await(conn->PrepareBatch("INSERT INTO stall_t"));
    ASSERT_TRUE(batch.has_value()) << batch.error().Text();
    for (std::size_t i = 0; i < c.rows; ++i) {
      ASSERT_FALSE(batch->Append({std::string_view(text), uint64_t{i}}));
    }
    Freeze();
    errors::Error err;
    const int64_t ms = MillisOf([&] { err = Await(batch->Send()); });
    ExpectEndedByTheBound(ms, c.what);
    EXPECT_TRUE(err.Text().starts_with(c.error)) << c.what << ": " << err.Text();
    EXPECT_TRUE(err.Text().ends_with(" within 700ms")) << c.what << ": " << err.Text();
    EXPECT_EQ(conn->Stats().open, 0) << c.what;
    ExpectRecovers(*conn);
  }
}

TEST_F(StalledServerTest, ADialToAStoppedServerEndsWithItsHandshake) {
  auto conn = Open();
  Freeze();
  errors::Error err;
  // The stopped server's kernel still completes the TCP handshake: the wait that hangs is
  // the one for the server's hello.
  const int64_t ms = MillisOf([&] { err = Await(conn->Exec("SELECT 1")); });
  ExpectEndedByTheBound(ms, "handshake");
  EXPECT_EQ(err.Text(),
            "clickhouse: dial " + server_->addr() + ": handshake timed out after 700ms");
  EXPECT_EQ(conn->Stats().open, 0);
  ExpectRecovers(*conn);
}

TEST(StalledDialTest, AConnectNobodyAcceptsIsBounded) {
  // With a backlog of zero and its queue filled, the listener's kernel drops further SYNs.
  testutil::LoopbackListener listener(0);
  ASSERT_TRUE(listener.ok());
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  ::usleep(100 * 1000);  // the fillers' handshakes complete into the queue
  Options o;
  o.addr = listener.addr();
  o.dial_timeout = kBound;
  auto conn = *Conn::Open(o);
  errors::Error err;
  const int64_t ms = MillisOf([&] { err = Await(conn->Exec("SELECT 1")); });
  ExpectEndedByTheBound(ms, "connect");
  EXPECT_EQ(err.Text(), "clickhouse: dial " + listener.addr() + ": connect timed out after 700ms");
  EXPECT_EQ(conn->Stats().open, 0);
  for (int fd : fillers) ::close(fd);
}

// The name server is one that never answers: a UDP socket nobody reads, named in a
// resolv.conf that only a child process in its own mount namespace sees. The child is this
// test binary again, run through unshare(1); it needs root (as the tests run in CI), and
// the test is skipped where that is not available.
constexpr char kResolverChildEnv[] = "COST_TEST_STALLED_RESOLVER";
constexpr char kStalledNameServer[] = "127.83.17.5";

TEST(StalledDialTest, ANameThatDoesNotResolveIsBounded) {
  if (std::getenv(kResolverChildEnv) != nullptr) {
    // In the child: this name's lookup reaches only the silent name server.
    Options o;
    o.addr = "store.stalled-resolver.test:9000";
    o.dial_timeout = kBound;
    auto conn = *Conn::Open(o);
    errors::Error err;
    const int64_t ms = MillisOf([&] { err = Await(conn->Exec("SELECT 1")); });
    ExpectEndedByTheBound(ms, "name resolution");
    EXPECT_EQ(err.Text(),
              "clickhouse: dial store.stalled-resolver.test:9000: name resolution timed out after "
              "700ms");
    EXPECT_EQ(conn->Stats().open, 0);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and port 53";
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ASSERT_EQ(::inet_pton(AF_INET, kStalledNameServer, &a.sin_addr), 1);
  if (::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(silent);
    GTEST_SKIP() << "cannot bind " << kStalledNameServer << ":53";
  }
  char dir_template[] = "/tmp/cost-resolver.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string conf = std::string(dir_template) + "/resolv.conf";
  std::ofstream(conf) << "nameserver " << kStalledNameServer << "\noptions timeout:30 attempts:1\n";

  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  const std::string script = "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" \"$3\"";
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kResolverChildEnv, "1", 1);
    ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c",
             script.c_str(), "sh", conf.c_str(), self, filter.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(silent);
  std::remove(conf.c_str());
  ::rmdir(dir_template);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's lookup was not bounded (see its output)";
}

}  // namespace
}  // namespace clickhouse
