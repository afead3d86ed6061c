// The throwaway-server fixture that every store test relies on: it starts, answers the
// command-line client, restarts on the same ports with its data, and leaves nothing behind.
#include "pkg/testutil/clickhouse_server.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_conn.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/process.h"

namespace {

bool PortAccepts(int port) {
  const int fd = testutil::ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Whether `pid` has ended (gone, or a zombie nobody has reaped yet).
bool Ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Set in the child of AServerWhoseTestProcessDiedIsKilled.
constexpr char kAbandonEnv[] = "COST_TEST_ABANDON_SERVER";

TEST(ClickHouseServerTest, StartsRestartsAndCleansUp) {
  auto server = std::make_unique<testutil::ClickHouseServer>("Asia/Tokyo");
  ASSERT_TRUE(server->ok());
  const int port = server->tcp_port();
  const std::string dir = server->dir();
  EXPECT_EQ(server->addr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server->Client("SELECT timezone()"), "Asia/Tokyo\n");

  // LowCardinality needs the experimental setting on this release; the fixture sets it.
  server->Client(
      "CREATE TABLE t (s LowCardinality(String), n UInt32) ENGINE = MergeTree ORDER BY n");
  server->Client("INSERT INTO t FORMAT TabSeparated", "a\t1\nb\t2\n");
  EXPECT_EQ(server->Client("SELECT s, n FROM t ORDER BY n"), "a\t1\nb\t2\n");

  std::string out, err;
  EXPECT_FALSE(server->TryClient("SELECT * FROM no_such_table", &out, &err));
  EXPECT_NE(err.find("no_such_table"), std::string::npos) << err;

  ASSERT_TRUE(server->Stop());
  EXPECT_FALSE(server->ok());
  EXPECT_FALSE(PortAccepts(port));
  ASSERT_TRUE(server->Start());
  EXPECT_EQ(server->tcp_port(), port);
  EXPECT_EQ(server->Client("SELECT sum(n) FROM t"), "3\n");

  server.reset();
  EXPECT_FALSE(PortAccepts(port));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A users file of the test's own: its user's profile limits that user's statements and no
// one else's, and it holds across a restart.
TEST(ClickHouseServerTest, AUserWithAProfileOfItsOwn) {
  testutil::ClickHouseServer server(
      "UTC", testutil::UsersWithProfile("limited",
                                        "<max_result_rows>10</max_result_rows>"
                                        "<result_overflow_mode>throw</result_overflow_mode>"));
  ASSERT_TRUE(server.ok());
  // How many rows of a 100-row result `user` gets, or the error that ended it.
  const auto hundred_rows = [&](const std::string& user) -> std::string {
    auto conn = testutil::OpenConn(server, "default", user);
    if (!conn) return "no handle";
    auto rows = testutil::Await(conn->Query("SELECT number FROM numbers(100)"));
    if (!rows) return rows.error().Text();
    int n = 0;
    while (testutil::Await(rows->Next())) ++n;
    return rows->Err() ? rows->Err().Text() : std::to_string(n);
  };
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(hundred_rows("default"), "100") << run;
    EXPECT_NE(hundred_rows("limited").find("Limit for result exceeded"), std::string::npos) << run;
    const std::string all = server.Client("SELECT number FROM numbers(100)");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 100) << run;
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(server.Start());
  }
}

// A test process that dies without stopping its server (a crash, an abort) leaves no
// server behind: the child here is this test binary again, which starts one, prints it and
// exits at once, destructors and all skipped.
TEST(ClickHouseServerTest, AServerWhoseTestProcessDiedIsKilled) {
  if (std::getenv(kAbandonEnv) != nullptr) {
    auto* server = new testutil::ClickHouseServer("UTC");
    if (!server->ok()) _exit(1);
    std::cout << "server " << server->pid() << " " << server->tcp_port() << " " << server->dir()
              << std::endl;
    _exit(0);
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  testutil::Env env = {{kAbandonEnv, "1"}};
  for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  }
  testutil::Process child(
      self, env, {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
  ASSERT_TRUE(child.started()) << child.error();
  const auto line = child.WaitForLine([](std::string_view l) { return l.starts_with("server "); },
                                      std::chrono::seconds(60));
  ASSERT_TRUE(line.has_value()) << child.Output();
  int pid = 0, port = 0;
  std::string dir;
  std::istringstream(line->substr(line->find(' ') + 1)) >> pid >> port >> dir;
  ASSERT_GT(pid, 0) << *line;
  EXPECT_EQ(child.Wait(), 0);

  // The leader of a killed process is a zombie before its other threads have gone; the
  // port closes with the last of them.
  const bool killed = testutil::Eventually([&] { return Ended(pid) && !PortAccepts(port); },
                                           std::chrono::seconds(10));
  EXPECT_TRUE(killed) << "the server outlived its test process";
  if (!killed) kill(pid, SIGKILL);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
