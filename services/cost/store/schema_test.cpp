// The local schema without a server: the statements byte for byte, the TTL rule, and the
// row a record becomes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "pkg/timeutil/instant.h"
#include "services/cost/store/store.h"

namespace store {
namespace {

// Compares the text of the table-creating statements, and the row built from a record, with values
// written out by hand. The statement builders are called directly through the internal namespace,
// and their boolean argument decides whether a TTL clause ends the statement. SupportsTtl is
// checked apart from them, against a table of server versions. The last test ties the column names
// to the positions and types of the cells in a row. The tests share no state, so they can run in
// any order.
TEST(Schema, StatementsAsWritten) {
  const std::string metrics =
      "CREATE TABLE IF NOT EXISTS vin_cost_metrics (\n"
      "    vin String,\n"
      "    timestamp DateTime,\n"
      "    cpu_cores Float64,\n"
      "    memory_gb Float64,\n"
      "    cloud_cost_usd Float64,\n"
      "    onprem_cost_usd Float64,\n"
      "    pod_count UInt32\n"
      ") ENGINE = MergeTree()\n"
      "ORDER BY (vin, timestamp)";
  const std::string hourly =
      "CREATE TABLE IF NOT EXISTS vin_cost_hourly (\n"
      "    vin String,\n"
      "    hour DateTime,\n"
      "    avg_cpu_cores Float64,\n"
      "    avg_memory_gb Float64,\n"
      "    total_cloud_cost_usd Float64,\n"
      "    total_onprem_cost_usd Float64,\n"
      "    sample_count UInt32\n"
      ") ENGINE = SummingMergeTree()\n"
      "ORDER BY (vin, hour)";
  // With true the TTL is one more line after ORDER BY; with false the text must end at the sort
  // key, without a trailing newline.
  EXPECT_EQ(internal::CostMetricsTableStatement(true),
            metrics + "\nTTL timestamp + INTERVAL 90 DAY");
  EXPECT_EQ(internal::CostMetricsTableStatement(false), metrics);
  EXPECT_EQ(internal::CostHourlyTableStatement(true), hourly + "\nTTL hour + INTERVAL 365 DAY");
  EXPECT_EQ(internal::CostHourlyTableStatement(false), hourly);
  // Columns and sort key are held apart because the engine between them differs: MergeTree() for
  // the local table, ReplicatedMergeTree with a path for the cluster one.
  const std::string windows_columns =
      " (\n"
      "    window_end DateTime,\n"
      "    state Enum8('started' = 1, 'done' = 2),\n"
      "    attempt UInt32,\n"
      "    started_at DateTime,\n"
      "    finished_at DateTime,\n"
      "    vins UInt64,\n"
      "    rows_stored UInt64\n"
      ") ENGINE = ";
  const std::string windows_order = "\nORDER BY (window_end, state, attempt)";
  EXPECT_EQ(internal::CostWindowsTableStatement(true),
            "CREATE TABLE IF NOT EXISTS vin_cost_windows" + windows_columns + "MergeTree()" +
                windows_order + "\nTTL window_end + INTERVAL 90 DAY");
  EXPECT_EQ(internal::CostWindowsTableStatement(false),
            "CREATE TABLE IF NOT EXISTS vin_cost_windows" + windows_columns + "MergeTree()" +
                windows_order);
  // One replicated table whose replicas are the nodes of every shard: no {shard} in its path.
  EXPECT_EQ(internal::CostWindowsClusterStatement("c1", "costs", false),
            "CREATE TABLE IF NOT EXISTS `costs`.vin_cost_windows ON CLUSTER 'c1'" +
                windows_columns +
                "ReplicatedMergeTree('/clickhouse/tables/all/costs.vin_cost_windows', "
                "'{replica}')" +
                windows_order);
}

// A cluster and a database whose names hold the characters that end a literal or an
// identifier: each is quoted the way the server reads it back, a backslash before each
// backslash and before the quote that would end it, and no other.
TEST(Schema, ClusterNamesAreQuotedForTheServer) {
  // The plain name is d`b'\x. As an identifier its backtick and backslash are escaped and its
  // quote is left alone; as a literal the quote and backslash are escaped and the backtick is left
  // alone.
  const std::string db = R"(`d\`b'\\x`)";       // the identifier
  const std::string db_text = R"('d`b\'\\x')";  // the same name as a literal
  const std::string cluster = R"('c\'l\\u`s')";
  const internal::ClusterTable t =
      internal::CostMetricsClusterTable(R"(c'l\u`s)", R"(d`b'\x)", false);
  // AS takes the columns from the _local table, so that table has to exist first. Hashing the vin
  // sends all rows of one vehicle to the same shard.
  EXPECT_EQ(t.distributed, "CREATE TABLE IF NOT EXISTS " + db + ".vin_cost_metrics ON CLUSTER " +
                               cluster + " AS " + db +
                               ".vin_cost_metrics_local\nENGINE = Distributed(" + cluster + ", " +
                               db_text + ", 'vin_cost_metrics_local', cityHash64(vin))");
  EXPECT_TRUE(t.local.starts_with("CREATE TABLE IF NOT EXISTS " + db +
                                  ".vin_cost_metrics_local ON CLUSTER " + cluster + " ("))
      << t.local;
  // The database name sits inside a quoted path here, so it follows the literal's rule: the
  // backtick stays bare. The server fills in {shard} and {replica} itself, so they must reach it
  // unchanged.
  EXPECT_NE(t.local.find(R"(ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/)"
                         R"(d`b\'\\x.vin_cost_metrics_local', '{replica}'))"),
            std::string::npos)
      << t.local;
}

TEST(Schema, TTLByServerVersion) {
  // The border lies between 19.5 and 19.6. 20.1 and 1.99 show that the major version is compared
  // first: a test of the minor alone would refuse the one and accept the other.
  const struct {
    uint64_t major, minor;
    bool ttl;
  } cases[] = {{18, 16, false}, {19, 5, false}, {19, 6, true}, {19, 17, true},
               {20, 1, true},   {24, 8, true},  {1, 99, false}};
  for (const auto& c : cases) {
    clickhouse::ServerInfo info;
    info.version_major = c.major;
    info.version_minor = c.minor;
    EXPECT_EQ(internal::SupportsTtl(info), c.ttl) << c.major << "." << c.minor;
  }
}

TEST(Schema, CostRowFollowsTheColumnsOfTheTable) {
  EXPECT_EQ(CostMetricsColumnNames(),
            (std::vector<std::string>{"vin", "timestamp", "cpu_cores", "memory_gb",
                                      "cloud_cost_usd", "onprem_cost_usd", "pod_count"}));
  // Each number differs from the others, so two swapped cells of the same type, such as the cloud
  // and on-prem costs, would show.
  const records::CostRecord r{.vin = "V",
                              .timestamp = {absl::FromUnixSeconds(7), timeutil::UTCZone()},
                              .cpu_cores = 1,
                              .memory_gb = 2,
                              .cloud_cost_usd = 3,
                              .onprem_cost_usd = 4,
                              .pod_count = 5};
  const auto row = CostRow(r);
  // Stops the test on a wrong size, since the lines below index the row up to 6.
  ASSERT_EQ(row.size(), kCostMetricsColumns.size());
  // std::get throws when the cell holds another type, so these lines check the type of each column
  // as well as its value.
  EXPECT_EQ(std::get<std::string_view>(row[0]), "V");
  EXPECT_EQ(std::get<timeutil::Instant>(row[1]).UnixSeconds(), 7);
  EXPECT_EQ(std::get<double>(row[2]), 1);
  EXPECT_EQ(std::get<double>(row[3]), 2);
  EXPECT_EQ(std::get<double>(row[4]), 3);
  EXPECT_EQ(std::get<double>(row[5]), 4);
  EXPECT_EQ(std::get<uint32_t>(row[6]), 5u);
}

}  // namespace
}  // namespace store
