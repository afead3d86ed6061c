// Reports whose client leaves, or whose time runs out, against the service binary: its local
// store's sample table is a view that takes 20 s to read (a row each half second), as a
// report over a large fleet's year could. Either way each report's statement must leave the
// store's system.processes within a second, and a report past its time is answered 503.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_conn.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "services/cost/e2e/service.h"

namespace {

using Clock = std::chrono::steady_clock;
using testutil::Await;

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Every report, each one reading vin_cost_metrics.
const char* const kReports[] = {
    "/cost/vin/V1",     "/cost/fleet",        "/cost/summary?period=week",
    "/cost/comparison", "/cost/fleet/series", "/cost/fleet/bands",
};

class CancelE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testutil::ClickHouseServer("UTC");
    // The columns of the service's own table, from a view that sleeps half a second a row;
    // the service's CREATE TABLE IF NOT EXISTS leaves it as it is.
    server_->Client(
        "CREATE VIEW vin_cost_metrics AS SELECT 'V1' AS vin, toDateTime(now()) AS timestamp, "
        "0.05 AS cpu_cores, 0.1 AS memory_gb, 0.001375 AS cloud_cost_usd, "
        "0.00035 AS onprem_cost_usd, toUInt32(1) AS pod_count "
        "FROM numbers(40) WHERE sleepEachRow(0.5) = 0 SETTINGS max_block_size = 1");
    // The roll-ups count as filled, so that the service starts no fill that reads the view
    // beside the reports; the reports' ranges still have edges read from the view.
    server_->Client(
        "CREATE TABLE vin_cost_rollup_fill (event String, at DateTime, owner String) "
        "ENGINE = MergeTree() ORDER BY at");
    server_->Client("INSERT INTO vin_cost_rollup_fill SELECT 'done', now(), 'test'");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    observer_ = testutil::OpenConn(*server_);
    ASSERT_TRUE(observer_);
  }

  static testutil::Env Env(testutil::Env extra = {}) {
    testutil::Env env = {{"CLICKHOUSE_HOST", "127.0.0.1"},
                         {"CLICKHOUSE_PORT", std::to_string(server_->tcp_port())},
                         {"COLLECTOR_ENABLED", "false"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // How many of the service's statements over vin_cost_metrics run on the server, asked on a
  // connection of the test's own (whose text holds the table's name only in two pieces).
  int Running() {
    clickhouse::Row row = Await(observer_->QueryRow(
        "SELECT count() FROM system.processes WHERE position(query, concat('vin_cost', "
        "'_metrics')) > 0"));
    uint64_t n = 0;
    EXPECT_FALSE(row.Scan({&n}));
    return static_cast<int>(n);
  }
  bool StartsRunning() {
    return testutil::Eventually([&] { return Running() > 0; }, std::chrono::seconds(10));
  }
  // Milliseconds from now until none runs (at most 25 s).
  int64_t MillisUntilNoneRuns() {
    const Clock::time_point start = Clock::now();
    while (Running() > 0 && MillisSince(start) < 25000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return MillisSince(start);
  }

  static testutil::ClickHouseServer* server_;
  std::shared_ptr<clickhouse::Conn> observer_;
};
testutil::ClickHouseServer* CancelE2ETest::server_ = nullptr;

TEST_F(CancelE2ETest, AClientThatClosesItsConnectionStopsTheReportsStatement) {
  e2e::Service service(Env());
  ASSERT_TRUE(service.Ready());
  for (const char* target : kReports) {
    const std::size_t mark = service.LogMark();
    testutil::HttpClient client(service.port());
    ASSERT_TRUE(client.Send(e2e::Request("GET", target))) << client.error();
    ASSERT_TRUE(StartsRunning()) << target;
    const Clock::time_point closed = Clock::now();
    client.Close();
    (void)MillisUntilNoneRuns();
    const int64_t gone_ms = MillisSince(closed);
    RecordProperty(std::string("gone_ms ") + target, static_cast<int>(gone_ms));
    EXPECT_LT(gone_ms, 1000) << target << ": the statement ran on";
    // The report's failure is logged as any store failure is, with why.
    EXPECT_TRUE(service.LogLineAfter(
        mark,
        R"(\{"level":"error","error":"clickhouse: statement cancelled: context cancelled".*)"))
        << target;
  }
}

TEST_F(CancelE2ETest, AReportPastItsTimeIsAnswered503AndItsStatementStops) {
  e2e::Service service(Env({{"API_REQUEST_TIMEOUT_SECONDS", "1"}}));
  ASSERT_TRUE(service.Ready());
  for (const char* target : kReports) {
    const std::size_t mark = service.LogMark();
    const Clock::time_point start = Clock::now();
    const testutil::HttpResponse res = service.Get(target);
    const int64_t answered_ms = MillisSince(start);
    (void)MillisUntilNoneRuns();
    const int64_t gone_ms = MillisSince(start);
    RecordProperty(std::string("gone_ms ") + target, static_cast<int>(gone_ms));
    EXPECT_EQ(res.status, 503) << target;
    EXPECT_EQ(res.body, "Request timed out\n") << target;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_GE(answered_ms, 1000) << target;
    EXPECT_LT(answered_ms, 2500) << target;
    EXPECT_LT(gone_ms, 2000) << target << ": the statement ran on past its second";
    EXPECT_TRUE(service.LogLineAfter(
        mark,
        R"(\{"level":"error","error":"clickhouse: statement cancelled: context deadline exceeded".*)"))
        << target;
  }
}

}  // namespace
