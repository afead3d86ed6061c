// The local store as a ClickHouse cluster (2 shards x 2 replicas and ZooKeeper, all real
// processes on this machine) beside one plain server holding the same samples: the schema
// made ON CLUSTER, collections spread over the shards and copied to the replicas, reports
// through every node equal to the single server's, and what happens when a replica of each
// shard or ZooKeeper goes away. The remote vehicle_signal is a Distributed table once too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/app/runtime.h"
#include "pkg/clickhouse/clickhouse.h"
#include "pkg/coro/context.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_cluster.h"
#include "pkg/testutil/clickhouse_conn.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/instant.h"
#include "pkg/testutil/log_capture.h"
#include "services/cost/collector/collector.h"
#include "services/cost/store/store.h"
#include "services/cost/store/store_fixture.h"

namespace store {
namespace {

using internal::ClusterTable;
using records::CostRecord;
using records::VinCostSummary;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testutil::At;
using testutil::Await;
using testutil::ClickHouseCluster;
using timeutil::Instant;
using Log = testutil::LogCapture;

const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

// Waits (up to 60 s) until `cond` holds.
template <typename F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// A collection window's next attempt: the window ending at the current second at first.
struct Attempt {
  collector::DueWindow window{.end = absl::FromUnixSeconds(std::time(nullptr))};

  // One cycle of it; a failure leaves the next attempt to come, as the collector's loop does.
  bool Collect(const Store& store) {
    const collector::CycleResult r = Await(collector::CollectMetrics(
        store, window, collector::Interval::FromMinutes(15), costmodel::PriceList{}));
    if (r.recorded) ++window.attempt;
    window.unfinished = r.unfinished;
    return r.done;
  }
};

// What TablesOn gives for a node once the store has made its tables ON CLUSTER.
constexpr char kClusterTables[] =
    "vin_cost_by_day\tDistributed\n"
    "vin_cost_by_day_local\tReplicatedAggregatingMergeTree\n"
    "vin_cost_by_day_mv\tMaterializedView\n"
    "vin_cost_by_hour\tDistributed\n"
    "vin_cost_by_hour_local\tReplicatedAggregatingMergeTree\n"
    "vin_cost_by_hour_mv\tMaterializedView\n"
    "vin_cost_hourly\tDistributed\n"
    "vin_cost_hourly_local\tReplicatedSummingMergeTree\n"
    "vin_cost_metrics\tDistributed\n"
    "vin_cost_metrics_local\tReplicatedMergeTree\n"
    "vin_cost_rollup_fill\tReplicatedMergeTree\n"
    "vin_cost_windows\tReplicatedMergeTree\n";

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<ClickHouseCluster>("UTC");
    single_ = std::make_unique<testutil::ClickHouseServer>("UTC");
  }
  static void TearDownTestSuite() {
    cluster_.reset();
    single_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(cluster_->ok());
    ASSERT_TRUE(single_->ok());
    // A database of its own per test, on every node and on the single server.
    db_ = std::string("cost_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cluster_->Client(0, "CREATE DATABASE IF NOT EXISTS " + db_ + " ON CLUSTER " + cluster_->name());
    single_->Client("CREATE DATABASE IF NOT EXISTS " + db_);
  }

  static std::shared_ptr<clickhouse::Conn> NodeConn(int node, const std::string& database) {
    clickhouse::Options options;
    options.addr = cluster_->addr(node);
    options.database = database;
    auto conn = clickhouse::Conn::Open(options);
    EXPECT_TRUE(conn.has_value());
    return conn ? *conn : nullptr;
  }
  // The service's store on the cluster through `node`, and on the single server.
  Store OnNode(int node, std::shared_ptr<clickhouse::Conn> remote = nullptr) const {
    return Store(NodeConn(node, db_), std::move(remote), cluster_->name());
  }
  // Through every node, once each has every replicated row: the reports of a store that
  // reads the roll-ups are those of one that reads the samples, over the day from `day`
  // and over its first hour with edges.
  void ExpectRollupsAsSamples(int64_t day, const std::string& stage) const {
    SCOPED_TRACE(stage);
    for (int node = 0; node < ClickHouseCluster::kNodes; ++node) {
      for (const char* table : {"vin_cost_metrics_local", "vin_cost_by_hour_local",
                                "vin_cost_by_day_local", "vin_cost_windows"}) {
        cluster_->Client(node, "SYSTEM SYNC REPLICA " + db_ + "." + table);
      }
    }
    for (int node = 0; node < ClickHouseCluster::kNodes; ++node) {
      SCOPED_TRACE(ClickHouseCluster::Node(node));
      const Store rolled = OnNode(node), samples = OnNode(node);
      ASSERT_FALSE(Await(rolled.RefreshState()));
      ASSERT_TRUE(rolled.RollupsReady());
      ASSERT_FALSE(samples.RollupsReady());
      EXPECT_GT(
          fixture::ExpectSameReports(rolled, samples, At(day), At(day + 86400), {"VIN0", "VIN999"}),
          0u);
      fixture::ExpectSameReports(rolled, samples, At(day + 7), At(day + 3600 + 5), {"VIN17"});
    }
  }
  Store OnSingle(std::shared_ptr<clickhouse::Conn> remote = nullptr) const {
    return Store(testutil::OpenConn(*single_, db_), std::move(remote));
  }
  void CreateTables(const Store& s) { ASSERT_TRUE(fixture::CreateLocalTables(s)); }

  // A remote store on the single server: `vehicles` VINs with one message each in the
  // last five minutes, and 150 more for every third, 1500 more for every seventh.
  std::shared_ptr<clickhouse::Conn> SeedRemote(int vehicles) {
    const std::string fleet = db_ + "_fleet";
    single_->Client("CREATE DATABASE IF NOT EXISTS " + fleet + "; CREATE TABLE " + fleet +
                    ".vehicle_signal (VIN String, timestamp DateTime) ENGINE = MergeTree() "
                    "ORDER BY (VIN, timestamp)");
    SeedMessages(*single_, fleet + ".vehicle_signal", vehicles, "");
    return testutil::OpenConn(*single_, fleet);
  }
  template <typename Server>
  static void SeedMessages(Server& server, const std::string& table, int vehicles,
                           const std::string& settings) {
    const std::string at =
        "toDateTime(" + std::to_string(std::time(nullptr) - 300) + " + number % 200)";
    const std::string n = std::to_string(vehicles);
    server.Client(settings + "INSERT INTO " + table + " SELECT concat('VIN', toString(number % " +
                  n + ")), " + at + " FROM system.numbers LIMIT " + n);
    server.Client(settings + "INSERT INTO " + table + " SELECT concat('VIN', toString(number % " +
                  std::to_string((vehicles + 2) / 3) + " * 3)), " + at +
                  " FROM system.numbers LIMIT " + std::to_string(150 * ((vehicles + 2) / 3)));
    server.Client(settings + "INSERT INTO " + table + " SELECT concat('VIN', toString(number % " +
                  std::to_string((vehicles + 6) / 7) + " * 7)), " + at +
                  " FROM system.numbers LIMIT " + std::to_string(1500 * ((vehicles + 6) / 7)));
  }

  // The tables of the test's database on `node`, with their engines, one "name\tengine" a line.
  std::string TablesOn(int node) {
    return cluster_->Client(node, "SELECT name, engine FROM system.tables WHERE database = '" +
                                      db_ + "' ORDER BY name");
  }
  std::string Count(int node, const std::string& table) {
    return cluster_->Client(node, "SELECT count() FROM " + db_ + "." + table);
  }
  // Rows of vin_cost_metrics_local on `node`, once it has every part its shard has.
  int64_t SyncedLocalCount(int node) {
    cluster_->Client(node, "SYSTEM SYNC REPLICA " + db_ + ".vin_cost_metrics_local");
    return std::atoll(Count(node, "vin_cost_metrics_local").c_str());
  }
  // Whether every node takes inserts into its replicated tables.
  bool NoReplicaReadOnly() {
    for (int i = 0; i < ClickHouseCluster::kNodes; ++i) {
      std::string out, err;
      if (!cluster_->TryClient(i, "SELECT count() FROM system.replicas WHERE is_readonly", &out,
                               &err) ||
          out != "0\n") {
        return false;
      }
    }
    return true;
  }

  static inline std::unique_ptr<ClickHouseCluster> cluster_;
  static inline std::unique_ptr<testutil::ClickHouseServer> single_;
  std::string db_;
};

TEST_F(ClusterTest, TablesOnEveryNodeAfterOneStartUpAndUnchangedByASecond) {
  StoreConfig config{.local = fixture::HandleOn(cluster_->tcp_port(0), db_),
                     .cluster = cluster_->name()};
  Log first;
  const Store started = Await(InitClickhouse(config));
  EXPECT_EQ(started.cluster(), cluster_->name());
  EXPECT_THAT(first.Find("error", "Failed to create tables"), IsEmpty());

  const std::string tables =
      "SELECT name, engine, metadata_modification_time FROM system.tables WHERE database = '" +
      db_ + "' ORDER BY name";
  std::vector<std::string> before;
  for (int i = 0; i < ClickHouseCluster::kNodes; ++i) {
    before.push_back(cluster_->Client(i, tables));
    EXPECT_EQ(TablesOn(i), kClusterTables) << ClickHouseCluster::Node(i);
    EXPECT_THAT(cluster_->Client(i, "SHOW CREATE TABLE " + db_ + ".vin_cost_metrics"),
                ::testing::HasSubstr("cityHash64(vin)"));
  }

  // A second start, through another node, creates nothing and changes nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // metadata times are seconds
  config.local.port = std::to_string(cluster_->tcp_port(3));
  Log second;
  (void)Await(InitClickhouse(config));
  EXPECT_THAT(second.Find("error", "Failed to create tables"), IsEmpty());
  for (int i = 0; i < ClickHouseCluster::kNodes; ++i) {
    EXPECT_EQ(cluster_->Client(i, tables), before[i]) << ClickHouseCluster::Node(i);
  }
}

TEST_F(ClusterTest, ACollectionSpreadsOverBothShardsAndReachesBothReplicas) {
  const Store store = OnNode(0, SeedRemote(1000));
  CreateTables(store);
  Log log;
  EXPECT_TRUE(Attempt().Collect(store));
  ASSERT_THAT(log.Find("info", "Collected and stored cost metrics for 1000 VINs"), SizeIs(1));

  // The insert waited for both shards: as the cycle ends, one replica of each has its rows.
  auto rows = [&](int node) { return std::atoll(Count(node, "vin_cost_metrics_local").c_str()); };
  const int64_t shard1 = std::max(rows(0), rows(1));
  const int64_t shard2 = std::max(rows(2), rows(3));
  EXPECT_EQ(shard1 + shard2, 1000);
  EXPECT_GT(shard1, 300);
  EXPECT_GT(shard2, 300);
  // Each VIN lives on one shard.
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) SyncedLocalCount(node);
  EXPECT_EQ(
      cluster_->Client(0, "SELECT count() FROM " + db_ +
                              ".vin_cost_metrics_local WHERE vin IN (SELECT vin FROM remote('" +
                              cluster_->addr(2) + "', " + db_ + ".vin_cost_metrics_local))"),
      "0\n");
  // Both replicas of each shard have the same rows.
  EXPECT_EQ(SyncedLocalCount(0), shard1);
  EXPECT_EQ(SyncedLocalCount(1), shard1);
  EXPECT_EQ(SyncedLocalCount(2), shard2);
  EXPECT_EQ(SyncedLocalCount(3), shard2);
  const std::string digest =
      "SELECT sum(cityHash64(vin, cloud_cost_usd)) FROM " + db_ + ".vin_cost_metrics_local";
  EXPECT_EQ(cluster_->Client(1, digest), cluster_->Client(0, digest));
  EXPECT_EQ(cluster_->Client(3, digest), cluster_->Client(2, digest));
}

// The same samples in the cluster and in one server: every report through any node is the
// single server's, up to the order in which floating-point sums were added.
TEST_F(ClusterTest, ReportsThroughAnyNodeEqualTheSingleServer) {
  const Store single = OnSingle();
  const Store clustered = OnNode(0);
  CreateTables(single);
  CreateTables(clustered);
  // VIN i has i + 1 samples, so that no two VINs tie in the top list.
  std::vector<CostRecord> records;
  const int64_t day = 1709251200;
  for (int i = 0; i < 120; ++i) {
    const double m = i % 3 == 0 ? 1.0 : i % 3 == 1 ? 1.5 : 2.0;
    for (int k = 0; k <= i; ++k) {
      records.push_back(CostRecord{.vin = "VIN" + std::to_string(i),
                                   .timestamp = At(day + 900 * k + i),
                                   .cpu_cores = 0.05 * m,
                                   .memory_gb = 0.1 * m,
                                   .cloud_cost_usd = 0.001375 * m,
                                   .onprem_cost_usd = 0.00035 * m,
                                   .pod_count = 1});
    }
  }
  ASSERT_TRUE(fixture::StoreSamples(single, records));
  ASSERT_TRUE(fixture::StoreSamples(clustered, records));
  // The insert reached one replica of each shard; a report may read the other one, which
  // copies the rows moments later.
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) SyncedLocalCount(node);

  const Instant from = At(day), to = At(day + 86400 * 3);
  auto want = Await(single.GetFleetCostSummary(from, to, 10));
  ASSERT_TRUE(want.has_value()) << want.error().Text();
  ASSERT_TRUE(want->top_cost_vins.has_value());
  ASSERT_THAT(*want->top_cost_vins, SizeIs(10));
  auto near = [](double got, double want) { return std::abs(got - want) <= 1e-9 * std::abs(want); };
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) {
    SCOPED_TRACE(ClickHouseCluster::Node(node));
    const Store via = OnNode(node);
    auto got = Await(via.GetFleetCostSummary(from, to, 10));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->vehicle_count, want->vehicle_count);
    EXPECT_TRUE(near(got->total_cloud_cost, want->total_cloud_cost)) << got->total_cloud_cost;
    EXPECT_TRUE(near(got->total_onprem_cost, want->total_onprem_cost)) << got->total_onprem_cost;
    EXPECT_TRUE(near(got->savings_percent, want->savings_percent));
    ASSERT_TRUE(got->top_cost_vins.has_value());
    ASSERT_THAT(*got->top_cost_vins, SizeIs(10));
    for (size_t i = 0; i < 10; ++i) {
      const VinCostSummary& g = (*got->top_cost_vins)[i];
      const VinCostSummary& w = (*want->top_cost_vins)[i];
      EXPECT_EQ(g.vin, w.vin);
      EXPECT_EQ(g.sample_count, w.sample_count);
      EXPECT_EQ(g.start_time.time, w.start_time.time);
      EXPECT_EQ(g.end_time.time, w.end_time.time);
      EXPECT_TRUE(near(g.total_cloud_cost, w.total_cloud_cost));
      EXPECT_TRUE(near(g.avg_cpu_cores, w.avg_cpu_cores));
    }
    auto none = Await(via.GetFleetCostSummary(from, to, 0));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->top_cost_vins.has_value());
    for (const std::string vin : {"VIN0", "VIN61", "VIN119"}) {
      auto g = Await(via.GetVinCostSummary(vin, from, to));
      auto w = Await(single.GetVinCostSummary(vin, from, to));
      ASSERT_TRUE(g.has_value() && w.has_value()) << vin;
      EXPECT_EQ(g->sample_count, w->sample_count);
      EXPECT_EQ(g->start_time.time, w->start_time.time);
      EXPECT_EQ(g->end_time.time, w->end_time.time);
      EXPECT_TRUE(near(g->total_cloud_cost, w->total_cloud_cost));
      EXPECT_TRUE(near(g->total_onprem_cost, w->total_onprem_cost));
      EXPECT_TRUE(near(g->avg_memory_gb, w->avg_memory_gb));
    }
    auto missing = Await(via.GetVinCostSummary("NOSUCHVIN", from, to));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "sql: no rows in result set");
  }
}

// The collected windows are one table with a replica on every node: what one node records,
// every node reads; the reports through any node leave out a window started and not done;
// a window cleared through one node loses its rows on both shards and on every replica,
// and its hour and day in the roll-ups. The roll-ups' reports through every node are the
// samples' own all along: with the window not done, cleared, and retried with other costs.
TEST_F(ClusterTest, WindowsRecordedThroughOneNodeAreReadAndClearedThroughAny) {
  const Store first = OnNode(0);
  CreateTables(first);
  ASSERT_FALSE(Await(first.FillRollups()));  // nothing stored yet: the views carry it all
  const int64_t day = 1709251200;
  const absl::Time unfinished = absl::FromUnixSeconds(day + 900);
  const absl::Time done = absl::FromUnixSeconds(day + 1800);
  std::vector<CostRecord> records;
  for (const absl::Time at : {unfinished, done}) {
    for (int i = 0; i < 1000; ++i) {
      records.push_back(CostRecord{.vin = "VIN" + std::to_string(i),
                                   .timestamp = {at, timeutil::UTCZone()},
                                   .cpu_cores = 0.05,
                                   .memory_gb = 0.1,
                                   .cloud_cost_usd = 0.001375,
                                   .onprem_cost_usd = 0.00035,
                                   .pod_count = 1});
    }
  }
  ASSERT_TRUE(fixture::StoreSamples(first, records));
  ASSERT_FALSE(Await(first.StartWindow(unfinished, 0, unfinished)));
  ASSERT_FALSE(Await(first.StartWindow(done, 0, done)));
  ASSERT_FALSE(Await(first.FinishWindow(done, 0, done, done + absl::Seconds(3), 1000, 1000)));
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) SyncedLocalCount(node);

  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) {
    SCOPED_TRACE(ClickHouseCluster::Node(node));
    const Store via = OnNode(node);
    auto windows = Await(via.LoadWindows(absl::FromUnixSeconds(day)));
    ASSERT_TRUE(windows.has_value()) << windows.error().Text();
    ASSERT_THAT(*windows, SizeIs(2));
    EXPECT_EQ((*windows)[0].end, unfinished);
    EXPECT_FALSE((*windows)[0].done);
    EXPECT_EQ((*windows)[1].end, done);
    EXPECT_TRUE((*windows)[1].done);
    auto fleet = Await(via.GetFleetCostSummary(At(day), At(day + 3600), 0));
    ASSERT_TRUE(fleet.has_value()) << fleet.error().Text();
    EXPECT_EQ(fleet->vehicle_count, 1000u);
    EXPECT_NEAR(fleet->total_cloud_cost, 1.375, 1e-9);
  }
  ExpectRollupsAsSamples(day, "not done");

  auto cleared = Await(OnNode(3).ClearWindow(unfinished, absl::Seconds(60)));
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Text();
  EXPECT_EQ(*cleared, 1000u);
  const std::string per_instant = "SELECT toUInt32(timestamp) - " + std::to_string(day) +
                                  ", count() FROM " + db_ +
                                  ".vin_cost_metrics_local GROUP BY timestamp ORDER BY timestamp";
  std::vector<int64_t> done_rows;
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) {
    SyncedLocalCount(node);
    const auto rows = testutil::TsvRows(cluster_->Client(node, per_instant));
    ASSERT_THAT(rows, SizeIs(1)) << ClickHouseCluster::Node(node);
    EXPECT_EQ(rows[0][0], "1800");
    done_rows.push_back(std::stoll(rows[0][1]));
  }
  EXPECT_EQ(done_rows[0], done_rows[1]);
  EXPECT_EQ(done_rows[2], done_rows[3]);
  EXPECT_EQ(done_rows[0] + done_rows[2], 1000);
  ExpectRollupsAsSamples(day, "cleared");

  // The retry, at other costs; then done.
  std::vector<CostRecord> retry(records.begin(), records.begin() + 1000);
  for (CostRecord& r : retry) r.cloud_cost_usd = 0.0020625;
  ASSERT_FALSE(Await(first.StartWindow(unfinished, 1, unfinished)));
  ASSERT_TRUE(fixture::StoreSamples(first, retry));
  ExpectRollupsAsSamples(day, "retried");
  ASSERT_FALSE(
      Await(first.FinishWindow(unfinished, 1, unfinished, done + absl::Seconds(9), 1000, 1000)));
  ExpectRollupsAsSamples(day, "retried and done");
  auto fleet = Await(OnNode(1).GetFleetCostSummary(At(day), At(day + 3600), 0));
  ASSERT_TRUE(fleet.has_value()) << fleet.error().Text();
  EXPECT_EQ(fleet->vehicle_count, 1000u);
  EXPECT_NEAR(fleet->total_cloud_cost, 1.375 + 2.0625, 1e-9);
}

// Roll-ups over the cluster: filled through one node from samples that were there before
// them (the Distributed insert reaches each shard's roll-up before it returns), kept by each
// shard's views for the samples after, and read through any node: every report the same as
// the single server's from its samples.
TEST_F(ClusterTest, RollupsFilledThroughOneNodeAnswerThroughEveryNode) {
  const Store single = OnSingle();
  CreateTables(single);
  const ClusterTable metrics =
      internal::CostMetricsClusterTable(cluster_->name(), db_, /*with_ttl=*/false);
  cluster_->Client(0, metrics.local);
  cluster_->Client(0, metrics.distributed);
  const Store first = OnNode(0);
  const int64_t day = 1709251200;
  const auto samples = [&](int64_t from, int hours) {
    std::vector<CostRecord> records;
    for (int64_t t = from; t < from + hours * 3600; t += 900) {
      for (int i = 0; i < 40; ++i) {
        const double m = (i + t / 7200) % 3 == 0 ? 1.0 : (i + t / 7200) % 3 == 1 ? 1.5 : 2.0;
        records.push_back({"VIN" + std::to_string(i), At(t + i), 0.05 * m, 0.1 * m,
                           0.0011 * m * (1 + i % 7 / 10.0), 0.00035 * m, 1});
      }
    }
    return records;
  };
  const std::vector<CostRecord> before = samples(day, 30), after = samples(day + 28 * 3600, 20);
  ASSERT_TRUE(fixture::StoreSamples(first, before));
  ASSERT_TRUE(fixture::StoreSamples(single, before));
  CreateTables(first);
  ASSERT_TRUE(fixture::StoreSamples(first, after));
  ASSERT_TRUE(fixture::StoreSamples(single, after));

  Log log;
  ASSERT_FALSE(Await(first.FillRollups()));
  ASSERT_TRUE(first.RollupsReady());
  EXPECT_THAT(log.Find("info", "Filled cost roll-ups"), SizeIs(1));
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) {
    for (const char* table : {"vin_cost_metrics_local", "vin_cost_by_hour_local",
                              "vin_cost_by_day_local", "vin_cost_rollup_fill"}) {
      cluster_->Client(node, "SYSTEM SYNC REPLICA " + db_ + "." + table);
    }
  }
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) {
    SCOPED_TRACE(ClickHouseCluster::Node(node));
    const Store via = OnNode(node);
    ASSERT_FALSE(Await(via.RefreshState()));
    ASSERT_TRUE(via.RollupsReady());
    EXPECT_GT(fixture::ExpectSameReports(via, single, At(day - 86400), At(day + 3 * 86400),
                                         {"VIN0", "VIN17", "VIN39"}),
              7000u);
    fixture::ExpectSameReports(via, single, At(day + 5 * 3600 + 17), At(day + 40 * 3600 + 7),
                               {"VIN3"});
  }
}

// A collector started through one node, stopped, and started again through a node of the
// other shard: the second one reads what the first one did and collects only what came due
// since, so that every (VIN, window) is stored once.
TEST_F(ClusterTest, TwoStartsInARowThroughDifferentNodesAgreeOnWhatIsDone) {
  const std::shared_ptr<clickhouse::Conn> remote = SeedRemote(300);
  CreateTables(OnNode(0));
  const collector::Schedule schedule{.interval = *collector::Interval::Of(absl::Seconds(2)),
                                     .backfill = absl::Seconds(10)};
  const std::string done_windows =
      "SELECT toUInt32(window_end) FROM " + db_ +
      ".vin_cost_windows WHERE state = 'done' ORDER BY window_end DESC LIMIT 1";
  const auto run = [&](int node) {
    Log log;
    const coro::Context stop = coro::Context::Cancellable();
    auto loop =
        boost::asio::co_spawn(app::IoThreads::Get().At(0),
                              collector::StartMetricsCollector(OnNode(node, remote), schedule,
                                                               costmodel::PriceList{}, stop),
                              boost::asio::use_future);
    const bool caught_up = Eventually([&] {
      const int64_t latest =
          absl::ToUnixSeconds(collector::LatestWindowEnd(absl::Now(), schedule.interval));
      const std::string newest = cluster_->Client(node, done_windows);
      return !newest.empty() && std::stoll(newest) >= latest;
    });
    stop.Cancel();
    testutil::Get(loop);
    EXPECT_TRUE(caught_up) << ClickHouseCluster::Node(node);
    return log.Find("info", "Read the collected windows");
  };
  ASSERT_THAT(run(0), SizeIs(1));
  const auto second = run(3);
  ASSERT_THAT(second, SizeIs(1));
  EXPECT_TRUE(second[0].find("\"windows_due\":0,") != std::string::npos ||
              second[0].find("\"windows_due\":1,") != std::string::npos)
      << second[0];

  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) SyncedLocalCount(node);
  // Every window once, started once and done once, with the whole fleet.
  EXPECT_EQ(cluster_->Client(0, "SELECT count() FROM (SELECT window_end FROM " + db_ +
                                    ".vin_cost_windows GROUP BY window_end HAVING "
                                    "countIf(state = 'started') != 1 OR countIf(state = 'done') "
                                    "!= 1)"),
            "0\n");
  EXPECT_EQ(cluster_->Client(0, "SELECT count() FROM (SELECT vin, timestamp FROM " + db_ +
                                    ".vin_cost_metrics GROUP BY vin, timestamp HAVING count() > "
                                    "1)"),
            "0\n");
  EXPECT_EQ(cluster_->Client(0, "SELECT min(n), max(n) FROM (SELECT timestamp, count() AS n FROM " +
                                    db_ + ".vin_cost_metrics GROUP BY timestamp)"),
            "300\t300\n");
  EXPECT_EQ(cluster_->Client(0, "SELECT uniqExact(timestamp) FROM " + db_ + ".vin_cost_metrics"),
            cluster_->Client(0, "SELECT uniqExact(window_end) FROM " + db_ +
                                    ".vin_cost_windows WHERE state = 'done'"));
}

// One replica of each shard killed: collections and reports go on through the rest, and
// the replicas catch up when they are back.
TEST_F(ClusterTest, OneReplicaOfEachShardDownCollectionsAndReportsGoOn) {
  const Store store = OnNode(0, SeedRemote(500));
  CreateTables(store);
  ASSERT_TRUE(cluster_->Kill(ClickHouseCluster::Node(1)));
  ASSERT_TRUE(cluster_->Kill(ClickHouseCluster::Node(3)));
  Log log;
  EXPECT_TRUE(Attempt().Collect(store));
  EXPECT_THAT(log.Find("info", "Collected and stored cost metrics for 500 VINs"), SizeIs(1));
  const Instant from = At(std::time(nullptr) - 3600), to = At(std::time(nullptr) + 60);
  for (int node : {0, 2}) {
    auto fleet = Await(OnNode(node).GetFleetCostSummary(from, to, 3));
    ASSERT_TRUE(fleet.has_value()) << fleet.error().Text();
    EXPECT_EQ(fleet->vehicle_count, 500u) << ClickHouseCluster::Node(node);
    auto vin = Await(OnNode(node).GetVinCostSummary("VIN7", from, to));
    ASSERT_TRUE(vin.has_value()) << vin.error().Text();
    EXPECT_EQ(vin->sample_count, 1u);
  }
  ASSERT_TRUE(cluster_->Start(ClickHouseCluster::Node(1)));
  ASSERT_TRUE(cluster_->Start(ClickHouseCluster::Node(3)));
  EXPECT_EQ(SyncedLocalCount(1) + SyncedLocalCount(3), 500);
}

// ZooKeeper stopped: the insert fails with its error logged; once ZooKeeper is back, the
// next cycle stores its samples, on the same store, without a restart.
TEST_F(ClusterTest, ZooKeeperStoppedTheInsertFailsAndTheNextCycleAfterItIsBackSucceeds) {
  const Store store = OnNode(0, SeedRemote(300));
  CreateTables(store);
  ASSERT_TRUE(cluster_->Stop(ClickHouseCluster::kZooKeeper));
  Log failed;
  Attempt attempt;
  EXPECT_FALSE(attempt.Collect(store));
  const auto lines = failed.Find("error", "Failed to insert cost records");
  ASSERT_THAT(lines, SizeIs(1)) << ::testing::PrintToString(failed.Lines());
  EXPECT_FALSE(Log::ErrorText(lines[0]).empty());
  EXPECT_THAT(failed.Find("info", "Collected and stored cost metrics for 300 VINs"), IsEmpty());

  ASSERT_TRUE(cluster_->Start(ClickHouseCluster::kZooKeeper));
  ASSERT_TRUE(Eventually([&] { return NoReplicaReadOnly(); }));
  Log next;
  EXPECT_TRUE(attempt.Collect(store));
  EXPECT_THAT(next.Find("info", "Collected and stored cost metrics for 300 VINs"), SizeIs(1))
      << ::testing::PrintToString(next.Lines());
  // Only the cycle that succeeded left samples.
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) SyncedLocalCount(node);
  EXPECT_EQ(cluster_->Client(0, "SELECT count(), uniqExact(vin), uniqExact(timestamp) FROM " + db_ +
                                    ".vin_cost_metrics"),
            "300\t300\t1\n");
}

// ZooKeeper down at start-up: the ON CLUSTER statements fail and the tables wait; the first
// cycle after ZooKeeper is back creates them on every node and stores its samples, without
// a restart.
TEST_F(ClusterTest, TablesThatWaitedForZooKeeperAreCreatedOnEveryNodeByTheNextCycle) {
  (void)SeedRemote(300);
  ASSERT_TRUE(cluster_->Stop(ClickHouseCluster::kZooKeeper));
  Log start;
  const Store store =
      Await(InitClickhouse({.local = fixture::HandleOn(cluster_->tcp_port(0), db_),
                            .remote = fixture::HandleOn(single_->tcp_port(), db_ + "_fleet"),
                            .cluster = cluster_->name()}));
  const auto failed = start.Find("error", "Failed to create tables");
  ASSERT_THAT(failed, SizeIs(1)) << ::testing::PrintToString(start.Lines());
  EXPECT_TRUE(Log::ErrorText(failed[0]).starts_with("failed to create vin_cost_metrics table: "));
  EXPECT_TRUE(store.TablesPending());

  ASSERT_TRUE(cluster_->Start(ClickHouseCluster::kZooKeeper));
  // The nodes take a moment to see ZooKeeper again; until then a cycle fails as at start-up.
  bool stored = false;
  Attempt attempt;
  for (int cycle = 0; cycle < 30 && !stored; ++cycle) {
    Log log;
    (void)attempt.Collect(store);
    stored = !log.Find("info", "Collected and stored cost metrics for 300 VINs").empty();
    if (!stored) {
      // The tables still cannot be made, or they are and their replicas are not writable
      // yet: the insert fails either way.
      EXPECT_THAT(log.Find("error", "Failed to insert cost records"), SizeIs(1))
          << ::testing::PrintToString(log.Lines());
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  ASSERT_TRUE(stored);
  EXPECT_FALSE(store.TablesPending());
  for (int i = 0; i < ClickHouseCluster::kNodes; ++i) {
    EXPECT_EQ(TablesOn(i), kClusterTables) << ClickHouseCluster::Node(i);
  }
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) SyncedLocalCount(node);
  EXPECT_EQ(
      cluster_->Client(0, "SELECT count(), uniqExact(vin) FROM " + db_ +
                              ".vin_cost_metrics WHERE timestamp = (SELECT max(timestamp) FROM " +
                              db_ + ".vin_cost_metrics)"),
      "300\t300\n");
}

// The remote vehicle_signal is itself a Distributed table whose rows of one VIN lie on
// both shards: the activity query counts each VIN whole, and the bands come out right.
TEST_F(ClusterTest, ARemoteDistributedVehicleSignal) {
  const std::string fleet = db_ + "_fleet";
  cluster_->Client(0, "CREATE DATABASE IF NOT EXISTS " + fleet + " ON CLUSTER " + cluster_->name());
  cluster_->Client(0, "CREATE TABLE " + fleet + ".vehicle_signal_local ON CLUSTER " +
                          cluster_->name() +
                          " (VIN String, timestamp DateTime) ENGINE = ReplicatedMergeTree("
                          "'/clickhouse/tables/{shard}/" +
                          fleet +
                          ".vehicle_signal_local', '{replica}') "
                          "ORDER BY (VIN, timestamp)");
  cluster_->Client(0, "CREATE TABLE " + fleet + ".vehicle_signal ON CLUSTER " + cluster_->name() +
                          " AS " + fleet + ".vehicle_signal_local ENGINE = Distributed('" +
                          cluster_->name() + "', '" + fleet + "', 'vehicle_signal_local', rand())");
  struct Node0 {
    ClickHouseCluster& c;
    std::string Client(const std::string& sql) { return c.Client(0, sql); }
  } node0{*cluster_};
  SeedMessages(node0, fleet + ".vehicle_signal", 210, "SET insert_distributed_sync = 1; ");
  for (int node = 0; node < ClickHouseCluster::kNodes; ++node) {
    cluster_->Client(node, "SYSTEM SYNC REPLICA " + fleet + ".vehicle_signal_local");
  }
  // A VIN's messages are on both shards.
  EXPECT_EQ(cluster_->Client(0, "SELECT count() FROM " + fleet +
                                    ".vehicle_signal_local WHERE VIN = 'VIN7'") == "0\n",
            false);
  EXPECT_EQ(cluster_->Client(2, "SELECT count() FROM " + fleet +
                                    ".vehicle_signal_local WHERE VIN = 'VIN7'") == "0\n",
            false);

  const Store store(testutil::OpenConn(*single_, db_), NodeConn(3, fleet));
  CreateTables(store);
  Log log;
  EXPECT_TRUE(Attempt().Collect(store));
  EXPECT_THAT(log.Find("info", "Collected and stored cost metrics for 210 VINs"), SizeIs(1));
  // 1 message: low; 151: medium; 1501 or 1651 (every 21st): high.
  EXPECT_EQ(single_->Client("SELECT countIf(cpu_cores = 0.05), countIf(cpu_cores = 1.5 * 0.05), "
                            "countIf(cpu_cores = 0.1) FROM " +
                            db_ + ".vin_cost_metrics"),
            "120\t60\t30\n");
}

}  // namespace
}  // namespace store
