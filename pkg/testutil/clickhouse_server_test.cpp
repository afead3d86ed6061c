// The throwaway-server fixture that every store test relies on: it starts, answers the
// command-line client, restarts on the same ports with its data, and leaves nothing behind.
#include "pkg/testutil/clickhouse_server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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

}  // namespace
