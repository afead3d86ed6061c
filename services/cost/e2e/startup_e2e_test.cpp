// The service binary's start-up as far as the store and the collector go: the local
// tables, the first cycle's samples within seconds, the log lines of both, and the
// collector intervals from COLLECTOR_INTERVAL_MINUTES.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/process.h"
#include "services/cost/e2e/service.h"
#include "services/cost/store/store_fixture.h"

namespace {

using e2e::IndexOf;
using e2e::LogLine;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FreePort;
using testutil::StoredFloat64Hex;

// Each call picks new ports, so processes started by different tests or cases do not share one.
// PORT must stay the first entry: LocalServerDownStillBringsTheServiceUp reads it back as
// env[0].second. The level is debug so that the info lines the tests wait for are written.
testutil::Env BaseEnv() {
  return {{"PORT", std::to_string(FreePort())},
          {"HEALTHCHECK_PORT", std::to_string(FreePort())},
          {"LOG_LEVEL", "debug"}};
}

// One ClickHouse server plays both stores, as the databases svc_local and svc_remote. The test
// seeds messages in the remote one, starts the binary, waits for its first collection, and then
// checks the order of the log lines, the tables made and the exact bits of the stored samples.
TEST(StartUp, CreatesTheTablesAndCollectsTheLatestWindowAtOnce) {
  testutil::ClickHouseServer server("UTC");
  ASSERT_TRUE(server.ok());
  server.Client("CREATE DATABASE svc_local; CREATE DATABASE svc_remote");
  server.Client(
      "CREATE TABLE svc_remote.vehicle_signal (VIN LowCardinality(String), "
      "timestamp DateTime, signal_name String, value Float64) "
      "ENGINE = MergeTree() ORDER BY (VIN, timestamp)");
  // The latest 15-minute window that has ended: the collector prices it at once.
  const int64_t end = std::time(nullptr) / 900 * 900;
  // Keep these in ascending VIN order: the expected text is built by walking the array, while the
  // query sorts by vin.
  const struct {
    const char* vin;
    int count;
    // The expected doubles as the hex of their stored bytes, so a difference in the last bit
    // fails. That is why the 150-message vehicle uses hex literals: its CPU value,
    // 0x1.3333333333334p-4, is one step above the double that the literal 0.075 gives.
    std::string cpu, mem, cloud, onprem;
  } active[] = {
      {"1HGCM82633A000001", 40, StoredFloat64Hex(0.05), StoredFloat64Hex(0.1),
       StoredFloat64Hex(0.001375), StoredFloat64Hex(0.00035)},
      {"1HGCM82633A000002", 150, StoredFloat64Hex(0x1.3333333333334p-4),
       StoredFloat64Hex(0x1.3333333333334p-3), StoredFloat64Hex(0x1.0e5604189374cp-9),
       StoredFloat64Hex(0x1.13404ea4a8c16p-11)},
      {"1HGCM82633A000003", 2000, StoredFloat64Hex(0.1), StoredFloat64Hex(0.2),
       StoredFloat64Hex(0.00275), StoredFloat64Hex(0.0007)},
  };
  for (const auto& a : active) {
    // The window runs from end - 900 to end, so end - 600 lies 300 s into it.
    store::fixture::SeedMessages(server, "svc_remote.vehicle_signal", a.vin, a.count, end - 600,
                                 500);
  }
  // Older than the back-fill horizon of an hour.
  server.Client("INSERT INTO svc_remote.vehicle_signal SELECT 'OLD00000000000000', toDateTime(" +
                std::to_string(end - 7200) + "), 'speed', 1 FROM system.numbers LIMIT 3");

  testutil::Env env = BaseEnv();
  env.push_back({"CLICKHOUSE_HOST", "127.0.0.1"});
  env.push_back({"CLICKHOUSE_PORT", std::to_string(server.tcp_port())});
  env.push_back({"CLICKHOUSE_DB", "svc_local"});
  env.push_back({"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"});
  env.push_back({"REMOTE_CLICKHOUSE_PORT", std::to_string(server.tcp_port())});
  env.push_back({"REMOTE_CLICKHOUSE_DB", "svc_remote"});
  env.push_back({"REMOTE_CLICKHOUSE_PASS", ""});
  // One hour keeps the row at end - 7200 out of the results while the seeded window stays due,
  // even if another 15-minute window ends between the seeding and the start.
  env.push_back({"COLLECTOR_BACKFILL_HOURS", "1"});
  testutil::Process service(COST_EXECUTABLE, env);
  ASSERT_TRUE(service.started()) << service.error();
  // The tables are read only after this line, since before it the samples may not be stored yet.
  // The count of 3 also shows that the old vehicle was left out.
  ASSERT_TRUE(service.WaitForLine(LogLine("info", "Collected and stored cost metrics for 3 VINs")));

  const auto lines = service.Lines();
  const int init = IndexOf(lines, LogLine("info", "initializing cost"));
  const int local = IndexOf(lines, LogLine("info", "Local ClickHouse connection initialized"));
  const int remote = IndexOf(lines, LogLine("info", "Remote ClickHouse connection initialized"));
  // An error line that belongs to a good start here: the test server has no TTL support, and the
  // service goes on without expiry.
  const int ttl = IndexOf(
      lines, LogLine("error", "Local ClickHouse does not support TTL, samples will not expire"));
  const int start =
      IndexOf(lines, LogLine("info", "Starting metrics collector with 15m0s interval"));
  // IndexOf gives -1 for a line that is not there, so each comparison in this chain also proves
  // that its later line was written.
  EXPECT_EQ(init, 0);
  EXPECT_GT(local, init);
  EXPECT_GT(remote, local);
  EXPECT_GT(ttl, remote);
  EXPECT_GT(start, ttl);  // the collector starts only once the tables are there
  EXPECT_EQ(IndexOf(lines, LogLine("error", "Failed to create tables")), -1);

  // The whole list is compared, so a table or view added to the service's schema has to be added
  // here too, in name order.
  EXPECT_EQ(server.Client("SELECT name, engine FROM system.tables WHERE database = 'svc_local' "
                          "ORDER BY name"),
            "vin_cost_by_day\tAggregatingMergeTree\nvin_cost_by_day_mv\tMaterializedView\n"
            "vin_cost_by_hour\tAggregatingMergeTree\nvin_cost_by_hour_mv\tMaterializedView\n"
            "vin_cost_hourly\tSummingMergeTree\nvin_cost_metrics\tMergeTree\n"
            "vin_cost_rollup_fill\tMergeTree\nvin_cost_windows\tMergeTree\n");
  std::string want;
  for (const auto& a : active) {
    want += std::string(a.vin) + "\t" + a.cpu + "\t" + a.mem + "\t" + a.cloud + "\t" + a.onprem +
            "\t1\n";
  }
  // reinterpretAsString exposes the raw bytes of each Float64, which avoids the rounding of
  // printed decimals.
  EXPECT_EQ(server.Client("SELECT vin, hex(reinterpretAsString(cpu_cores)), "
                          "hex(reinterpretAsString(memory_gb)), "
                          "hex(reinterpretAsString(cloud_cost_usd)), "
                          "hex(reinterpretAsString(onprem_cost_usd)), pod_count "
                          "FROM svc_local.vin_cost_metrics ORDER BY vin"),
            want);
  // A single distinct value shows that all samples carry the window's end as their timestamp, not
  // the times of the messages.
  EXPECT_EQ(server.Client("SELECT DISTINCT toUInt32(timestamp) FROM svc_local.vin_cost_metrics"),
            std::to_string(end) + "\n");
}

TEST(StartUp, LocalServerDownStillBringsTheServiceUp) {
  testutil::Env env = BaseEnv();
  env.push_back({"CLICKHOUSE_HOST", "127.0.0.1"});
  // A free port with no server behind it, so connecting to the local store fails.
  env.push_back({"CLICKHOUSE_PORT", std::to_string(FreePort())});
  env.push_back({"CLICKHOUSE_PASS", "Secret-Pa55"});
  testutil::Process service(COST_EXECUTABLE, env);
  ASSERT_TRUE(service.started()) << service.error();
  ASSERT_TRUE(service.WaitForLine(
      LogLine("info", "Cost service listening on http://0.0.0.0:" + env[0].second)));
  // Without the local store nothing is known to be due: the collector asks it again and
  // does not reach for the remote one.
  ASSERT_TRUE(service.WaitForLine(LogLine("error", "Failed to read the collected windows")));

  const auto lines = service.Lines();
  // This line is expected even with the server down, so it does not prove that the store answers;
  // the first failure shows when the tables are created.
  const int local = IndexOf(lines, LogLine("info", "Local ClickHouse connection initialized"));
  const int failed = IndexOf(lines, LogLine("error", "Failed to create tables"));
  // These two are assertions because `failed` indexes `lines` below, and -1 would read out of
  // bounds.
  ASSERT_GE(local, 0);
  ASSERT_GT(failed, local);
  EXPECT_THAT(lines[failed], HasSubstr("\"error\":\"failed to create vin_cost_metrics table: "));
  // The absence means something because the collector's failed read was awaited first: by then it
  // has had its chance to turn to the remote store.
  EXPECT_EQ(IndexOf(lines, LogLine("info", "Remote ClickHouse connection initialized")), -1);
  EXPECT_EQ(IndexOf(lines, LogLine("error", "Failed to fetch active VINs from remote ClickHouse")),
            -1);
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("Pa55")));
}

// A cluster the local server does not know: refused as a setting is, once the server has
// said so, before any listener opens and before any table is made.
TEST(StartUp, AClusterTheLocalServerDoesNotKnowEndsTheStartUp) {
  testutil::ClickHouseServer store("UTC");
  ASSERT_TRUE(store.ok());
  testutil::Env env = BaseEnv();
  env.push_back({"CLICKHOUSE_HOST", "127.0.0.1"});
  env.push_back({"CLICKHOUSE_PORT", std::to_string(store.tcp_port())});
  env.push_back({"CLICKHOUSE_CLUSTER", "no_such_cluster"});
  testutil::Process service(COST_EXECUTABLE, env);
  ASSERT_TRUE(service.started()) << service.error();
  EXPECT_EQ(service.Wait(), 2);
  const auto lines = service.Lines();
  std::vector<std::string> failures;
  for (const std::string& line : lines) {
    // Relies on "level" being the first key of each JSON line. Whatever is neither info nor debug
    // counts as a failure, so a stray warning would break the count of one below.
    if (!line.starts_with("{\"level\":\"info\"") && !line.starts_with("{\"level\":\"debug\"")) {
      failures.push_back(line);
    }
    EXPECT_THAT(line, Not(HasSubstr(e2e::kListening)));
  }
  ASSERT_EQ(failures.size(), 1u) << testing::PrintToString(lines);
  // The prefix stops where the time value begins, as that changes with each run; the message after
  // it is checked separately.
  EXPECT_THAT(failures[0],
              testing::StartsWith(
                  R"({"level":"fatal","error":"CLICKHOUSE_CLUSTER=\"no_such_cluster\": must be a )"
                  R"(cluster of the local server's configuration","time":")"));
  EXPECT_THAT(failures[0], HasSubstr(R"("message":"Invalid setting"})"));
  EXPECT_EQ(store.Client("SELECT count() FROM system.tables WHERE database = 'default'"), "0\n");
}

TEST(StartUp, CollectorIntervalFromTheEnvironment) {
  const struct {
    const char* minutes;
    // The interval as the log prints it, in hours, minutes and seconds: 90 minutes is 1h30m0s. The
    // largest case is 153722867 minutes, or 9223372020000000000 ns, which still fits a signed
    // 64-bit count; one minute more does not, and falls back to 15m0s.
    const char* shown;
    bool invalid;
  } cases[] = {
      {nullptr, "15m0s", false},
      {"90", "1h30m0s", false},
      {"1", "1m0s", false},
      {"60", "1h0m0s", false},
      {"007", "7m0s", false},
      {"abc", "15m0s", false},  // unreadable: the default, silently
      {"0", "15m0s", true},
      {"-3", "15m0s", true},
      {"153722867", "2562047h47m0s", false},  // the largest that fits
      {"153722868", "15m0s", true},
      {"9223372036854775807", "15m0s", true},
      {"-9223372036854775808", "15m0s", true},
  };
  for (const auto& c : cases) {
    testutil::Env env = BaseEnv();
    env.push_back({"CLICKHOUSE_HOST", "127.0.0.1"});
    env.push_back({"CLICKHOUSE_PORT", std::to_string(FreePort())});
    // A null entry leaves the variable out altogether, which is not the same as setting it to an
    // empty string.
    if (c.minutes != nullptr) env.push_back({"COLLECTOR_INTERVAL_MINUTES", c.minutes});
    testutil::Process service(COST_EXECUTABLE, env);
    ASSERT_TRUE(service.started()) << service.error();
    const std::string label = c.minutes != nullptr ? c.minutes : "(unset)";
    const std::string start_line =
        std::string("Starting metrics collector with ") + c.shown + " interval";
    ASSERT_TRUE(service.WaitForLine(LogLine("info", start_line))) << label;
    // The collector reaches for its windows at once, whatever the interval.
    ASSERT_TRUE(service.WaitForLine(LogLine("error", "Failed to read the collected windows")))
        << label;
    const auto lines = service.Lines();
    const int invalid = IndexOf(lines, LogLine("error", "Invalid collector interval, using 15m0s"));
    // The GE check is needed because a missing error line, at -1, would pass the LT check. The
    // error has to come before the start line, which already shows the fallback.
    if (c.invalid) {
      EXPECT_GE(invalid, 0) << label;
      EXPECT_LT(invalid, IndexOf(lines, LogLine("info", start_line))) << label;
    } else {
      // "abc" lands here as well: it gets the default interval but, unlike "0" or "-3", no error
      // line.
      EXPECT_EQ(invalid, -1) << label;
    }
  }
}

}  // namespace
