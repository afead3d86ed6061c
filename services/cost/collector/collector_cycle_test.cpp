// Collection cycles against real servers: the remote store on a second server, the local
// store on the first; every stored value checked bit for bit, and the log lines of the
// cycle and of the loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_conn.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/instant.h"
#include "pkg/testutil/log_capture.h"
#include "pkg/app/runtime.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/collector/collector.h"
#include "services/cost/store/store.h"
#include "services/cost/store/store_fixture.h"
#include "services/cost/telemetry/telemetry.h"

namespace collector {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testutil::Await;
using testutil::OpenConn;
using testutil::TsvRows;
using Log = testutil::LogCapture;

const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

std::string StoredHex(double v) { return testutil::StoredFloat64Hex(v); }

const Interval kQuarterHour = Interval::FromMinutes(15);

// The window ending at Unix second `end`, as a first attempt takes it.
DueWindow Window(int64_t end) { return DueWindow{.end = absl::FromUnixSeconds(end)}; }

// One cycle at the window ending now (a whole second), priced for 15 minutes.
CycleResult CollectNow(const store::Store& store, Interval interval = kQuarterHour,
                       DueWindow window = Window(std::time(nullptr))) {
  return Await(CollectMetrics(store, window, interval, costmodel::PriceList{}));
}

class CycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    local_ = std::make_unique<testutil::ClickHouseServer>("UTC");
    // Its user "limited" reads at most 100,000 rows of a result: past that the server
    // throws part-way through the stream. The default user has no such limit.
    remote_ = std::make_unique<testutil::ClickHouseServer>(
        "Asia/Tokyo",
        testutil::UsersWithProfile("limited",
                                   "<max_result_rows>100000</max_result_rows>"
                                   "<result_overflow_mode>throw</result_overflow_mode>"));
  }
  static void TearDownTestSuite() {
    local_.reset();
    remote_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(local_->ok());
    ASSERT_TRUE(remote_->ok());
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    local_db_ = "local_" + name;
    remote_db_ = "remote_" + name;
    store::fixture::FreshDatabase(*local_, local_db_);
    store::fixture::FreshDatabase(*remote_, remote_db_);
    store::fixture::CreateSignalTable(*remote_, remote_db_ + ".vehicle_signal");
    store_ = store::Store(OpenConn(*local_, local_db_), OpenConn(*remote_, remote_db_));
  }

  void CreateLocalTables() { ASSERT_TRUE(store::fixture::CreateLocalTables(store_)); }
  // The same local store without a remote one.
  store::Store LocalOnly() const { return store::Store(store_.local(), nullptr); }
  // `count` messages of `vin` spread over [first, first + spread).
  void Seed(const std::string& vin, int count, int64_t first, int spread) {
    store::fixture::SeedMessages(*remote_, remote_db_ + ".vehicle_signal", vin, count, first,
                                 spread);
  }
  std::string LocalCount() {
    return local_->Client("SELECT count() FROM " + local_db_ + ".vin_cost_metrics");
  }

  static inline std::unique_ptr<testutil::ClickHouseServer> local_, remote_;
  std::string local_db_, remote_db_;
  store::Store store_;
};

struct Band {
  std::string cpu, mem, cloud, onprem;
};
const Band kLow{StoredHex(0.05), StoredHex(0.1), StoredHex(0.001375), StoredHex(0.00035)};
const Band kMid{StoredHex(0x1.3333333333334p-4), StoredHex(0x1.3333333333334p-3),
                StoredHex(0x1.0e5604189374cp-9), StoredHex(0x1.13404ea4a8c16p-11)};
const Band kHigh{StoredHex(0.1), StoredHex(0.2), StoredHex(0.00275), StoredHex(0.0007)};

TEST_F(CycleTest, FullCycleStoresOneExactSamplePerActiveVin) {
  CreateLocalTables();
  const int64_t base = std::time(nullptr);
  const std::map<std::string, std::pair<int, const Band*>> active = {
      {"VIN0000000000001", {1, &kLow}},     {"VIN0000000000100", {100, &kLow}},
      {"VIN0000000000101", {101, &kMid}},   {"VIN0000000001000", {1000, &kMid}},
      {"VIN0000000001001", {1001, &kHigh}}, {"VIN0000000005000", {5000, &kHigh}},
  };
  for (const auto& [vin, want] : active) Seed(vin, want.first, base - 600, 540);
  // Outside the window: older than 15 minutes, and in the future.
  Seed("VIN0000000000100", 50, base - 2000, 60);
  Seed("VIN0000000000100", 50, base + 3600, 60);
  Seed("VIN00000000000LD", 7, base - 2000, 60);
  Seed("VIN0000000FUTURE", 7, base + 3600, 60);
  // One message a second around both ends of the window: which of them the cycle counts
  // shows the window it asked for.
  remote_->Client("INSERT INTO " + remote_db_ +
                  ".vehicle_signal (VIN, timestamp) SELECT concat('EDGE', toString(number)), "
                  "toDateTime(" +
                  std::to_string(base - 1000) +
                  " + number) "
                  "FROM system.numbers LIMIT 1300");

  Log log;
  const int64_t end = std::time(nullptr);
  const CycleResult result = CollectNow(store_, kQuarterHour, Window(end));
  EXPECT_TRUE(result.done);
  EXPECT_FALSE(result.unfinished);

  const auto rows = TsvRows(local_->Client(
      "SELECT vin, toUInt32(timestamp), hex(reinterpretAsString(cpu_cores)), "
      "hex(reinterpretAsString(memory_gb)), hex(reinterpretAsString(cloud_cost_usd)), "
      "hex(reinterpretAsString(onprem_cost_usd)), pod_count FROM " +
      local_db_ + ".vin_cost_metrics ORDER BY vin"));
  std::set<std::string> timestamps;
  std::set<int64_t> edges;
  std::set<std::string> vins;
  for (const auto& r : rows) {
    ASSERT_THAT(r, SizeIs(7));
    EXPECT_TRUE(vins.insert(r[0]).second) << "two samples for " << r[0];
    timestamps.insert(r[1]);
    EXPECT_EQ(r[6], "1") << r[0];
    const Band* band = &kLow;
    if (r[0].starts_with("EDGE")) {
      edges.insert(base - 1000 + std::stoll(r[0].substr(4)));
    } else {
      ASSERT_TRUE(active.count(r[0])) << "unexpected sample for " << r[0];
      band = active.at(r[0]).second;
    }
    EXPECT_EQ(r[2], band->cpu) << r[0];
    EXPECT_EQ(r[3], band->mem) << r[0];
    EXPECT_EQ(r[4], band->cloud) << r[0];
    EXPECT_EQ(r[5], band->onprem) << r[0];
  }
  for (const auto& [vin, want] : active) EXPECT_TRUE(vins.count(vin)) << vin;

  // The window's end is every sample's timestamp; the window is the 15 minutes ending at
  // it, open at its start and closed at its end, at whole seconds.
  ASSERT_THAT(timestamps, SizeIs(1));
  const int64_t t = std::stoll(*timestamps.begin());
  EXPECT_EQ(t, end);
  ASSERT_FALSE(edges.empty());
  EXPECT_EQ(*edges.begin(), t - 899);
  EXPECT_EQ(*edges.rbegin(), t);
  EXPECT_EQ(edges.size(), 900u);

  const std::string stored = std::to_string(rows.size());
  EXPECT_THAT(log.Find("debug", "Collecting metrics from remote ClickHouse"), SizeIs(1));
  const auto done = log.Find("info", "Collected and stored cost metrics for " + stored + " VINs");
  ASSERT_THAT(done, SizeIs(1));
  // The line names its window, in UTC.
  EXPECT_THAT(done[0], testing::StartsWith("{\"level\":\"info\",\"window\":\"" +
                                           timeutil::FormatRFC3339(testutil::At(end)) + "\","));
  EXPECT_EQ(rows.size(), active.size() + 900);
  // The window is recorded started, then done with what it stored.
  EXPECT_EQ(local_->Client("SELECT state, attempt, finished_at >= started_at, vins, rows_stored "
                           "FROM " +
                           local_db_ + ".vin_cost_windows WHERE window_end = " +
                           std::to_string(end) + " ORDER BY state"),
            "started\t0\t0\t0\t0\ndone\t0\t1\t" + stored + "\t" + stored + "\n");
}

// The window stays 15 minutes at any interval; the price follows the interval, so the
// fleet's cost per day does not depend on how often it is sampled.
TEST_F(CycleTest, SamplesArePricedForTheInterval) {
  CreateLocalTables();
  Seed("VIN00000000HIGH1", 5000, std::time(nullptr) - 600, 540);
  for (const int minutes : {1, 60}) {
    local_->Client("TRUNCATE TABLE " + local_db_ + ".vin_cost_metrics");
    EXPECT_TRUE(CollectNow(store_, Interval::FromMinutes(minutes)).done);
    const auto rows =
        TsvRows(local_->Client("SELECT cpu_cores, cloud_cost_usd, onprem_cost_usd FROM " +
                               local_db_ + ".vin_cost_metrics"));
    ASSERT_THAT(rows, SizeIs(1)) << minutes;
    // The high band's 15-minute prices are 0.00275 and 0.0007.
    const double scale = minutes / 15.0;
    EXPECT_EQ(std::stod(rows[0][0]), 0.1) << minutes;
    EXPECT_NEAR(std::stod(rows[0][1]), 0.00275 * scale, 1e-15) << minutes;
    EXPECT_NEAR(std::stod(rows[0][2]), 0.0007 * scale, 1e-15) << minutes;
  }
}

TEST_F(CycleTest, NoActiveVinWritesNothing) {
  CreateLocalTables();
  Seed("VIN00000000000LD", 3, std::time(nullptr) - 3600, 60);
  Log log;
  const int64_t end = std::time(nullptr);
  EXPECT_TRUE(CollectNow(store_, kQuarterHour, Window(end)).done);
  EXPECT_THAT(log.Find("debug", "No active VINs found"), SizeIs(1));
  EXPECT_EQ(LocalCount(), "0\n");
  // A window without activity is done all the same: nothing of it is due any more.
  EXPECT_EQ(local_->Client(
                "SELECT vins, rows_stored FROM " + local_db_ +
                ".vin_cost_windows WHERE state = 'done' AND window_end = " + std::to_string(end)),
            "0\t0\n");
  for (const std::string& line : log.Lines()) {
    EXPECT_FALSE(line.starts_with("{\"level\":\"error\"")) << line;
    EXPECT_FALSE(line.starts_with("{\"level\":\"info\"")) << line;
  }
}

TEST_F(CycleTest, FailedRemoteQueryEndsTheCycle) {
  CreateLocalTables();
  remote_->Client("DROP TABLE " + remote_db_ + ".vehicle_signal");
  Log log;
  const CycleResult result = CollectNow(store_);
  const auto failed = log.Find("error", "Failed to fetch active VINs from remote ClickHouse");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(Log::ErrorText(failed[0]), StartsWith("failed to query active VINs: "));
  EXPECT_EQ(LocalCount(), "0\n");
  // Due still, with its attempt taken, and nothing to clear: no sample was written.
  EXPECT_FALSE(result.done);
  EXPECT_TRUE(result.recorded);
  EXPECT_FALSE(result.unfinished);
}

TEST_F(CycleTest, AFailedInsertLeavesTheWindowDueAndItsNextAttemptStoresIt) {
  local_->Client("CREATE TABLE " + local_db_ +
                 ".vin_cost_metrics (vin String, timestamp DateTime, total Float64) "
                 "ENGINE = MergeTree() ORDER BY vin");
  const int64_t base = std::time(nullptr);
  Seed("VIN0000000000007", 7, base - 300, 60);
  Seed("VIN0000000000500", 500, base - 300, 60);

  Log first;
  DueWindow window = Window(base);
  const CycleResult failed_cycle = CollectNow(store_, kQuarterHour, window);
  const auto failed = first.Find("error", "Failed to insert cost records");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_FALSE(Log::ErrorText(failed[0]).empty());
  EXPECT_EQ(LocalCount(), "0\n");
  EXPECT_FALSE(failed_cycle.done);

  // The table is put right; the window's next attempt stores it.
  local_->Client("DROP TABLE " + local_db_ + ".vin_cost_metrics");
  CreateLocalTables();
  window.attempt = 1;
  window.unfinished = failed_cycle.unfinished;
  Log second;
  EXPECT_TRUE(CollectNow(store_, kQuarterHour, window).done);
  EXPECT_THAT(second.Find("info", "Collected and stored cost metrics for 2 VINs"), SizeIs(1));
  EXPECT_EQ(local_->Client("SELECT vin, count(), min(timestamp) = max(timestamp) FROM " +
                           local_db_ + ".vin_cost_metrics GROUP BY vin ORDER BY vin"),
            "VIN0000000000007\t1\t1\nVIN0000000000500\t1\t1\n");
}

// A fleet of several blocks: priced and stored as it arrives, by one INSERT, and counted
// once in the cycle's line.
TEST_F(CycleTest, AFleetOfManyBlocksIsStoredByOneInsert) {
  CreateLocalTables();
  const int64_t base = std::time(nullptr);
  constexpr int kVins = 150000;  // more than two blocks of the insert
  // Every VIN once, and every seventh 500 times more, so that bands vary within blocks.
  const std::string vin = "concat('WVWZZZ1', toString(1000000000 + ";
  const std::string at = "toDateTime(" + std::to_string(base - 300) + " + number % 200)";
  remote_->Client("INSERT INTO " + remote_db_ + ".vehicle_signal SELECT " + vin + "number)), " +
                  at + ", 'speed', 0 FROM system.numbers LIMIT " + std::to_string(kVins));
  remote_->Client("INSERT INTO " + remote_db_ + ".vehicle_signal SELECT " + vin +
                  "number % 21429 * 7)), " + at + ", 'speed', 0 FROM system.numbers LIMIT " +
                  std::to_string(500 * 21429));
  // The server's count of INSERT statements (system.events lists only counters above 0).
  const auto inserts = [&] {
    return local_->Client("SELECT sum(value) FROM system.events WHERE event = 'InsertQuery'");
  };
  const std::string before = inserts();
  Log log;
  EXPECT_TRUE(CollectNow(store_).done);
  ASSERT_THAT(log.Find("info", "Collected and stored cost metrics for 150000 VINs"), SizeIs(1))
      << testing::PrintToString(log.Lines());
  // The samples' one, and the window's start and done records.
  EXPECT_EQ(std::stoll(inserts()) - std::stoll(before), 3);
  EXPECT_EQ(local_->Client("SELECT count(), uniqExact(vin), countIf(cpu_cores = 0.05), "
                           "countIf(cpu_cores = 1.5 * 0.05), countIf(cpu_cores = 0.1), "
                           "uniqExact(timestamp) FROM " +
                           local_db_ + ".vin_cost_metrics"),
            "150000\t150000\t128571\t21429\t0\t1\n");
}

// The remote server dies while its rows stream in: what came before is stored, the error
// line says how many rows that is, and no success is reported.
TEST_F(CycleTest, ARemoteLostPartWayStoresWhatCameAndSaysHowMuch) {
  CreateLocalTables();
  const int64_t base = std::time(nullptr);
  constexpr int kVins = 3000000;  // seconds of streaming, time enough to cut it
  remote_->Client(
      "INSERT INTO " + remote_db_ + ".vehicle_signal SELECT concat('WVWZZZ1', toString(" +
      "1000000000 + number)), toDateTime(" + std::to_string(base - 300) +
      " + number % 200), 'speed', 0 FROM system.numbers LIMIT " + std::to_string(kVins));
  Log log;
  const costmodel::PriceList prices;  // outlives the cycle, which holds it by reference
  const DueWindow window = Window(base);
  auto cycle = boost::asio::co_spawn(app::IoThreads::Get().At(0),
                                     CollectMetrics(store_, window, kQuarterHour, prices),
                                     boost::asio::use_future);
  // The insert starts with the first rows; kill the remote then.
  bool inserting = false;
  for (int i = 0; i < 600 && !inserting; ++i) {
    inserting = local_->Client(
                    "SELECT count() FROM system.processes WHERE query LIKE "
                    "'INSERT INTO vin_cost_metrics%'") == "1\n";
    if (!inserting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(inserting);
  ASSERT_EQ(kill(remote_->pid(), SIGKILL), 0);
  ASSERT_EQ(cycle.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const CycleResult result = cycle.get();
  EXPECT_FALSE(result.done);
  EXPECT_TRUE(result.unfinished);
  ASSERT_TRUE(remote_->Stop());
  ASSERT_TRUE(remote_->Start());

  EXPECT_THAT(
      log.Find("info", "Collected and stored cost metrics for " + std::to_string(kVins) + " VINs"),
      IsEmpty());
  const auto failed = log.Find("error", "Failed to fetch active VINs from remote ClickHouse");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(Log::ErrorText(failed[0]), StartsWith("failed to query active VINs: "));
  const std::string key = "\"rows_stored\":";
  const std::size_t at = failed[0].find(key);
  ASSERT_NE(at, std::string::npos) << failed[0];
  const int64_t stored = std::stoll(failed[0].substr(at + key.size()));
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, kVins);
  EXPECT_EQ(
      local_->Client("SELECT count(), uniqExact(vin) FROM " + local_db_ + ".vin_cost_metrics"),
      std::to_string(stored) + "\t" + std::to_string(stored) + "\n");
}

// A remote that throws its result-row limit part-way: the rows before the exception are
// stored and counted in the error line, and no cycle reports success for a partial fleet.
TEST_F(CycleTest, ARemoteThatThrowsPartWayIsAFailedFetch) {
  CreateLocalTables();
  constexpr int kVins = 200000;
  remote_->Client(
      "INSERT INTO " + remote_db_ + ".vehicle_signal SELECT concat('WVWZZZ1', toString(" +
      "1000000000 + number)), toDateTime(" + std::to_string(std::time(nullptr) - 300) +
      " + number % 200), 'speed', 0 FROM system.numbers LIMIT " + std::to_string(kVins));
  const store::Store limited(store_.local(), OpenConn(*remote_, remote_db_, "limited"));
  Log log;
  DueWindow window = Window(std::time(nullptr));
  const CycleResult result = CollectNow(limited, kQuarterHour, window);
  EXPECT_FALSE(result.done);
  EXPECT_TRUE(result.unfinished);
  for (const std::string& line : log.Lines()) {
    EXPECT_FALSE(line.starts_with("{\"level\":\"info\"")) << line;
  }
  const auto failed = log.Find("error", "Failed to fetch active VINs from remote ClickHouse");
  ASSERT_THAT(failed, SizeIs(1)) << testing::PrintToString(log.Lines());
  EXPECT_THAT(Log::ErrorText(failed[0]), StartsWith("failed to query active VINs: code: 396"));
  const std::string key = "\"rows_stored\":";
  const std::size_t at = failed[0].find(key);
  ASSERT_NE(at, std::string::npos) << failed[0];
  const int64_t stored = std::stoll(failed[0].substr(at + key.size()));
  EXPECT_LT(stored, kVins);
  EXPECT_EQ(LocalCount(), std::to_string(stored) + "\n");

  // The report leaves the half-stored window out.
  auto fleet = Await(store_.GetFleetCostSummary(testutil::At(0),
                                                testutil::At(absl::ToUnixSeconds(window.end)), 0));
  ASSERT_TRUE(fleet.has_value()) << fleet.error().Text();
  EXPECT_EQ(fleet->vehicle_count, 0u);

  // The same remote through an unlimited user: the window's next attempt first clears what
  // the failed one stored, then stores the whole fleet once.
  window.attempt = 1;
  window.unfinished = true;
  Log next;
  EXPECT_TRUE(CollectNow(store_, kQuarterHour, window).done);
  const auto cleared = next.Find("info", "Cleared the samples an unfinished attempt had stored");
  ASSERT_THAT(cleared, SizeIs(1));
  EXPECT_THAT(cleared[0], testing::HasSubstr("\"rows_cleared\":" + std::to_string(stored) + ","));
  EXPECT_THAT(next.Find("info", "Collected and stored cost metrics for 200000 VINs"), SizeIs(1));
  EXPECT_EQ(
      local_->Client("SELECT count(), uniqExact(vin) FROM " + local_db_ + ".vin_cost_metrics"),
      "200000\t200000\n");
  fleet = Await(store_.GetFleetCostSummary(testutil::At(0),
                                           testutil::At(absl::ToUnixSeconds(window.end)), 0));
  ASSERT_TRUE(fleet.has_value()) << fleet.error().Text();
  EXPECT_EQ(fleet->vehicle_count, 200000u);
}

// Rows the collector cannot read are vehicles missing from the cycle: whatever their cause,
// the cycle says how many in one error line with the first reason, stores the rows it could
// read, and a remote put right is collected whole by the next cycle.
TEST_F(CycleTest, UnreadableRemoteRowsAreCountedInOneErrorLine) {
  CreateLocalTables();
  const int64_t base = std::time(nullptr) - 300;
  const std::string table = remote_db_ + ".vehicle_signal";
  const struct {
    const char* name;
    const char* columns;  // of vehicle_signal
    std::string rows;     // an INSERT's SELECT
    int skipped, stored;
    const char* first_error;  // part of the first scan error
  } cases[] = {
      {"VIN as UInt64", "VIN UInt64, timestamp DateTime",
       "SELECT 1000 + number % 10, toDateTime(" + std::to_string(base) + ") FROM numbers(50)", 10,
       0, "(VIN UInt64)"},
      {"timestamp as UInt32", "VIN String, timestamp UInt32",
       "SELECT concat('VIN', toString(number % 10)), " + std::to_string(base) + " FROM numbers(50)",
       10, 0, "(last_seen UInt32)"},
      {"null VINs among good ones", "VIN Nullable(String), timestamp DateTime",
       "SELECT if(number % 3 = 0, NULL, concat('VIN', toString(number % 3))), toDateTime(" +
           std::to_string(base) + ") FROM numbers(30)",
       1, 2, "NULL"},
      // VINs the service does not take: empty, longer than 64 bytes, not UTF-8.
      {"VINs not taken", "VIN String, timestamp DateTime",
       "SELECT arrayElement(['', '" + std::string(65, 'L') +
           "', unhex('FF41'), 'GOOD1', 'GOOD2'], number % 5 + 1), toDateTime(" +
           std::to_string(base) + ") FROM numbers(10)",
       3, 2, "the VIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_->Client("TRUNCATE TABLE " + local_db_ + ".vin_cost_metrics");
    remote_->Client("DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (" + c.columns +
                    ") ENGINE = Log");
    remote_->Client("INSERT INTO " + table + " " + c.rows);
    Log log;
    EXPECT_TRUE(CollectNow(store_).done);
    const auto skipped = log.Find("error", "Skipped active VIN rows that could not be read");
    ASSERT_THAT(skipped, SizeIs(1)) << testing::PrintToString(log.Lines());
    EXPECT_THAT(skipped[0],
                testing::HasSubstr("\"rows_skipped\":" + std::to_string(c.skipped) + ","));
    // And by why: the VINs not taken apart from the rows that could not be read.
    const bool not_taken = std::string_view(c.name) == "VINs not taken";
    EXPECT_THAT(skipped[0],
                testing::HasSubstr(not_taken ? R"("unreadable":0,"empty":1,"too_long":1,)"
                                               R"("invalid_utf8":1,)"
                                             : R"("unreadable":)" + std::to_string(c.skipped) +
                                                   R"(,"empty":0,"too_long":0,"invalid_utf8":0,)"));
    EXPECT_THAT(Log::ErrorText(skipped[0]), testing::HasSubstr(c.first_error));
    EXPECT_EQ(LocalCount(), std::to_string(c.stored) + "\n");
    if (c.stored == 0) {
      EXPECT_THAT(log.Find("debug", "No active VINs found"), SizeIs(1));
    } else {
      EXPECT_THAT(log.Find("info", "Collected and stored cost metrics for " +
                                       std::to_string(c.stored) + " VINs"),
                  SizeIs(1));
    }
  }

  // Put right, the remote's next cycle collects every vehicle and skips nothing.
  remote_->Client("DROP TABLE " + table + "; CREATE TABLE " + table +
                  " (VIN String, timestamp DateTime) ENGINE = Log");
  remote_->Client("INSERT INTO " + table +
                  " SELECT concat('VIN', toString(number % 10)), toDateTime(" +
                  std::to_string(base) + ") FROM numbers(50)");
  local_->Client("TRUNCATE TABLE " + local_db_ + ".vin_cost_metrics");
  Log log;
  EXPECT_TRUE(CollectNow(store_).done);
  EXPECT_THAT(log.Find("info", "Collected and stored cost metrics for 10 VINs"), SizeIs(1));
  EXPECT_THAT(log.Find("error", "Skipped active VIN rows that could not be read"), IsEmpty());
  EXPECT_EQ(LocalCount(), "10\n");
}

// The remote table dropped between cycles: the cycle fails with the server's word for it,
// and once the table is back the next cycle is normal.
TEST_F(CycleTest, ARemoteTableDroppedAndPutBack) {
  CreateLocalTables();
  Seed("VIN0000000000007", 7, std::time(nullptr) - 300, 60);
  const int64_t end = std::time(nullptr);
  Log first;
  EXPECT_TRUE(CollectNow(store_, kQuarterHour, Window(end)).done);
  ASSERT_THAT(first.Find("info", "Collected and stored cost metrics for 1 VINs"), SizeIs(1));

  remote_->Client("DROP TABLE " + remote_db_ + ".vehicle_signal");
  Log dropped;
  EXPECT_FALSE(CollectNow(store_, kQuarterHour, Window(end + 1)).done);
  const auto failed = dropped.Find("error", "Failed to fetch active VINs from remote ClickHouse");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(Log::ErrorText(failed[0]), StartsWith("failed to query active VINs: code: 60"));
  EXPECT_THAT(Log::ErrorText(failed[0]), testing::HasSubstr("vehicle_signal"));

  store::fixture::CreateSignalTable(*remote_, remote_db_ + ".vehicle_signal");
  Seed("VIN0000000000008", 8, std::time(nullptr) - 300, 60);
  Log back;
  EXPECT_TRUE(CollectNow(store_, kQuarterHour, Window(end + 2)).done);
  EXPECT_THAT(back.Find("info", "Collected and stored cost metrics for 1 VINs"), SizeIs(1));
  EXPECT_EQ(local_->Client("SELECT vin FROM " + local_db_ + ".vin_cost_metrics ORDER BY vin"),
            "VIN0000000000007\nVIN0000000000008\n");
}

// The cycles counted with `outcome` so far, from the service's metrics.
double CyclesCounted(const std::string& outcome) {
  const std::string series = "cost_collector_cycles_total{outcome=\"" + outcome + "\"} ";
  const std::string text = telemetry::Registry().Exposition();
  const std::size_t at = text.find("\n" + series);
  return at == std::string::npos ? -1 : std::stod(text.substr(at + 1 + series.size()));
}

// A local store that is down when the service starts: every cycle first tries the tables
// again, with the start-up's error line while the store is down (and counts as a table
// error), and the first cycle that finds it up creates them and stores its whole fleet.
// Once created they are left alone.
TEST_F(CycleTest, TablesOfALocalStoreThatCameUpLateAreCreatedByTheNextCycle) {
  const int64_t base = std::time(nullptr);
  Seed("VIN0000000000007", 7, base - 300, 60);
  Seed("VIN0000000000500", 500, base - 300, 60);
  Seed("VIN0000000005000", 5000, base - 300, 60);
  ASSERT_TRUE(local_->Stop());
  Log start;
  const store::Store store = Await(
      store::InitClickhouse({.local = store::fixture::HandleOn(local_->tcp_port(), local_db_),
                             .remote = store::fixture::HandleOn(remote_->tcp_port(), remote_db_)}));
  ASSERT_THAT(start.Find("error", "Failed to create tables"), SizeIs(1));
  const std::string start_error = Log::ErrorText(start.Find("error", "Failed to create tables")[0]);
  EXPECT_THAT(start_error, StartsWith("failed to create vin_cost_metrics table: "));
  EXPECT_TRUE(store.TablesPending());

  const double table_errors = CyclesCounted("table_error");
  for (int down = 0; down < 2; ++down) {
    Log log;
    EXPECT_FALSE(CollectNow(store).done);
    std::vector<std::string> messages;
    for (const std::string& line : log.Lines()) {
      messages.push_back(line.substr(line.rfind("\"message\":\"")));
    }
    // The table line first; the cycle then goes on and fails where its samples would go.
    EXPECT_THAT(messages, ElementsAre("\"message\":\"Collecting metrics from remote ClickHouse\"}",
                                      "\"message\":\"Failed to create tables\"}",
                                      "\"message\":\"Failed to insert cost records\"}"))
        << down;
    const auto failed = log.Find("error", "Failed to create tables");
    ASSERT_THAT(failed, SizeIs(1));
    EXPECT_EQ(Log::ErrorText(failed[0]), start_error);
    EXPECT_TRUE(store.TablesPending());
  }

  EXPECT_EQ(CyclesCounted("table_error"), table_errors + 2);

  ASSERT_TRUE(local_->Start());
  const double successes = CyclesCounted("success");
  Log up;
  EXPECT_TRUE(CollectNow(store).done);
  EXPECT_THAT(up.Find("error", "Failed to create tables"), IsEmpty());
  // The same TTL decision as at start-up: this server (18.16) has none.
  EXPECT_THAT(up.Find("error", "Local ClickHouse does not support TTL, samples will not expire"),
              SizeIs(1));
  EXPECT_THAT(up.Find("info", "Collected and stored cost metrics for 3 VINs"), SizeIs(1));
  EXPECT_FALSE(store.TablesPending());
  EXPECT_EQ(CyclesCounted("success"), successes + 1);
  EXPECT_EQ(CyclesCounted("table_error"), table_errors + 2);
  EXPECT_EQ(
      local_->Client("SELECT name, engine, sorting_key FROM system.tables WHERE database = '" +
                     local_db_ + "' ORDER BY name"),
      "vin_cost_by_day\tAggregatingMergeTree\tday, vin, band\n"
      "vin_cost_by_day_mv\tMaterializedView\t\n"
      "vin_cost_by_hour\tAggregatingMergeTree\thour, vin, band\n"
      "vin_cost_by_hour_mv\tMaterializedView\t\n"
      "vin_cost_hourly\tSummingMergeTree\tvin, hour\n"
      "vin_cost_metrics\tMergeTree\tvin, timestamp\n"
      "vin_cost_rollup_fill\tMergeTree\tat\n"
      "vin_cost_windows\tMergeTree\twindow_end, state, attempt\n");
  EXPECT_EQ(local_->Client("SELECT vin, count() FROM " + local_db_ +
                           ".vin_cost_metrics GROUP BY vin ORDER BY vin"),
            "VIN0000000000007\t1\nVIN0000000000500\t1\nVIN0000000005000\t1\n");

  // Created once: a table dropped afterwards is the operator's doing, not the next cycle's.
  local_->Client("DROP TABLE " + local_db_ + ".vin_cost_hourly");
  Log after;
  EXPECT_TRUE(CollectNow(store, kQuarterHour, Window(std::time(nullptr) + 1)).done);
  EXPECT_THAT(after.Find("info", "Collected and stored cost metrics for 3 VINs"), SizeIs(1));
  EXPECT_THAT(after.Find("error", "Local ClickHouse does not support TTL, samples will not expire"),
              IsEmpty());
  EXPECT_EQ(local_->Client("EXISTS TABLE " + local_db_ + ".vin_cost_hourly"), "0\n");
}

// The loop on the service's I/O threads, run until `done` holds for the log or 60 s have
// passed, then stopped after the cycle in hand. A horizon of 0 makes one window due.
void RunCollectorUntil(const store::Store& store, Interval interval,
                       const std::function<bool()>& done,
                       absl::Duration backfill = absl::ZeroDuration()) {
  const coro::Context stop = coro::Context::Cancellable();
  auto loop = boost::asio::co_spawn(
      app::IoThreads::Get().At(0),
      StartMetricsCollector(store, Schedule{.interval = interval, .backfill = backfill},
                            costmodel::PriceList{}, stop),
      boost::asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop.Cancel();
  testutil::Get(loop);
}

TEST_F(CycleTest, WithoutARemoteStoreEveryCycleFails) {
  CreateLocalTables();
  Log log;
  const std::string message = "Failed to fetch active VINs from remote ClickHouse";
  RunCollectorUntil(
      LocalOnly(), *Interval::Of(absl::Seconds(1)),
      [&] { return log.Find("error", message).size() >= 3; }, absl::Seconds(5));
  const auto failed = log.Find("error", message);
  ASSERT_GE(failed.size(), 3u);
  std::set<std::string> windows;
  for (const auto& line : failed) {
    EXPECT_EQ(Log::ErrorText(line), "remote clickhouse not connected");
    const std::size_t at = line.find("\"window\":\"");
    ASSERT_NE(at, std::string::npos) << line;
    windows.insert(line.substr(at, 32));
  }
  EXPECT_GE(windows.size(), 3u);  // each window its own line
  EXPECT_THAT(log.Find("info", "Starting metrics collector with 1s interval"), SizeIs(1));
  EXPECT_TRUE(
      log.Lines()[0].ends_with("\"message\":\"Starting metrics collector with 1s interval\"}"));
  EXPECT_EQ(LocalCount(), "0\n");
}

TEST_F(CycleTest, StartLineShowsTheInterval) {
  CreateLocalTables();
  const struct {
    int64_t minutes;
    const char* shown;
  } cases[] = {{15, "15m0s"}, {60, "1h0m0s"}, {90, "1h30m0s"}, {1, "1m0s"}};
  for (const auto& c : cases) {
    Log log;
    const std::string start =
        std::string("Starting metrics collector with ") + c.shown + " interval";
    // The latest window that has ended runs at once.
    RunCollectorUntil(LocalOnly(), Interval::FromMinutes(c.minutes), [&] {
      return !log.Find("error", "Failed to fetch active VINs from remote ClickHouse").empty();
    });
    EXPECT_THAT(log.Find("info", start), SizeIs(1)) << c.shown;
    EXPECT_THAT(log.Find("error", "Invalid collector interval, using 15m0s"), IsEmpty());
  }
}

// Zero, negative and overflowing numbers of minutes (the last two beyond any duration).
TEST_F(CycleTest, IntervalsThatGiveNoPeriodFallBackTo15Minutes) {
  CreateLocalTables();
  for (int64_t minutes :
       {int64_t{0}, int64_t{-5}, int64_t{153'722'868}, std::numeric_limits<int64_t>::max(),
        std::numeric_limits<int64_t>::min()}) {
    Log log;
    RunCollectorUntil(LocalOnly(), Interval::FromMinutes(minutes), [&] {
      return !log.Find("error", "Failed to fetch active VINs from remote ClickHouse").empty();
    });
    std::vector<std::string> messages;
    for (const std::string& line : log.Lines()) {
      const size_t at = line.rfind("\"message\":\"");
      messages.push_back(line.substr(at + 11, line.size() - at - 13));
    }
    EXPECT_THAT(messages, ElementsAre("Invalid collector interval, using 15m0s",
                                      "Starting metrics collector with 15m0s interval",
                                      "Read the collected windows",
                                      "Collecting metrics from remote ClickHouse",
                                      "Failed to fetch active VINs from remote ClickHouse"))
        << minutes;
    EXPECT_THAT(log.Find("error", "Invalid collector interval, using 15m0s"), SizeIs(1));
  }
}

}  // namespace
}  // namespace collector
