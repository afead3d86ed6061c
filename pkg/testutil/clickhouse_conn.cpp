/*
 * Opens the service's ClickHouse client on a test server.
 */
#include "pkg/testutil/clickhouse_conn.h"

#include <gtest/gtest.h>

namespace testutil {

std::shared_ptr<clickhouse::Conn> OpenConn(const ClickHouseServer& server,
                                           const std::string& database, const std::string& user) {
  clickhouse::Options options;
  options.addr = server.addr();
  options.database = database;
  options.user = user;
  auto conn = clickhouse::Conn::Open(options);
  // EXPECT and not ASSERT, which needs a function returning void; the null return below tells the
  // caller.
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  return conn ? *conn : nullptr;
}

}  // namespace testutil
