// The binary's collector killed and started again for real, at a one-minute interval over a
// fleet of 400,000 vehicles (about 300,000 active in a window): a process killed with SIGKILL
// at a moment of a window's cycle (just after it recorded the window's start, with the first
// part of its samples stored, with all of them stored but the window not yet recorded done),
// then started again, after the server has ended the dead process's insert or while it still
// runs it; and a process stopped between windows and started again inside the same window.
// Every (VIN, window) must then be stored once, with the message count of its own window as
// the remote store holds it, and only windows recorded done may have samples.
//
// The server writes an insert's rows in parts of 262,144 (the store's min_insert_block_size_
// rows), and goes on with what a client had sent after the client has died. To give the test
// time to strike, a materialized view on vin_cost_metrics holds the insert back for about two
// seconds after each part it stores (sleepEachRow).
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "services/cost/e2e/service.h"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Every vehicle sends once in the 20 minutes before the last minute, so that a window holds
// about three quarters of them: more than one part's worth.
constexpr int kVehicles = 400000;
constexpr int64_t kPartRows = 262144;
constexpr int64_t kMinute = 60;

std::string WindowText(int64_t end) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromUnixSeconds(end), absl::UTCTimeZone());
}

// The end of the latest one-minute window that has ended.
int64_t LatestEnd() { return std::time(nullptr) / kMinute * kMinute; }

class WindowsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testutil::ClickHouseServer>("UTC");
    remote_ = std::make_unique<testutil::ClickHouseServer>(
        "UTC", testutil::UsersWithProfile(
                   "slow", "<max_network_bandwidth>2000000</max_network_bandwidth>"));
    if (!server_->ok() || !remote_->ok()) return;
    remote_->Client(
        "CREATE DATABASE fleet; CREATE TABLE fleet.vehicle_signal (VIN String, timestamp "
        "DateTime) ENGINE = MergeTree() ORDER BY (VIN, timestamp)");
    const std::string base = std::to_string(LatestEnd());
    const std::string vin =
        "concat('KILLWIN', toString(1000000000 + number % " + std::to_string(kVehicles) + "))";
    // Every vehicle once in the 20 minutes before the last minute, so that windows a minute
    // apart hold different vehicles; every 50th 150 times more over five minutes (medium
    // in the windows that hold most of them); every 1000th a burst of 1100 at one second
    // (high while the burst is inside).
    remote_->Client("INSERT INTO fleet.vehicle_signal SELECT " + vin + ", toDateTime(" + base +
                    " - 60 - number % 1200) FROM system.numbers LIMIT " +
                    std::to_string(kVehicles));
    remote_->Client(
        "INSERT INTO fleet.vehicle_signal SELECT concat('KILLWIN', "
        "toString(1000000000 + intDiv(number, 150) * 50)), toDateTime(" +
        base + " - 100 - number % 150 * 2) FROM system.numbers LIMIT " +
        std::to_string(kVehicles / 50 * 150));
    remote_->Client(
        "INSERT INTO fleet.vehicle_signal SELECT concat('KILLWIN', "
        "toString(1000000000 + intDiv(number, 1100) * 1000)), toDateTime(" +
        base + " - 200) FROM system.numbers LIMIT " + std::to_string(kVehicles / 1000 * 1100));
  }
  static void TearDownTestSuite() {
    server_.reset();
    remote_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(server_->ok() && remote_->ok());
    db_ = std::string("w_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : db_) {
      if (c == '/') c = '_';
    }
    server_->Client("CREATE DATABASE " + db_);
    // The service makes its tables at start-up; a process without a collector makes them
    // here, so that the test can say which window an earlier collector did last.
    testutil::Env env = Env();
    env.push_back({"COLLECTOR_ENABLED", "false"});
    e2e::Service tables(env);
    ASSERT_TRUE(tables.Ready());
  }

  testutil::Env Env() const {
    return {{"CLICKHOUSE_HOST", "127.0.0.1"},
            {"CLICKHOUSE_PORT", std::to_string(server_->tcp_port())},
            {"CLICKHOUSE_DB", db_},
            {"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"},
            {"REMOTE_CLICKHOUSE_PORT", std::to_string(remote_->tcp_port())},
            {"REMOTE_CLICKHOUSE_USER", "slow"},
            {"REMOTE_CLICKHOUSE_DB", "fleet"},
            {"COLLECTOR_INTERVAL_MINUTES", "1"},
            {"COLLECTOR_BACKFILL_HOURS", "1"}};
  }

  std::string Sql(const std::string& sql) { return server_->Client(sql); }
  int64_t Number(const std::string& sql) {
    const std::string out = Sql(sql);
    return out.empty() ? 0 : std::stoll(out);
  }
  // Whether `sql` gives a number above zero, asked every few milliseconds for up to `limit`.
  bool Poll(const std::string& sql, std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (const Clock::time_point end = Clock::now() + limit; Clock::now() < end;) {
      std::string out, err;
      if (server_->TryClient(sql, &out, &err) && !out.empty() && std::stoll(out) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // An earlier collector did the window ending at `end` and stored nothing for it.
  void DoneBefore(int64_t end) {
    const std::string at = "toDateTime(" + std::to_string(end) + ")";
    Sql("INSERT INTO " + db_ + ".vin_cost_windows VALUES (" + at + ", 'started', 0, " + at +
        ", toDateTime(0), 0, 0), (" + at + ", 'done', 0, " + at + ", " + at + ", 0, 0)");
  }

  // Waits until the window ending at `end` and the latest one that has ended are done.
  bool CaughtUp(int64_t end) {
    for (const Clock::time_point until = Clock::now() + std::chrono::seconds(120);
         Clock::now() < until;) {
      const std::string done = Sql("SELECT countIf(window_end = toDateTime(" + std::to_string(end) +
                                   ")), toUInt32(max(window_end)) FROM " + db_ +
                                   ".vin_cost_windows WHERE state = 'done'");
      const size_t tab = done.find('\t');
      if (tab != std::string::npos && std::stoll(done) > 0 &&
          std::stoll(done.substr(tab + 1)) >= LatestEnd()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Every window after `after` up to the newest done one is done exactly once, started
  // `starts(window)` times; no (VIN, window) is stored twice; every sample is of a done
  // window; and each done window holds, for every VIN, the band of its own message count
  // as the remote store gives it, and no other VIN.
  void ExpectEveryWindowOnce(int64_t after, const std::function<int(int64_t)>& starts) {
    const std::string windows = db_ + ".vin_cost_windows";
    const std::string samples = db_ + ".vin_cost_metrics";
    const int64_t newest =
        Number("SELECT toUInt32(max(window_end)) FROM " + windows + " WHERE state = 'done'");
    ASSERT_GT(newest, after);
    std::string ends;
    for (int64_t t = after + kMinute; t <= newest; t += kMinute) {
      SCOPED_TRACE(WindowText(t));
      const std::string at = "toDateTime(" + std::to_string(t) + ")";
      EXPECT_EQ(Sql("SELECT countIf(state = 'done'), countIf(state = 'started') FROM " + windows +
                    " WHERE window_end = " + at),
                "1\t" + std::to_string(starts(t)) + "\n");
      ends += (ends.empty() ? "" : ", ") + at;
    }
    EXPECT_EQ(Sql("SELECT count() FROM (SELECT vin, timestamp FROM " + samples +
                  " GROUP BY vin, timestamp HAVING count() > 1)"),
              "0\n");
    EXPECT_EQ(Sql("SELECT count() FROM " + samples + " WHERE timestamp NOT IN (SELECT window_end " +
                  "FROM " + windows + " WHERE state = 'done')"),
              "0\n");
    // The expected samples, worked out by the local server from the remote rows (read
    // through remote() as the default user, at full speed); joined with the stored ones both
    // ways, a sample missing on either side has a band of 0 there.
    const std::string want =
        "SELECT VIN AS vin, w AS timestamp, multiIf(c > 1000, 2., c > 100, 1.5, 1.) * 0.05 AS "
        "want FROM (SELECT VIN, w, count() AS c FROM remote('127.0.0.1:" +
        std::to_string(remote_->tcp_port()) + "', fleet, vehicle_signal) ARRAY JOIN [" + ends +
        "] AS w WHERE timestamp > w - 900 AND timestamp <= w GROUP BY VIN, w)";
    const std::string joined =
        Sql("SELECT count(), countIf(got = want), countIf(got = 0), countIf(want = 0), "
            "uniqExact(timestamp) FROM (SELECT vin, timestamp, cpu_cores AS got FROM " +
            samples + " WHERE timestamp > toDateTime(" + std::to_string(after) +
            ")) ALL FULL OUTER JOIN (" + want + ") USING (vin, timestamp)");
    const std::string expected =
        Sql("SELECT count(), count(), 0, 0, uniqExact(timestamp) FROM (" + want + ")");
    EXPECT_EQ(joined, expected) << "samples, matching, missing, extra, windows";
    // The bands all show up, so that a count that fell into the wrong band would be seen.
    EXPECT_EQ(Sql("SELECT uniqExact(cpu_cores) FROM " + samples), "3\n");
  }

  static inline std::unique_ptr<testutil::ClickHouseServer> server_, remote_;
  std::string db_;
};

// What has happened in the killed window when the process is killed.
struct KillCase {
  const char* name;
  // A statement whose result is above zero at the moment to kill; {db} stands for the
  // database.
  const char* when;
  // Whether the insert is held back after each part it stores.
  bool slow_insert;
  // Whether the kill comes while the insert is held after its first part: the server then
  // stores at least that part, and, as it goes on with what the dead client had sent, often
  // the rest of the window too.
  bool part_way;
  // Whether the second process starts at once, while the server still runs the dead
  // process's insert (held back), rather than after it has ended.
  bool restart_at_once;
};

std::string WithDb(std::string sql, const std::string& db) {
  for (size_t at; (at = sql.find("{db}")) != std::string::npos;) sql.replace(at, 4, db);
  return sql;
}

class KillTest : public WindowsE2E, public ::testing::WithParamInterface<KillCase> {};

// Killed with SIGKILL during the oldest of three windows due, then started again: the window
// killed is cleared of what the dead process had stored (waiting first for the server to
// end the dead process's insert) and collected again, the others once, and nothing is
// stored twice.
TEST_P(KillTest, AKilledCycleIsClearedAndCollectedOnceAfterARestart) {
  const int64_t done_before = LatestEnd() - 3 * kMinute;
  DoneBefore(done_before);
  const int64_t killed = done_before + kMinute;
  const std::string slow = db_ + ".hold_each_part";
  if (GetParam().slow_insert) {
    Sql("CREATE MATERIALIZED VIEW " + slow + " ENGINE = Null AS SELECT sleepEachRow(0.000008) " +
        "AS slept FROM " + db_ + ".vin_cost_metrics");
  }

  e2e::Service first(Env());
  ASSERT_TRUE(Poll(WithDb(GetParam().when, db_))) << "the moment to kill never came";
  first.process().Signal(SIGKILL);
  ASSERT_EQ(first.process().Wait(), 128 + SIGKILL);
  ASSERT_EQ(Number("SELECT count() FROM " + db_ + ".vin_cost_windows WHERE state = 'done'"), 1)
      << "the killed process finished a window";
  const std::string running_insert =
      "SELECT count() FROM system.processes WHERE query LIKE "
      "'INSERT INTO vin_cost_metrics /* cost window%'";
  if (GetParam().restart_at_once) {
    ASSERT_EQ(Number(running_insert), 1) << "the dead process's insert is not held back";
    e2e::Service second(Env());
    ASSERT_TRUE(CaughtUp(killed));
    const std::vector<std::string> lines = second.Lines();
    const int cleared = e2e::IndexOf(
        lines, e2e::LogLine("info", "Cleared the samples an unfinished attempt had stored"));
    ASSERT_GE(cleared, 0) << "what the killed insert stored was not cleared";
    EXPECT_THAT(lines[cleared], HasSubstr("\"window\":\"" + WindowText(killed) + "\""));
    const size_t at = lines[cleared].find("\"rows_cleared\":");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::stoll(lines[cleared].substr(at + 15)), kPartRows);
    Sql("DROP TABLE " + slow);
    ExpectEveryWindowOnce(done_before, [&](int64_t t) { return t == killed ? 2 : 1; });
    return;
  }
  // What the server kept of the dead process's insert, once the server has let it go.
  ASSERT_TRUE(Poll("SELECT (" + running_insert + ") = 0"));
  const int64_t left = Number("SELECT count() FROM " + db_ + ".vin_cost_metrics");
  RecordProperty("rows_left_by_the_killed_insert", std::to_string(left));
  if (GetParam().part_way) {
    EXPECT_GE(left, kPartRows) << "the insert was not caught after its first part";
  }
  if (GetParam().slow_insert) Sql("DROP TABLE " + slow);

  e2e::Service second(Env());
  ASSERT_TRUE(CaughtUp(killed));
  const std::vector<std::string> lines = second.Lines();
  const int cleared = e2e::IndexOf(
      lines, e2e::LogLine("info", "Cleared the samples an unfinished attempt had stored"));
  if (left > 0) {
    ASSERT_GE(cleared, 0) << "what the killed insert stored was not cleared";
    EXPECT_THAT(lines[cleared], HasSubstr("\"window\":\"" + WindowText(killed) + "\""));
    EXPECT_THAT(lines[cleared], HasSubstr("\"rows_cleared\":" + std::to_string(left) + ","));
  } else {
    EXPECT_EQ(cleared, -1);
  }
  ExpectEveryWindowOnce(done_before, [&](int64_t t) { return t == killed ? 2 : 1; });
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KillTest,
    ::testing::Values(
        KillCase{"AsItsStartIsRecorded",
                 "SELECT count() > 1 FROM {db}.vin_cost_windows WHERE state = 'started'", false,
                 false, false},
        KillCase{"WithItsFirstPartStored", "SELECT count() > 0 FROM {db}.vin_cost_metrics", true,
                 true, false},
        KillCase{"WithEveryPartStoredBeforeItIsDone",
                 "SELECT count() > 262144 FROM {db}.vin_cost_metrics", true, false, false},
        KillCase{"WithItsInsertStillRunningAtTheRestart",
                 "SELECT count() > 0 FROM {db}.vin_cost_metrics", true, true, true}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

// Stopped between windows and started again inside the same window (or just after the
// next one ended): the second process finds nothing due but what ended meanwhile, and
// stores no window a second time.
TEST_F(WindowsE2E, ARestartInsideAWindowAddsNoSample) {
  // Late in a minute the restart could fall into the next window; wait for a new minute.
  while (std::time(nullptr) % kMinute > 40) std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t done_before = LatestEnd() - 2 * kMinute;
  DoneBefore(done_before);
  {
    e2e::Service first(Env());
    ASSERT_TRUE(CaughtUp(done_before + kMinute));
    first.process().Signal(SIGTERM);
    ASSERT_EQ(first.process().Wait(), 1);
  }
  const int64_t rows = Number("SELECT count() FROM " + db_ + ".vin_cost_metrics");
  const int64_t latest = LatestEnd();

  e2e::Service second(Env());
  const auto read = second.process().WaitForLine(e2e::LogLine("info", "Read the collected windows"),
                                                 std::chrono::seconds(30));
  ASSERT_TRUE(read.has_value());
  if (LatestEnd() == latest) {
    EXPECT_THAT(*read, HasSubstr("\"windows_due\":0,"));
    EXPECT_THAT(*read, HasSubstr("\"last_done_window\":\"" + WindowText(latest) + "\""));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (LatestEnd() == latest) {
      EXPECT_EQ(Number("SELECT count() FROM " + db_ + ".vin_cost_metrics"), rows);
    }
  }
  ASSERT_TRUE(CaughtUp(done_before + kMinute));
  ExpectEveryWindowOnce(done_before, [](int64_t) { return 1; });
}

}  // namespace
