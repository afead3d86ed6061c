// The throwaway-server fixture that every store test relies on: it starts, answers the
// command-line client, restarts on the same ports with its data, and leaves nothing behind.
#include "pkg/testutil/clickhouse_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_conn.h"
#include "pkg/testutil/net.h"

namespace {

bool PortAccepts(int port) {
  const int fd = testutil::ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(ClickHouseServerTest, StartsRestartsAndCleansUp) {
  auto server = std::make_unique<testutil::ClickHouseServer>("Asia/Tokyo");
  ASSERT_TRUE(server->ok());
  const int port = server->tcp_port();
  const std::string dir = server->dir();
  EXPECT_EQ(server->addr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(server->Client("SELECT timezone()"), "Asia/Tokyo\n");

  // LowCardinality needs the experimental setting on this release; the fixture sets it.
  server->Client("CREATE TABLE t (s LowCardinality(String), n UInt32) ENGINE = MergeTree ORDER BY n");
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
      "UTC", testutil::UsersWithProfile("limited", "<max_result_rows>10</max_result_rows>"
                                                   "<result_overflow_mode>throw</result_overflow_mode>"));
  ASSERT_TRUE(server.ok());
  // How many rows of a 100-row result `user` gets, or the error that ended it.
  const auto hundredRows = [&](const std::string& user) -> std::string {
    auto conn = testutil::OpenConn(server, "default", user);
    if (!conn) return "no handle";
    auto rows = testutil::Await(conn->Query("SELECT number FROM numbers(100)"));
    if (!rows) return rows.error().Text();
    int n = 0;
    while (testutil::Await(rows->Next())) ++n;
    return rows->Err() ? rows->Err().Text() : std::to_string(n);
  };
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(hundredRows("default"), "100") << run;
    EXPECT_NE(hundredRows("limited").find("Limit for result exceeded"), std::string::npos) << run;
    const std::string all = server.Client("SELECT number FROM numbers(100)");
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 100) << run;
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(server.Start());
  }
}

}  // namespace
