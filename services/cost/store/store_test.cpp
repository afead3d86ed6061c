// The store against a real throwaway ClickHouse: start-up and schema, the cost sample writer,
// the two summaries and the activity stream over the remote table's column variants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_conn.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/instant.h"
#include "pkg/testutil/log_capture.h"
#include "pkg/testutil/net.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/store/store.h"
#include "services/cost/store/store_fixture.h"

namespace store {
namespace {

using records::CostRecord;
using records::VinActivity;
using records::VinCostSummary;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testutil::At;
using testutil::Await;
using testutil::Hex;
using testutil::OpenConn;
using testutil::StoredFloat64Hex;
using timeutil::Instant;
using Log = testutil::LogCapture;

// Evaluated before main, so the log capture is registered by the time the first suite starts.
const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

using fixture::HandleOn;
using fixture::ReadActivity;
using fixture::StoreSamples;

// The zone of the collector's instants and of a report's default range: instants in it
// reach the server as Unix seconds.
const timeutil::Zone& Local() { return timeutil::LocalZone(); }

// The tests of a suite share one server and keep apart by their databases. A derived fixture is a
// suite of its own, so the static hooks run again for it and it gets a new server.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testutil::ClickHouseServer>("UTC"); }
  // Ends this suite's server before the next suite puts its own into the same static pointer.
  static void TearDownTestSuite() { server_.reset(); }

  // A fatal failure in SetUp makes googletest skip the test body, so no test runs its statements
  // against a server that did not start.
  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  // A fresh database on the shared server.
  static std::string Database(const std::string& name) {
    return fixture::FreshDatabase(*server_, name);
  }
  static testutil::ClickHouseServer& server() { return *server_; }

  static inline std::unique_ptr<testutil::ClickHouseServer> server_;
};

// ---- start-up and schema ----

std::string Schema(testutil::ClickHouseServer& s, const std::string& db) {
  return s.Client("SELECT table, name, type FROM system.columns WHERE database = '" + db +
                  "' ORDER BY table") +
         s.Client(
             "SELECT name, engine, sorting_key, engine_full, metadata_modification_time "
             "FROM system.tables WHERE database = '" +
             db + "' ORDER BY name");
}

TEST_F(StoreTest, StartUpCreatesTheTablesAndASecondStartUpChangesNothing) {
  const std::string db = Database("schema_db");
  const StoreConfig config{.local = HandleOn(server().tcp_port(), db)};

  Log log;
  const Store store = Await(InitClickhouse(config));
  ASSERT_NE(store.local(), nullptr);
  EXPECT_EQ(store.remote(), nullptr);

  EXPECT_EQ(server().Client("SELECT name, type FROM system.columns WHERE database = '" + db +
                            "' AND table = 'vin_cost_metrics'"),
            "vin\tString\ntimestamp\tDateTime\ncpu_cores\tFloat64\nmemory_gb\tFloat64\n"
            "cloud_cost_usd\tFloat64\nonprem_cost_usd\tFloat64\npod_count\tUInt32\n");
  EXPECT_EQ(server().Client("SELECT name, type FROM system.columns WHERE database = '" + db +
                            "' AND table = 'vin_cost_hourly'"),
            "vin\tString\nhour\tDateTime\navg_cpu_cores\tFloat64\navg_memory_gb\tFloat64\n"
            "total_cloud_cost_usd\tFloat64\ntotal_onprem_cost_usd\tFloat64\n"
            "sample_count\tUInt32\n");
  EXPECT_EQ(server().Client("SELECT name, engine, sorting_key FROM system.tables WHERE "
                            "database = '" +
                            db + "' ORDER BY name"),
            "vin_cost_by_day\tAggregatingMergeTree\tday, vin, band\n"
            "vin_cost_by_day_mv\tMaterializedView\t\n"
            "vin_cost_by_hour\tAggregatingMergeTree\thour, vin, band\n"
            "vin_cost_by_hour_mv\tMaterializedView\t\n"
            "vin_cost_hourly\tSummingMergeTree\tvin, hour\n"
            "vin_cost_metrics\tMergeTree\tvin, timestamp\n"
            "vin_cost_rollup_fill\tMergeTree\tat\n"
            "vin_cost_windows\tMergeTree\twindow_end, state, attempt\n");
  EXPECT_EQ(server().Client("SELECT name, type FROM system.columns WHERE database = '" + db +
                            "' AND table = 'vin_cost_windows'"),
            "window_end\tDateTime\nstate\tEnum8(\\'started\\' = 1, \\'done\\' = 2)\n"
            "attempt\tUInt32\nstarted_at\tDateTime\nfinished_at\tDateTime\nvins\tUInt64\n"
            "rows_stored\tUInt64\n");

  // This server (18.16) has no TTL: said once, at error level; nothing failed.
  EXPECT_THAT(log.Find("info", "Local ClickHouse connection initialized"), SizeIs(1));
  EXPECT_THAT(log.Find("error", "Local ClickHouse does not support TTL, samples will not expire"),
              SizeIs(1));
  EXPECT_THAT(log.Find("error", "Failed to create tables"), IsEmpty());
  EXPECT_THAT(log.Find("info", "Remote ClickHouse connection initialized"), IsEmpty());

  // A second start-up against the same server leaves tables and data as they were.
  server().Client("INSERT INTO " + db +
                  ".vin_cost_metrics VALUES ('V1', 1709251200, 1, 2, 3, 4, 1)");
  const std::string before = Schema(server(), db);
  Log second;
  ASSERT_NE(Await(InitClickhouse(config)).local(), nullptr);
  EXPECT_EQ(Schema(server(), db), before);
  EXPECT_EQ(server().Client("SELECT count() FROM " + db + ".vin_cost_metrics"), "1\n");
  EXPECT_THAT(second.Find("error", "Failed to create tables"), IsEmpty());
}

TEST_F(StoreTest, StartUpWithTheLocalServerDownCompletes) {
  Log log;
  const Store store = Await(InitClickhouse({.local = HandleOn(testutil::FreePort())}));
  EXPECT_NE(store.local(), nullptr);  // present: later operations fail with their own errors

  const auto lines = log.Lines();
  const auto initialized = log.Find("info", "Local ClickHouse connection initialized");
  const auto failed = log.Find("error", "Failed to create tables");
  ASSERT_THAT(initialized, SizeIs(1));
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(Log::ErrorText(failed[0]), StartsWith("failed to create vin_cost_metrics table: "));
  EXPECT_GT(Log::ErrorText(failed[0]).size(),
            std::string("failed to create vin_cost_metrics table: ").size());
  EXPECT_THAT(log.Find("error", "Local ClickHouse does not support TTL, samples will not expire"),
              IsEmpty());
}

// A cluster the local server does not have: refused, and nothing created; a server that
// cannot be asked leaves it to the table creation, as without a cluster.
TEST_F(StoreTest, AClusterTheServerDoesNotKnowIsRefusedAndNothingIsCreated) {
  const std::string db = Database("no_cluster_db");
  Log log;
  const Store store = Await(
      InitClickhouse({.local = HandleOn(server().tcp_port(), db), .cluster = "no_such_cluster"}));
  ASSERT_TRUE(store.ClusterRefusal());
  EXPECT_EQ(store.ClusterRefusal().Text(),
            "CLICKHOUSE_CLUSTER=\"no_such_cluster\": must be a cluster of the local server's "
            "configuration");
  EXPECT_EQ(server().Client("SELECT count() FROM system.tables WHERE database = '" + db + "'"),
            "0\n");
  EXPECT_THAT(log.Find("error", "Failed to create tables"), IsEmpty());

  const Store down = Await(
      InitClickhouse({.local = HandleOn(testutil::FreePort()), .cluster = "no_such_cluster"}));
  EXPECT_FALSE(down.ClusterRefusal());
  EXPECT_TRUE(down.TablesPending());
}

TEST_F(StoreTest, RemoteHandleOnlyWithARemoteHost) {
  {
    StoreConfig config{.local = HandleOn(server().tcp_port()),
                       .remote = HandleOn(server().tcp_port())};
    config.remote.host = "";
    Log log;
    EXPECT_EQ(Await(InitClickhouse(config)).remote(), nullptr);
    EXPECT_THAT(log.Find("info", "Remote ClickHouse connection initialized"), IsEmpty());
  }
  {
    Log log;
    const Store store = Await(InitClickhouse(
        {.local = HandleOn(server().tcp_port()), .remote = HandleOn(server().tcp_port())}));
    ASSERT_NE(store.remote(), nullptr);
    EXPECT_EQ(store.remote()->options().addr, server().addr());
    EXPECT_EQ(store.remote()->options().database, "default");
    EXPECT_EQ(store.remote()->options().user, "default");
    EXPECT_THAT(log.Find("info", "Remote ClickHouse connection initialized"), SizeIs(1));
  }
}

// Each handle connects where its own settings say; the wait bounds are both handles'.
TEST_F(StoreTest, EachHandleGetsItsSettingsAndBothTheWaitBounds) {
  const StoreConfig config{.local = {.host = "127.0.0.1",
                                     .port = std::to_string(server().tcp_port()),
                                     .user = "local-user",
                                     .password = "local-pass",
                                     .database = "local_db"},
                           .remote = {.host = "localhost",
                                      .port = "9999",
                                      .user = "remote-user",
                                      .password = "remote-pass",
                                      .database = "remote_db"},
                           .dial_timeout = absl::Seconds(2),
                           .read_timeout = absl::Seconds(7)};
  Log log;
  const Store store = Await(InitClickhouse(config));
  ASSERT_NE(store.local(), nullptr);
  ASSERT_NE(store.remote(), nullptr);
  const clickhouse::Options& local = store.local()->options();
  const clickhouse::Options& remote = store.remote()->options();
  EXPECT_EQ(local.addr, server().addr());
  EXPECT_EQ(local.user, "local-user");
  EXPECT_EQ(local.password, "local-pass");
  EXPECT_EQ(local.database, "local_db");
  EXPECT_EQ(remote.addr, "localhost:9999");
  EXPECT_EQ(remote.user, "remote-user");
  EXPECT_EQ(remote.password, "remote-pass");
  EXPECT_EQ(remote.database, "remote_db");
  for (const clickhouse::Options* o : {&local, &remote}) {
    EXPECT_EQ(o->dial_timeout, absl::Seconds(2));
    EXPECT_EQ(o->read_timeout, absl::Seconds(7));
  }
}

// The store reports through the observers it is handed: each handle's statements to its own
// observer, and every opened handle's pool to the watch.
TEST_F(StoreTest, StatementsAndPoolsGoToTheObserversHandedIn) {
  struct Counting : clickhouse::Observer {
    void StatementDone(clickhouse::StatementKind, bool, std::chrono::nanoseconds) override {
      ++statements;
    }
    void SlotWait() override {}
    void SlotWaitTimedOut() override {}
    std::atomic<int> statements{0};
  };
  const auto local = std::make_shared<Counting>();
  const auto remote = std::make_shared<Counting>();
  std::map<std::string, std::function<clickhouse::PoolStats()>> pools;
  StoreObservers observers{.local = local, .remote = remote};
  observers.watch_pool = [&pools](std::string_view handle,
                                  std::function<clickhouse::PoolStats()> stats) {
    pools[std::string(handle)] = std::move(stats);
  };
  const std::string db = Database("observed_db");
  const Store store = Await(InitClickhouse(
      {.local = HandleOn(server().tcp_port(), db), .remote = HandleOn(server().tcp_port())},
      observers));
  ASSERT_NE(store.remote(), nullptr);
  // Start-up's table creation ran on the local handle only.
  EXPECT_GT(local->statements.load(), 0);
  EXPECT_EQ(remote->statements.load(), 0);
  EXPECT_FALSE(Await(store.PingRemote(absl::Seconds(5))));
  EXPECT_EQ(remote->statements.load(), 1);

  ASSERT_EQ(pools.size(), 2u);
  EXPECT_GE(pools.at("local")().open, 1);
  // The probe has a connection of its own: the remote pool has not dialled one.
  EXPECT_EQ(pools.at("remote")().open, 0);
}

// The readiness probes: the local one fails while vin_cost_metrics is missing, and neither
// waits for a pool whose every slot a statement holds.
TEST_F(StoreTest, ProbesSeeAMissingTableAndDoNotWaitForABusyPool) {
  const std::string db = Database("probed_db");
  const Store store = Await(InitClickhouse(
      {.local = HandleOn(server().tcp_port(), db), .remote = HandleOn(server().tcp_port())}));
  EXPECT_FALSE(Await(store.PingLocal(absl::Seconds(5))));

  // Every slot of both pools held by a result nobody reads.
  std::vector<clickhouse::Rows> held;
  for (const auto& conn : {store.local(), store.remote()}) {
    for (int i = 0; i < conn->options().max_open_conns; ++i) {
      auto rows = Await(conn->Query("SELECT number FROM system.numbers LIMIT 100000000"));
      ASSERT_TRUE(rows.has_value()) << rows.error().Text();
      held.push_back(std::move(*rows));
    }
    ASSERT_EQ(conn->Stats().open, conn->options().max_open_conns);
  }
  // Within a bound far below the pools' slot wait (30 s), and the probes' bound of 2 s.
  EXPECT_FALSE(Await(store.PingLocal(absl::Seconds(2))));
  EXPECT_FALSE(Await(store.PingRemote(absl::Seconds(2))));
  held.clear();

  server().Client("DROP TABLE " + db + ".vin_cost_metrics");
  const errors::Error err = Await(store.PingLocal(absl::Seconds(5)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "local table vin_cost_metrics is missing");
  // The remote probe asks for nothing but an answer.
  EXPECT_FALSE(Await(store.PingRemote(absl::Seconds(5))));
}

TEST_F(StoreTest, PasswordsNeverReachTheLog) {
  // A wrong password for the local user makes the table creation fail with the server's
  // authentication error; neither password may appear anywhere in the log.
  StoreConfig config{.local = HandleOn(server().tcp_port()),
                     .remote = HandleOn(server().tcp_port())};
  config.local.password = "local-Pa55word-xyz";
  config.remote.password = "remote-Pa55word-xyz";
  Log log;
  EXPECT_NE(Await(InitClickhouse(config)).local(), nullptr);
  ASSERT_THAT(log.Find("error", "Failed to create tables"), SizeIs(1));
  for (const std::string& line : log.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("Pa55word")));
  }
}

// ---- operations without a handle ----

TEST_F(StoreTest, OperationsWithoutTheirHandleFailAtOnce) {
  const Instant now = timeutil::Now();
  // Each handle absent on its own: the other one, present, is never asked.
  const Store neither;
  const Store remote_only(nullptr, OpenConn(server(), "default"));
  const Store local_only(OpenConn(server(), "default"), nullptr);
  for (const Store* store : {&neither, &remote_only}) {
    auto writer = Await(store->OpenCostRecordWriter());
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().Text(), "local clickhouse not connected");
    EXPECT_EQ(Await(store->GetVinCostSummary("V", now, now)).error().Text(),
              "local clickhouse not connected");
    EXPECT_EQ(Await(store->GetFleetCostSummary(now, now, 10)).error().Text(),
              "local clickhouse not connected");
  }
  for (const Store* store : {&neither, &local_only}) {
    auto stream = Await(store->StreamActiveVins(now, now));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().Text(), "remote clickhouse not connected");
  }
}

// ---- the sample writer and the summaries ----

class SummaryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db_ = Database("summary_db");
    store_ = Store(OpenConn(server(), db_), nullptr);
    ASSERT_NE(store_.local(), nullptr);
    internal::TableCreation created;
    ASSERT_TRUE(fixture::CreateLocalTables(store_, &created));
    EXPECT_TRUE(created.without_ttl);  // 18.16
  }
  std::string Select(const std::string& sql) { return server().Client(sql); }

  std::string db_;
  Store store_;
};

constexpr int64_t kT0 = 1709251200;  // 2024-03-01 00:00:00 UTC

TEST_F(SummaryTest, WriterStoresEveryColumnAsGiven) {
  const std::string odd = "quo'te\\back\"slash";
  const std::vector<CostRecord> records = {
      {odd, At(kT0, Local(), 900'000'000), 0.1, 0.2, 0x1.0e5604189374cp-9, 0x1.13404ea4a8c16p-11,
       1},
      {"V2", At(kT0 + 60, Local()), 0.05, 0.1, 0.001375, 0.00035, 4000000000u},
  };
  ASSERT_TRUE(StoreSamples(store_, records));
  EXPECT_EQ(Select("SELECT hex(vin), toUInt32(timestamp), hex(reinterpretAsString(cpu_cores)), "
                   "hex(reinterpretAsString(memory_gb)), hex(reinterpretAsString(cloud_cost_usd)), "
                   "hex(reinterpretAsString(onprem_cost_usd)), pod_count FROM " +
                   db_ + ".vin_cost_metrics ORDER BY timestamp"),
            Hex(odd) + "\t" + std::to_string(kT0) + "\t" + StoredFloat64Hex(0.1) + "\t" +
                StoredFloat64Hex(0.2) + "\t" + StoredFloat64Hex(0x1.0e5604189374cp-9) + "\t" +
                StoredFloat64Hex(0x1.13404ea4a8c16p-11) + "\t1\n" + Hex("V2") + "\t" +
                std::to_string(kT0 + 60) + "\t" + StoredFloat64Hex(0.05) + "\t" +
                StoredFloat64Hex(0.1) + "\t" + StoredFloat64Hex(0.001375) + "\t" +
                StoredFloat64Hex(0.00035) + "\t4000000000\n");
}

TEST_F(SummaryTest, WriterIntoATableWithOtherColumnsWritesNothing) {
  const std::string db = Database("other_columns_db");
  server().Client("CREATE TABLE " + db +
                  ".vin_cost_metrics (vin String, timestamp DateTime, cost Float64) "
                  "ENGINE = MergeTree() ORDER BY vin");
  const Store other(OpenConn(server(), db), nullptr);
  const std::vector<CostRecord> records = {
      {"V1", At(kT0, Local()), 0.05, 0.1, 0.001375, 0.00035, 1}};
  {
    // The first sample does not fit the table: the INSERT is abandoned there.
    auto writer = Await(other.OpenCostRecordWriter());
    ASSERT_TRUE(writer.has_value()) << writer.error().Text();
    EXPECT_TRUE(Await(writer->Write(records)));
    EXPECT_EQ(writer->Stored(), 0u);
    EXPECT_TRUE(Await(writer->Close()));
    EXPECT_EQ(writer->Stored(), 0u);
  }
  EXPECT_FALSE(StoreSamples(other, records));
  EXPECT_EQ(Select("SELECT count() FROM " + db + ".vin_cost_metrics"), "0\n");

  // The handle is still good for the next statement.
  auto fleet = Await(other.GetFleetCostSummary(At(0, Local()), At(kT0 + 10, Local()), 10));
  EXPECT_FALSE(fleet.has_value());  // no cloud_cost_usd column: the server's error
  server().Client("DROP TABLE " + db + ".vin_cost_metrics");
  ASSERT_TRUE(fixture::CreateLocalTables(other));
  EXPECT_TRUE(StoreSamples(other, records));
  EXPECT_EQ(Select("SELECT count() FROM " + db + ".vin_cost_metrics"), "1\n");
}

// Binary-exact costs, so that the server's sums are exact whatever their order.
std::vector<CostRecord> Samples() {
  return {
      {"A", At(kT0, Local()), 0.5, 1.0, 4.0, 1.0, 1},
      {"A", At(kT0 + 900, Local()), 1.0, 2.0, 2.0, 0.5, 1},
      {"A", At(kT0 + 1800, Local()), 1.5, 3.0, 2.0, 0.5, 1},
      {"B", At(kT0 + 900, Local()), 0.25, 0.5, 16.0, 4.0, 1},
      {"C", At(kT0 + 1800, Local()), 0.5, 1.0, 1.0, 0.25, 1},
      {"x' OR '1'='1", At(kT0 + 900, Local()), 1, 1, 0.5, 0.5, 1},
      {"quo'te\\back", At(kT0 + 900, Local()), 1, 1, 7.0, 2.0, 1},
  };
}

TEST_F(SummaryTest, VinSummaryOverAnInclusiveWindow) {
  ASSERT_TRUE(StoreSamples(store_, Samples()));

  // Both ends equal sample timestamps: all three samples of A count.
  auto a = Await(store_.GetVinCostSummary("A", At(kT0, Local()), At(kT0 + 1800, Local())));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->vin, "A");
  EXPECT_EQ(absl::ToUnixSeconds(a->start_time.time), kT0);
  EXPECT_EQ(absl::ToUnixSeconds(a->end_time.time), kT0 + 1800);
  // The server's own zone, as it names it.
  EXPECT_EQ(a->start_time.zone.name + "\n", server().Client("SELECT timezone()"));
  EXPECT_EQ(a->total_cloud_cost, 8.0);
  EXPECT_EQ(a->total_onprem_cost, 2.0);
  EXPECT_EQ(a->avg_cpu_cores, 1.0);
  EXPECT_EQ(a->avg_memory_gb, 2.0);
  EXPECT_EQ(a->sample_count, 3u);
  EXPECT_EQ(a->cost_savings, 6.0);
  EXPECT_EQ(a->savings_percent, 75.0);

  // One second less at either end drops the sample there.
  auto inner = Await(store_.GetVinCostSummary("A", At(kT0 + 1, Local()), At(kT0 + 1799, Local())));
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->sample_count, 1u);
  EXPECT_EQ(absl::ToUnixSeconds(inner->start_time.time), kT0 + 900);

  // Dates parsed as midnight UTC (a named zone) select the same samples.
  auto day = Await(store_.GetVinCostSummary("A", *timeutil::ParseDate("2024-03-01"),
                                            *timeutil::ParseDate("2024-03-02")));
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->sample_count, 3u);
}

TEST_F(SummaryTest, VinSummaryMatchesOnlyTheExactVin) {
  ASSERT_TRUE(StoreSamples(store_, Samples()));
  auto odd =
      Await(store_.GetVinCostSummary("quo'te\\back", At(kT0, Local()), At(kT0 + 1800, Local())));
  ASSERT_TRUE(odd.has_value()) << odd.error().Text();
  EXPECT_EQ(odd->vin, "quo'te\\back");
  EXPECT_EQ(odd->total_cloud_cost, 7.0);

  // The injection attempt is a VIN of its own: only the one sample stored under it.
  auto injected =
      Await(store_.GetVinCostSummary("x' OR '1'='1", At(kT0, Local()), At(kT0 + 1800, Local())));
  ASSERT_TRUE(injected.has_value());
  EXPECT_EQ(injected->sample_count, 1u);
  EXPECT_EQ(injected->total_cloud_cost, 0.5);

  for (const char* vin : {"x' OR '1'='1' OR 'a'='a", "quo'te", "quo'te\\\\back", "a", ""}) {
    auto none = Await(store_.GetVinCostSummary(vin, At(kT0, Local()), At(kT0 + 1800, Local())));
    ASSERT_FALSE(none.has_value()) << vin;
    EXPECT_EQ(none.error().Text(), "sql: no rows in result set") << vin;
    EXPECT_TRUE(none.error().Is(clickhouse::ErrNoRows())) << vin;
  }
}

TEST_F(SummaryTest, FleetSummaryTotalsAndTopVins) {
  ASSERT_TRUE(StoreSamples(store_, Samples()));
  const Instant from = At(kT0, Local()), to = At(kT0 + 1800, Local());
  auto fleet = Await(store_.GetFleetCostSummary(from, to, 3));
  ASSERT_TRUE(fleet.has_value()) << fleet.error().Text();
  EXPECT_EQ(fleet->start_time.time, from.time);
  EXPECT_EQ(fleet->start_time.zone.kind, timeutil::ZoneKind::kLocal);
  EXPECT_EQ(fleet->end_time.time, to.time);
  EXPECT_EQ(fleet->total_cloud_cost, 32.5);
  EXPECT_EQ(fleet->total_onprem_cost, 8.75);
  EXPECT_EQ(fleet->total_savings, 23.75);
  EXPECT_EQ(fleet->savings_percent, 23.75 / 32.5 * 100);
  EXPECT_EQ(fleet->vehicle_count, 5u);
  ASSERT_TRUE(fleet->top_cost_vins.has_value());
  ASSERT_THAT(*fleet->top_cost_vins, SizeIs(3));
  const VinCostSummary& b = (*fleet->top_cost_vins)[0];
  EXPECT_EQ(b.vin, "B");
  EXPECT_EQ(b.total_cloud_cost, 16.0);
  EXPECT_EQ(b.cost_savings, 12.0);
  EXPECT_EQ(b.savings_percent, 75.0);
  EXPECT_EQ(b.sample_count, 1u);
  EXPECT_EQ(absl::ToUnixSeconds(b.start_time.time), kT0 + 900);
  EXPECT_EQ((*fleet->top_cost_vins)[1].vin, "A");
  EXPECT_EQ((*fleet->top_cost_vins)[1].avg_memory_gb, 2.0);
  EXPECT_EQ((*fleet->top_cost_vins)[1].sample_count, 3u);
  EXPECT_EQ((*fleet->top_cost_vins)[2].vin, "quo'te\\back");

  // The window's ends are inclusive here too.
  auto edge =
      Await(store_.GetFleetCostSummary(At(kT0 + 1800, Local()), At(kT0 + 1800, Local()), 10));
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->vehicle_count, 2u);
  EXPECT_EQ(edge->total_cloud_cost, 3.0);
}

TEST_F(SummaryTest, FleetSummaryOfAnEmptyWindow) {
  ASSERT_TRUE(StoreSamples(store_, Samples()));
  auto empty =
      Await(store_.GetFleetCostSummary(At(kT0 + 1801, Local()), At(kT0 + 90000, Local()), 10));
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(empty->total_cloud_cost, 0);
  EXPECT_EQ(empty->total_onprem_cost, 0);
  EXPECT_EQ(empty->total_savings, 0);
  EXPECT_EQ(empty->savings_percent, 0);
  EXPECT_EQ(empty->vehicle_count, 0u);
  EXPECT_FALSE(empty->top_cost_vins.has_value());
}

TEST_F(SummaryTest, FleetLimitZeroAndNegative) {
  ASSERT_TRUE(StoreSamples(store_, Samples()));
  auto zero = Await(store_.GetFleetCostSummary(At(kT0, Local()), At(kT0 + 1800, Local()), 0));
  ASSERT_TRUE(zero.has_value()) << zero.error().Text();
  EXPECT_EQ(zero->vehicle_count, 5u);
  EXPECT_FALSE(zero->top_cost_vins.has_value());

  // A negative limit goes to the server as written; whatever it answers, the call returns
  // cleanly and the handle keeps working.
  for (int64_t limit : {int64_t{-1}, std::numeric_limits<int64_t>::min()}) {
    auto negative =
        Await(store_.GetFleetCostSummary(At(kT0, Local()), At(kT0 + 1800, Local()), limit));
    if (negative.has_value()) {
      EXPECT_EQ(negative->vehicle_count, 5u);
    } else {
      EXPECT_FALSE(negative.error().Text().empty());
    }
    auto after = Await(store_.GetFleetCostSummary(At(kT0, Local()), At(kT0 + 1800, Local()), 1));
    ASSERT_TRUE(after.has_value()) << after.error().Text();
    ASSERT_TRUE(after->top_cost_vins.has_value());
    EXPECT_EQ((*after->top_cost_vins)[0].vin, "B");
  }
}

TEST_F(SummaryTest, InstantsOutsideTheDateTimeRangeAreClamped) {
  ASSERT_TRUE(StoreSamples(store_, Samples()));
  const struct {
    const char* name;
    Instant from, to;
  } cases[] = {
      {"dates", *timeutil::ParseDate("1900-01-01"), *timeutil::ParseDate("2200-01-01")},
      {"local", At(-10'000'000'000, Local()), At(10'000'000'000, Local())},
      {"tokyo", Instant{absl::FromUnixSeconds(-5'000'000'000), *timeutil::NamedZone("Asia/Tokyo")},
       Instant{absl::FromUnixSeconds(7'000'000'000), *timeutil::NamedZone("Asia/Tokyo")}},
  };
  for (const auto& c : cases) {
    auto fleet = Await(store_.GetFleetCostSummary(c.from, c.to, 10));
    ASSERT_TRUE(fleet.has_value()) << c.name << ": " << fleet.error().Text();
    EXPECT_EQ(fleet->vehicle_count, 5u) << c.name;
    EXPECT_EQ(fleet->total_cloud_cost, 32.5) << c.name;
    ASSERT_TRUE(fleet->top_cost_vins.has_value()) << c.name;
    EXPECT_THAT(*fleet->top_cost_vins, SizeIs(5)) << c.name;
    auto a = Await(store_.GetVinCostSummary("A", c.from, c.to));
    ASSERT_TRUE(a.has_value()) << c.name;
    EXPECT_EQ(a->sample_count, 3u) << c.name;
  }
}

// Vehicles whose costs add up to the same amount tie, whatever order the server adds them
// in, and come by VIN; pages of the ranking laid end to end are the whole ranking. Each
// tied vehicle has the costs 0.1, 0.2 and 0.3 in an order of its own, whose floating-point
// sums differ in their last bit (0.1 + 0.2 + 0.3 is not 0.3 + 0.2 + 0.1), and they reach
// the server in three inserts, each in its own order of VINs.
TEST_F(SummaryTest, RankingTiesByVinAndPagesAreStable) {
  std::vector<std::string> tied;
  for (int i = 0; i < 24; ++i) tied.push_back("T" + std::to_string(100 + i * 7 % 24));
  constexpr int kOrders[6][3] = {{1, 2, 3}, {3, 2, 1}, {2, 1, 3}, {1, 3, 2}, {2, 3, 1}, {3, 1, 2}};
  // Strides prime to 24 visit every tied VIN once per insert, each insert in its own order.
  constexpr int kStride[] = {5, 7, 11};
  for (int round = 0; round < 3; ++round) {
    std::vector<CostRecord> batch;
    for (int i = 0; i < 24; ++i) {
      const int v = (i * kStride[round]) % 24;
      const double cloud = 0.1 * kOrders[v % 6][round];
      batch.push_back({tied[v], At(kT0 + round * 900, Local()), 0.05, 0.1, cloud, 0.07, 1});
    }
    if (round == 1) {
      batch.push_back({"A-LESS", At(kT0 + 900, Local()), 0.05, 0.1, 0.6 - 1e-9, 0.07, 1});
      batch.push_back({"Z-MORE", At(kT0 + 900, Local()), 0.05, 0.1, 0.6 + 1e-9, 0.07, 1});
    }
    ASSERT_TRUE(StoreSamples(store_, batch));
  }
  std::sort(tied.begin(), tied.end());
  std::vector<std::string> ranking = {"Z-MORE"};
  ranking.insert(ranking.end(), tied.begin(), tied.end());
  ranking.push_back("A-LESS");

  const Instant from = At(kT0, Local()), to = At(kT0 + 1800, Local());
  auto page = [&](int64_t limit, int64_t offset) {
    auto fleet = Await(store_.GetFleetCostSummary(from, to, limit, offset));
    EXPECT_TRUE(fleet.has_value()) << fleet.error().Text();
    std::vector<std::string> vins;
    if (fleet && fleet->top_cost_vins) {
      for (const VinCostSummary& v : *fleet->top_cost_vins) vins.push_back(v.vin);
      EXPECT_EQ(fleet->vehicle_count, 26u);
    }
    return vins;
  };
  EXPECT_EQ(page(100, 0), ranking);
  std::vector<std::string> paged;
  for (int64_t offset = 0; offset < 26; offset += 5) {
    for (const std::string& vin : page(5, offset)) paged.push_back(vin);
  }
  EXPECT_EQ(paged, ranking);
  EXPECT_EQ(page(3, 24), (std::vector<std::string>{tied.back(), "A-LESS"}));
  // Past the end, or nothing asked for: no list at all.
  EXPECT_THAT(page(10, 26), IsEmpty());
  EXPECT_THAT(page(0, 3), IsEmpty());
  EXPECT_THAT(page(10, std::numeric_limits<int64_t>::max()), IsEmpty());
}

TEST_F(SummaryTest, VinListingByPrefix) {
  const std::vector<CostRecord> records = {
      {"ABC2", At(kT0 + 60, Local()), 0.05, 0.1, 0.5, 0.125, 1},
      {"ABC1", At(kT0, Local()), 0.05, 0.1, 1.0, 0.25, 1},
      {"ABC1", At(kT0 + 1800, Local()), 0.05, 0.1, 2.0, 0.5, 1},
      {"abc3", At(kT0 + 60, Local()), 0.05, 0.1, 0.25, 0.0625, 1},
      {"AB'C\\", At(kT0 + 60, Local()), 0.05, 0.1, 0.25, 0.0625, 1},
      {"AB%_", At(kT0 + 60, Local()), 0.05, 0.1, 0.25, 0.0625, 1},
      {"B1", At(kT0 + 60, Local()), 0.05, 0.1, 0.25, 0.0625, 1},
      // Outside the range on either side.
      {"ABC0", At(kT0 - 1, Local()), 0.05, 0.1, 0.25, 0.0625, 1},
      {"ABC9", At(kT0 + 1801, Local()), 0.05, 0.1, 0.25, 0.0625, 1},
  };
  ASSERT_TRUE(StoreSamples(store_, records));
  struct Case {
    std::string prefix;
    int64_t limit;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 100, {"AB%_", "AB'C\\", "ABC1", "ABC2", "B1", "abc3"}},
      {"ABC", 100, {"ABC1", "ABC2"}},
      {"abc", 100, {"abc3"}},
      {"ABC1", 100, {"ABC1"}},
      {"ABC12", 100, {}},
      // The prefix is bytes, never a pattern or part of the statement.
      {"AB'", 100, {"AB'C\\"}},
      {"AB'C\\", 100, {"AB'C\\"}},
      {"AB%", 100, {"AB%_"}},
      {"A%", 100, {}},
      {"A_", 100, {}},
      {"' OR '1'='1", 100, {}},
      {"", 2, {"AB%_", "AB'C\\"}},
      {"", 0, {}},
  };
  const Instant from = At(kT0, Local()), to = At(kT0 + 1800, Local());
  for (const Case& c : cases) {
    auto got = Await(store_.GetVins(from, to, c.prefix, c.limit));
    ASSERT_TRUE(got.has_value()) << c.prefix << ": " << got.error().Text();
    std::vector<std::string> vins;
    for (const records::VinListing& v : *got) vins.push_back(v.vin);
    EXPECT_EQ(vins, c.want) << "prefix " << c.prefix << ", limit " << c.limit;
  }
  auto abc1 = Await(store_.GetVins(from, to, "ABC1", 10));
  ASSERT_TRUE(abc1.has_value() && abc1->size() == 1);
  EXPECT_EQ((*abc1)[0].sample_count, 2u);
  EXPECT_EQ((*abc1)[0].total_cloud_cost, 3.0);
  EXPECT_EQ(Await(Store().GetVins(from, to, "", 10)).error().Text(),
            "local clickhouse not connected");
}

// ---- collected windows ----

// Every report at once over the same range: what each of them counts.
struct Reported {
  double fleet_cloud = 0;
  uint64_t fleet_vehicles = 0;
  std::vector<std::string> top;
  uint64_t a_samples = 0;
  bool c_found = false;
  double series_cloud = 0;
  uint64_t series_samples = 0;
  std::array<uint64_t, records::kBands.size()> latest_bands{};
  uint64_t listed_a_samples = 0;
  uint64_t band_samples = 0;
};

Reported Reports(const Store& store, const Instant& from, const Instant& to) {
  Reported r;
  auto fleet = Await(store.GetFleetCostSummary(from, to, 10));
  EXPECT_TRUE(fleet.has_value()) << fleet.error().Text();
  if (!fleet) return r;
  r.fleet_cloud = fleet->total_cloud_cost;
  r.fleet_vehicles = fleet->vehicle_count;
  for (const VinCostSummary& v : fleet->top_cost_vins.value_or(std::vector<VinCostSummary>{})) {
    r.top.push_back(v.vin);
  }
  auto a = Await(store.GetVinCostSummary("A", from, to));
  EXPECT_TRUE(a.has_value()) << a.error().Text();
  r.a_samples = a ? a->sample_count : 0;
  r.c_found = Await(store.GetVinCostSummary("C", from, to)).has_value();
  auto series = Await(store.GetCostSeries(from, to, records::SeriesStep::kDay, std::nullopt));
  EXPECT_TRUE(series.has_value()) << series.error().Text();
  for (const records::CostBucket& b :
       series ? series->buckets : std::vector<records::CostBucket>{}) {
    r.series_cloud += b.cloud_cost_usd;
    r.series_samples += b.sample_count;
  }
  auto listed = Await(store.GetVins(from, to, "A", 10));
  EXPECT_TRUE(listed.has_value()) << listed.error().Text();
  for (const records::VinListing& v : listed.value_or(std::vector<records::VinListing>{})) {
    if (v.vin == "A") r.listed_a_samples = v.sample_count;
  }
  auto bands = Await(store.GetCostSeries(from, to, records::SeriesStep::kDay, std::nullopt,
                                         records::SeriesBreakdown::kBand));
  EXPECT_TRUE(bands.has_value()) << bands.error().Text();
  for (const records::CostBucket& b : bands ? bands->buckets : std::vector<records::CostBucket>{}) {
    r.band_samples += b.sample_count;
  }
  auto latest = Await(store.GetLatestBands(from, to));
  EXPECT_TRUE(latest.has_value()) << latest.error().Text();
  if (latest) r.latest_bands = *latest;
  return r;
}

// The samples of Samples() lie at kT0 (A), kT0 + 900 (A, B and two odd VINs) and
// kT0 + 1800 (A, C). The table lists the second instant done after a failed attempt and
// the third started twice and never done; the first one it does not list at all.
TEST_F(SummaryTest, ReportsCountTheSamplesOfDoneWindowsAndOfInstantsNoWindowClaims) {
  ASSERT_TRUE(StoreSamples(store_, Samples()));
  const absl::Time t1 = absl::FromUnixSeconds(kT0 + 900), t2 = absl::FromUnixSeconds(kT0 + 1800);
  const absl::Time finished = absl::FromUnixSeconds(kT0 + 2000);
  for (auto [end, attempt] : {std::pair{t1, 0u}, {t1, 1u}, {t2, 0u}, {t2, 1u}}) {
    ASSERT_FALSE(Await(store_.StartWindow(end, attempt, end + absl::Seconds(attempt))));
  }
  ASSERT_FALSE(Await(store_.FinishWindow(t1, 1, t1 + absl::Seconds(1), finished, 4, 4)));

  const Instant from = At(kT0, Local()), to = At(kT0 + 1800, Local());
  const Reported partly = Reports(store_, from, to);
  // A 4.0 at kT0; A 2.0, B 16.0, 0.5 and 7.0 at kT0 + 900. Not A and C at kT0 + 1800.
  EXPECT_EQ(partly.fleet_cloud, 29.5);
  EXPECT_EQ(partly.fleet_vehicles, 4u);
  EXPECT_EQ(partly.top, (std::vector<std::string>{"B", "quo'te\\back", "A", "x' OR '1'='1"}));
  EXPECT_EQ(partly.a_samples, 2u);
  EXPECT_FALSE(partly.c_found);
  EXPECT_EQ(partly.series_cloud, 29.5);
  EXPECT_EQ(partly.series_samples, 5u);
  EXPECT_EQ(partly.band_samples, 5u);
  EXPECT_EQ(partly.listed_a_samples, 2u);
  // Every footprint here is nearest the high band's: the vehicles counted are the ones left.
  EXPECT_EQ(partly.latest_bands, (std::array<uint64_t, 3>{0, 0, 4}));

  // Done, the third instant counts too.
  ASSERT_FALSE(Await(store_.FinishWindow(t2, 1, t2 + absl::Seconds(1), finished, 2, 2)));
  const Reported all = Reports(store_, from, to);
  EXPECT_EQ(all.fleet_cloud, 32.5);
  EXPECT_EQ(all.fleet_vehicles, 5u);
  EXPECT_EQ(all.a_samples, 3u);
  EXPECT_TRUE(all.c_found);
  EXPECT_EQ(all.series_samples, 7u);
  EXPECT_EQ(all.band_samples, 7u);
  EXPECT_EQ(all.listed_a_samples, 3u);
  EXPECT_EQ(all.latest_bands, (std::array<uint64_t, 3>{0, 0, 5}));
}

TEST_F(SummaryTest, WindowsAreLoadedAsTheirEventsLeftThem) {
  const absl::Time t1 = absl::FromUnixSeconds(kT0 + 900), t2 = absl::FromUnixSeconds(kT0 + 1800),
                   t3 = absl::FromUnixSeconds(kT0 + 2700);
  auto none = Await(store_.LastDoneWindow());
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE(Await(store_.StartWindow(t1, 0, t1)));
  // Finished after the newer window was: a window collected late.
  ASSERT_FALSE(Await(store_.FinishWindow(t1, 0, t1, t3 + absl::Seconds(100), 7, 7)));
  ASSERT_FALSE(Await(store_.StartWindow(t2, 0, t2)));
  ASSERT_FALSE(Await(store_.StartWindow(t2, 1, t2 + absl::Seconds(10))));
  ASSERT_FALSE(Await(store_.StartWindow(t3, 0, t3)));
  ASSERT_FALSE(Await(store_.FinishWindow(t3, 0, t3, t3 + absl::Seconds(2), 0, 0)));

  auto all = Await(store_.LoadWindows(absl::FromUnixSeconds(kT0)));
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_THAT(*all, SizeIs(3));
  const struct {
    absl::Time end;
    bool done;
    uint32_t attempts;
  } want[] = {{t1, true, 1}, {t2, false, 2}, {t3, true, 1}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*all)[i].end, want[i].end) << i;
    EXPECT_EQ((*all)[i].done, want[i].done) << i;
    EXPECT_EQ((*all)[i].attempts, want[i].attempts) << i;
  }
  // Only the windows that end after the instant given.
  auto later = Await(store_.LoadWindows(t1));
  ASSERT_TRUE(later.has_value());
  ASSERT_THAT(*later, SizeIs(2));
  EXPECT_EQ((*later)[0].end, t2);

  auto done = Await(store_.LastDoneWindow());
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->newest_end, t3);
  EXPECT_EQ((*done)->last_finished, t3 + absl::Seconds(100));
  EXPECT_EQ((*done)->count, 2u);
  // What an operator reads.
  EXPECT_EQ(Select("SELECT toUInt32(window_end), state, attempt, toUInt32(finished_at), vins, "
                   "rows_stored FROM " +
                   db_ + ".vin_cost_windows WHERE window_end = " + std::to_string(kT0 + 900) +
                   " ORDER BY state"),
            std::to_string(kT0 + 900) + "\tstarted\t0\t0\t0\t0\n" + std::to_string(kT0 + 900) +
                "\tdone\t0\t" + std::to_string(kT0 + 2800) + "\t7\t7\n");

  auto newest = Await(store_.NewestSample());
  ASSERT_TRUE(newest.has_value());
  EXPECT_FALSE(newest->has_value());
  ASSERT_TRUE(StoreSamples(store_, Samples()));
  newest = Await(store_.NewestSample());
  ASSERT_TRUE(newest.has_value() && newest->has_value());
  EXPECT_EQ(**newest, t2);
}

// More rows than one block of the writer, so that some reach the server while the insert
// is still open.
std::vector<CostRecord> WindowSamples(int64_t at, int count) {
  std::vector<CostRecord> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({"W" + std::to_string(i), At(at, Local()), 0.05, 0.1, 0.001375, 0.00035, 1});
  }
  return out;
}

TEST_F(SummaryTest, ClearingAWindowWaitsForItsInsertAndRemovesOnlyItsRows) {
  ASSERT_TRUE(StoreSamples(store_, Samples()));
  const int64_t t = kT0 + 2700;
  const auto mutations = [&] {
    return Select("SELECT count() FROM system.mutations WHERE database = '" + db_ + "'");
  };

  // Nothing of the window stored: nothing to delete, and no mutation for it.
  auto empty = Await(store_.ClearWindow(absl::FromUnixSeconds(t), absl::Seconds(30)));
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(mutations(), "0\n");

  const std::vector<CostRecord> rows = WindowSamples(t, CostRecordWriter::kBlockRows + 10);
  auto writer = Await(store_.OpenCostRecordWriter(absl::FromUnixSeconds(t)));
  ASSERT_TRUE(writer.has_value()) << writer.error().Text();
  ASSERT_FALSE(Await(writer->Write(rows)));
  ASSERT_EQ(writer->Stored(), uint64_t{CostRecordWriter::kBlockRows});
  // The insert is open: its rows could still grow, so the window cannot be cleared yet.
  auto early = Await(store_.ClearWindow(absl::FromUnixSeconds(t), absl::Milliseconds(500)));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Text(), "an insert of window 2024-03-01T00:45:00Z still runs");
  // The insert of another window is no reason to wait.
  auto other = Await(store_.ClearWindow(absl::FromUnixSeconds(kT0), absl::Seconds(30)));
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_EQ(*other, 1u);

  ASSERT_FALSE(Await(writer->Close()));
  auto cleared = Await(store_.ClearWindow(absl::FromUnixSeconds(t), absl::Seconds(30)));
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Text();
  EXPECT_EQ(*cleared, rows.size());
  EXPECT_EQ(Select("SELECT toUInt32(timestamp) - " + std::to_string(kT0) + ", count() FROM " + db_ +
                   ".vin_cost_metrics GROUP BY timestamp ORDER BY timestamp"),
            "900\t4\n1800\t2\n");
}

// A deletion the server cannot finish (this one fails on every part, and 18.16 retries it
// for good): each clear waits for it and fails, and none starts a second one.
TEST_F(StoreTest, AClearStillDeletingIsWaitedForAndNotStartedAgain) {
  const std::string db = Database("stuck_mutation_db");
  const Store store(OpenConn(server(), db), nullptr);
  ASSERT_TRUE(fixture::CreateLocalTables(store));
  const int64_t t = kT0 + 900;
  ASSERT_TRUE(StoreSamples(store, WindowSamples(t, 10)));
  // Blocks every later mutation of the table behind it.
  server().Client("ALTER TABLE " + db + ".vin_cost_metrics DELETE WHERE throwIf(vin = 'W3') = 0");
  for (int i = 0; i < 2; ++i) {
    auto cleared = Await(store.ClearWindow(absl::FromUnixSeconds(t), absl::Milliseconds(800)));
    ASSERT_FALSE(cleared.has_value()) << i;
    EXPECT_EQ(cleared.error().Text(),
              "the rows of window 2024-03-01T00:15:00Z are still being deleted")
        << i;
  }
  EXPECT_EQ(server().Client("SELECT command FROM system.mutations WHERE database = '" + db +
                            "' AND is_done = 0 ORDER BY create_time, mutation_id"),
            "DELETE WHERE throwIf(vin = \\'W3\\') = 0\n"
            "DELETE WHERE timestamp = toDateTime(" +
                std::to_string(t) + ")\n");
  server().Client("DROP DATABASE " + db);
}

// ---- the activity query over the remote table's variants ----

struct RemoteVariant {
  const char* name;
  const char* vin_type;
  const char* order_by;
};

// Its parameterised instantiation is a separate suite from StoreTest, so it runs on its own
// server.
class ActiveVinsTest : public StoreTest, public ::testing::WithParamInterface<RemoteVariant> {};

TEST_P(ActiveVinsTest, CountsPerVinInsideTheWindowOpenAtItsStart) {
  const RemoteVariant& v = GetParam();
  const std::string db = Database(std::string("remote_") + v.name);
  server().Client("CREATE TABLE " + db + ".vehicle_signal (VIN " + v.vin_type +
                  ", timestamp DateTime, signal_name String, value Float64) "
                  "ENGINE = MergeTree() ORDER BY " +
                  v.order_by);
  // 17-character VINs, so that FixedString(17) holds them without padding.
  const std::string a = "1HGCM82633A004352", b = "WVWZZZ1JZXW000001", c = "JH4KA3250HC000123";
  const std::string insert = "INSERT INTO " + db + ".vehicle_signal (VIN, timestamp) ";
  const auto message = [&](const std::string& vin, int64_t t) {
    return "('" + vin + "', " + std::to_string(t) + ")";
  };
  // A: 3 messages, two of them exactly on the window's ends, of which only the one at its
  // end counts. B: 1001 messages inside and one just outside on either side. C: only
  // outside the window.
  server().Client(insert + "SELECT '" + b + "', toDateTime(" + std::to_string(kT0 + 1) +
                  " + number % 899) FROM system.numbers LIMIT 1001;\n" + insert + "VALUES " +
                  message(a, kT0) + ", " + message(a, kT0 + 450) + ", " + message(a, kT0 + 900) +
                  ", " + message(b, kT0 - 1) + ", " + message(b, kT0 + 901) + ", " +
                  message(c, kT0 - 3600) + "\n");
  if (std::string(v.vin_type).starts_with("Nullable")) {
    server().Client(insert + "SELECT CAST(NULL AS Nullable(String)), toDateTime(" +
                    std::to_string(kT0 + 10) + ") FROM system.numbers LIMIT 5");
  }

  const Store store(nullptr, OpenConn(server(), db));
  auto active = ReadActivity(store, At(kT0, Local()), At(kT0 + 900, Local()));
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  std::map<std::string, std::pair<uint64_t, int64_t>> got;
  for (const VinActivity& x : active->rows)
    got[x.vin] = {x.message_count, absl::ToUnixSeconds(x.last_seen.time)};
  const std::map<std::string, std::pair<uint64_t, int64_t>> want = {{a, {2, kT0 + 900}},
                                                                    {b, {1001, kT0 + 899}}};
  EXPECT_EQ(got, want);
  EXPECT_THAT(active->rows, SizeIs(2));
  // The null VINs group into one row, which is left out and counted.
  EXPECT_EQ(active->skipped, std::string(v.vin_type).starts_with("Nullable") ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ActiveVinsTest,
    ::testing::Values(RemoteVariant{"string", "String", "(VIN, timestamp)"},
                      RemoteVariant{"fixed", "FixedString(17)", "(VIN, timestamp)"},
                      RemoteVariant{"lowcard", "LowCardinality(String)", "(VIN, timestamp)"},
                      RemoteVariant{"nullable", "Nullable(String)", "timestamp"}),
    [](const auto& info) { return std::string(info.param.name); });

// VINs as another system's table may hold them: a FixedString's padding is stripped, and
// VINs the service does not take are left out and counted by why, with the first one's fault.
TEST_F(StoreTest, ActiveVinsAreCleanedAndTheOnesNotTakenCountedByWhy) {
  struct Case {
    const char* vin_type;
    // hex() of each VIN inserted, and the VINs expected back.
    std::vector<std::string> inserted;
    std::vector<std::string> want;
    SkippedRows skipped;
    std::vector<std::string> faults;  // of the rows left out
  };
  const std::string empty = "the VIN is empty", not_utf8 = "the VIN is not valid UTF-8";
  const std::string long_vin(65, 'L');
  const std::vector<Case> cases = {
      {"FixedString(20)",
       // "FX0" padded to 20; all NULs; an invalid UTF-8 byte; exactly 17 characters.
       {Hex("FX0"), "", Hex("FX\xff"), Hex("1HGCM82633A004352")},
       {"1HGCM82633A004352", "FX0"},
       {.empty = 1, .invalid_utf8 = 1},
       {empty, not_utf8}},
      {"String",
       {Hex(long_vin), Hex(std::string(64, 'M')), "", Hex("caf\xc3\x28"),
        Hex(std::string("A\0", 2))},
       // A String keeps its NUL: only a FixedString's padding is not the VIN's.
       {std::string("A\0", 2), std::string(64, 'M')},
       {.empty = 1, .too_long = 1, .invalid_utf8 = 1},
       {empty, "a VIN of 65 bytes, more than 64", not_utf8}},
      {"LowCardinality(FixedString(8))",
       {Hex("LC1"), Hex("LC2\xc0")},
       {"LC1"},
       {.invalid_utf8 = 1},
       {not_utf8}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vin_type);
    const std::string db = Database("remote_vins_" + std::to_string(n++));
    server().Client("CREATE TABLE " + db + ".vehicle_signal (VIN " + c.vin_type +
                    ", timestamp DateTime) ENGINE = MergeTree() ORDER BY timestamp");
    for (const std::string& hex : c.inserted) {
      server().Client("INSERT INTO " + db + ".vehicle_signal SELECT unhex('" + hex + "'), " +
                      std::to_string(kT0 + 10));
    }
    const Store store(nullptr, OpenConn(server(), db));
    auto active = ReadActivity(store, At(kT0, Local()), At(kT0 + 900, Local()));
    ASSERT_TRUE(active.has_value()) << active.error().Text();
    std::vector<std::string> got;
    for (const VinActivity& x : active->rows) got.push_back(x.vin);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    const SkippedRows& s = active->skipped_by_reason;
    EXPECT_EQ(s.unreadable, c.skipped.unreadable);
    EXPECT_EQ(s.empty, c.skipped.empty);
    EXPECT_EQ(s.too_long, c.skipped.too_long);
    EXPECT_EQ(s.invalid_utf8, c.skipped.invalid_utf8);
    EXPECT_EQ(active->skipped, c.skipped.Total());
    // The rows of a GROUP BY come in no set order: the first left out is one of them.
    EXPECT_THAT(active->first_skip_error, testing::AnyOfArray(c.faults));
  }
}

TEST_F(StoreTest, ActiveVinsQueryFailureIsWrapped) {
  const std::string db = Database("remote_missing");  // no vehicle_signal
  const Store store(nullptr, OpenConn(server(), db));
  auto active = ReadActivity(store, At(kT0, Local()), At(kT0 + 900, Local()));
  ASSERT_FALSE(active.has_value());
  EXPECT_THAT(active.error().Text(), StartsWith("failed to query active VINs: "));
  EXPECT_THAT(active.error().Text(), HasSubstr("vehicle_signal"));
  EXPECT_TRUE(active.error().Unwrap());
  EXPECT_EQ("failed to query active VINs: " + active.error().Unwrap().Text(),
            active.error().Text());
}

// ---- results the server cuts short ----

// A server whose user "limited" may read at most 100,000 rows of a result and gets an
// exception past that: the server sends the first blocks, then the exception, as a remote
// with such a profile does to a fleet larger than its limit.
class CutShortTest : public ::testing::Test {
 protected:
  // Twice the 100,000 rows that the limited user may read, so a full list goes over the limit with
  // room to spare.
  static constexpr int kVins = 200000;

  static void SetUpTestSuite() {
    server_ = std::make_unique<testutil::ClickHouseServer>(
        "UTC", testutil::UsersWithProfile("limited",
                                          "<max_result_rows>100000</max_result_rows>"
                                          "<result_overflow_mode>throw</result_overflow_mode>"));
  }
  // This fixture does not derive from StoreTest; its server has the extra user and lives only for
  // this suite.
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  static inline std::unique_ptr<testutil::ClickHouseServer> server_;
};

TEST_F(CutShortTest, AnActivityStreamCutShortFailsTheFetch) {
  server_->Client(
      "CREATE TABLE vehicle_signal (VIN String, timestamp DateTime) "
      "ENGINE = MergeTree() ORDER BY (VIN, timestamp)");
  server_->Client(
      "INSERT INTO vehicle_signal SELECT concat('WVWZZZ1', toString(1000000000 + "
      "number)), toDateTime(" +
      std::to_string(kT0 + 1) +
      " + number % 899) "
      "FROM system.numbers LIMIT " +
      std::to_string(kVins));

  // Within the limit the whole fleet arrives; past it, the fetch fails instead of giving the
  // part that came before the exception.
  auto all =
      ReadActivity(Store(nullptr, OpenConn(*server_)), At(kT0, Local()), At(kT0 + 900, Local()));
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_THAT(all->rows, SizeIs(kVins));

  const Store limited(nullptr, OpenConn(*server_, "default", "limited"));
  auto cut = ReadActivity(limited, At(kT0, Local()), At(kT0 + 900, Local()));
  ASSERT_FALSE(cut.has_value()) << cut->rows.size() << " rows and no error";
  EXPECT_THAT(cut.error().Text(), StartsWith("failed to query active VINs: code: 396"));
  EXPECT_THAT(cut.error().Text(), HasSubstr("Limit for result exceeded"));
  EXPECT_EQ(clickhouse::ServerErrorCode(cut.error()), 396);

  // The same through the stream: blocks come, then the error, and it stays.
  auto stream = Await(limited.StreamActiveVins(At(kT0, Local()), At(kT0 + 900, Local())));
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  uint64_t rows = 0;
  errors::Error failed;
  for (;;) {
    auto block = Await(stream->Next());
    if (!block) {
      failed = block.error();
      break;
    }
    if (block->empty()) break;
    rows += block->size();
  }
  EXPECT_GT(rows, 0u);
  EXPECT_LT(rows, static_cast<uint64_t>(kVins));
  EXPECT_THAT(failed.Text(), StartsWith("failed to query active VINs: code: 396"));
  auto again = Await(stream->Next());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), failed.Text());
}

TEST_F(CutShortTest, AFleetTopListCutShortFailsTheSummary) {
  ASSERT_TRUE(fixture::CreateLocalTables(Store(OpenConn(*server_), nullptr)));
  server_->Client(
      "INSERT INTO vin_cost_metrics SELECT concat('WVWZZZ1', toString(1000000000 + "
      "number)), toDateTime(" +
      std::to_string(kT0) +
      "), 0.05, 0.1, "
      "toFloat64(number % 1000), 0.5, 1 FROM system.numbers LIMIT " +
      std::to_string(kVins));
  const Store limited(OpenConn(*server_, "default", "limited"), nullptr);
  const Instant from = At(kT0, Local()), to = At(kT0 + 60, Local());

  // A short top list is within the limit; the whole fleet's is not, and the summary fails
  // rather than rank the first blocks as if they were the fleet.
  auto ten = Await(limited.GetFleetCostSummary(from, to, 10));
  ASSERT_TRUE(ten.has_value()) << ten.error().Text();
  EXPECT_EQ(ten->vehicle_count, static_cast<uint64_t>(kVins));
  ASSERT_TRUE(ten->top_cost_vins.has_value());
  EXPECT_THAT(*ten->top_cost_vins, SizeIs(10));

  auto cut = Await(limited.GetFleetCostSummary(from, to, kVins));
  ASSERT_FALSE(cut.has_value()) << cut->top_cost_vins.value_or(std::vector<VinCostSummary>{}).size()
                                << " top VINs and no error";
  EXPECT_THAT(cut.error().Text(), StartsWith("code: 396"));

  auto whole = Await(Store(OpenConn(*server_), nullptr).GetFleetCostSummary(from, to, kVins));
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  ASSERT_TRUE(whole->top_cost_vins.has_value());
  EXPECT_THAT(*whole->top_cost_vins, SizeIs(kVins));
  // The handle that saw the failure serves the next statement.
  EXPECT_TRUE(Await(limited.GetFleetCostSummary(from, to, 1)).has_value());
}

}  // namespace
}  // namespace store
