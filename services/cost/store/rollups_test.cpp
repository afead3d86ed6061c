// The roll-ups: how a range is split over them, and every report read from them against the
// same report read from the samples alone, on the same data in a server whose zone is not
// UTC (Asia/Kathmandu, +05:45, so that its midnight is no UTC hour), after the views wrote
// them, after a first fill over samples stored before them, once samples have expired, and
// once a window's samples were deleted and written again.
#include "services/cost/store/rollups.h"

#include <absl/strings/str_cat.h>
#include <absl/time/clock.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_conn.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/instant.h"
#include "pkg/testutil/log_capture.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/store/store.h"
#include "services/cost/store/store_fixture.h"

namespace store {
namespace {

using fixture::ExpectSameReports;
using fixture::ExpectSameVin;
using fixture::Near;
using internal::PlanOptions;
using internal::PlanRange;
using internal::RangePlan;
using internal::Span;
using records::CostRecord;
using records::SeriesBreakdown;
using records::SeriesStep;
using ::testing::SizeIs;
using testutil::At;
using testutil::Await;
using timeutil::Instant;
using Log = testutil::LogCapture;

const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr int64_t kMar1 = 1709251200;  // 2024-03-01T00:00:00Z

// ---- splitting a range ----

TEST(PlanRangeTest, CoarsestPartsFirst) {
  const int64_t d = kMar1;
  struct Case {
    const char* name;
    int64_t from, to;
    PlanOptions options;
    std::vector<Span> samples, hours, days;
  };
  const Case cases[] = {
      {"within an hour", d + 60, d + 3000, {}, {{d + 60, d + 3001}}, {}, {}},
      {"one whole hour, both ends included",
       d,
       d + kHour,
       {},
       {{d + kHour, d + kHour + 1}},
       {{d, d + kHour}},
       {}},
      {"hours of one day",
       d + 90,
       d + 5 * kHour + 10,
       {},
       {{d + 90, d + kHour}, {d + 5 * kHour, d + 5 * kHour + 11}},
       {{d + kHour, d + 5 * kHour}},
       {}},
      {"days, hours and edges",
       d + 7 * kHour + 1,
       d + 3 * kDay + 2 * kHour + 59,
       {},
       {{d + 7 * kHour + 1, d + 8 * kHour},
        {d + 3 * kDay + 2 * kHour, d + 3 * kDay + 2 * kHour + 60}},
       {{d + 8 * kHour, d + kDay}, {d + 3 * kDay, d + 3 * kDay + 2 * kHour}},
       {{d + kDay, d + 3 * kDay}}},
      {"whole days to a midnight",
       d,
       d + 2 * kDay,
       {},
       {{d + 2 * kDay, d + 2 * kDay + 1}},
       {},
       {{d, d + 2 * kDay}}},
      {"no days by hour", d, d + 2 * kDay - 1, {.days = false}, {}, {{d, d + 2 * kDay}}, {}},
      {"the samples alone",
       d + 5,
       d + 9 * kDay,
       {.rollups = false},
       {{d + 5, d + 9 * kDay + 1}},
       {},
       {}},
      {"the samples from a day on",
       d + 5,
       d + 9 * kDay,
       {.samples_from = d + 3 * kDay},
       {{d + 5, d + kHour}, {d + 3 * kDay, d + 9 * kDay + 1}},
       {{d + kHour, d + kDay}},
       {{d + kDay, d + 3 * kDay}}},
      {"the samples from before the range",
       d,
       d + 9 * kDay,
       {.samples_from = 0},
       {{d, d + 9 * kDay + 1}},
       {},
       {}},
      {"an instant", d, d, {}, {{d, d + 1}}, {}, {}},
      {"the end before the start", d + 10, d, {}, {}, {}, {}},
      {"clamped to the DateTime range",
       -5 * kDay,
       std::numeric_limits<int64_t>::max(),
       {},
       {{4294965600, 4294967296}},
       {{4294944000, 4294965600}},
       {{0, 4294944000}}},
  };
  for (const Case& c : cases) {
    const RangePlan got = PlanRange(c.from, c.to, c.options);
    EXPECT_EQ(got.samples, c.samples) << c.name;
    EXPECT_EQ(got.hours, c.hours) << c.name;
    EXPECT_EQ(got.days, c.days) << c.name;
  }
}

// ---- every report both ways ----

// Sixty vehicles: each in a band of its own that some change during the day, with costs
// that have no short binary form, a sample every 15 minutes over three days on either side
// of `first`, stored a window at a time as the collector stores them. A few VINs need the
// statements' escaping.
std::vector<std::vector<CostRecord>> Windows(int64_t first, int days, uint32_t seed) {
  std::vector<std::vector<CostRecord>> windows;
  for (int64_t t = first; t < first + days * kDay; t += 900) {
    std::vector<CostRecord>& w = windows.emplace_back();
    for (int v = 0; v < 60; ++v) {
      // Some vehicles are idle for hours at a time, so that buckets and edges miss some.
      if ((v * 7 + t / kHour + seed) % 11 == 0) continue;
      const int band = (v + (t / (5 * kHour)) * (v % 3 == 0)) % 3;
      const double multiplier = costmodel::Multiplier(records::kBands[band]);
      const double cpu = costmodel::CPUCoresOf(records::kBands[band]);
      const std::string vin =
          v % 20 == 7 ? "Q'" + std::to_string(v) + "\\" : absl::StrCat("V", v / 10, v % 10);
      w.push_back({vin, At(t), cpu, 0.1 * multiplier,
                   0.0011 * multiplier * (1 + (v + seed) % 7 / 10.0),
                   0.00035 * multiplier * (1 + v % 5 / 3.0), 1});
    }
  }
  return windows;
}

class RollupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testutil::ClickHouseServer>("Asia/Kathmandu");
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  // A store over a fresh database `name`.
  static Store Open(const std::string& name) {
    fixture::FreshDatabase(*server_, name);
    return Store(testutil::OpenConn(*server_, name), nullptr);
  }
  // Stores the windows an hour's worth (four) an insert.
  static void Write(const Store& store, const std::vector<std::vector<CostRecord>>& windows) {
    for (std::size_t i = 0; i < windows.size(); i += 4) {
      std::vector<CostRecord> rows;
      for (std::size_t j = i; j < std::min(windows.size(), i + 4); ++j) {
        rows.insert(rows.end(), windows[j].begin(), windows[j].end());
      }
      ASSERT_TRUE(fixture::StoreSamples(store, rows));
    }
  }
  // Waits until no mutation of `db` is left to do.
  static void AwaitMutations(const std::string& db) {
    EXPECT_TRUE(testutil::Eventually([&] {
      return server_->Client("SELECT count() FROM system.mutations WHERE database = '" + db +
                             "' AND NOT is_done") == "0\n";
    }));
  }

  static inline std::unique_ptr<testutil::ClickHouseServer> server_;
};

// Kathmandu's midnight of 2 March is 18:15 UTC on the 1st.
Instant Kathmandu(int64_t unix) { return At(unix, testutil::Zone("Asia/Kathmandu")); }

TEST_F(RollupsTest, EveryReportFromTheRollupsIsTheSamplesOwn) {
  const Store samples = Open("rollups_both");
  ASSERT_TRUE(fixture::CreateLocalTables(samples));
  const std::vector<std::string> vins = {"V00", "V13", "Q'7\\", "V59", "NOBODY"};
  Write(samples, Windows(kMar1 - kDay, 3, 1));
  // Recent samples too: a vehicle's own reports read the samples of the last 90 days.
  const int64_t today = absl::ToUnixSeconds(absl::Now()) / kDay * kDay;
  Write(samples, Windows(today - 2 * kDay, 2, 2));

  const Store rollups(samples.local(), nullptr);
  EXPECT_FALSE(rollups.RollupsReady());
  Log log;
  ASSERT_FALSE(Await(rollups.FillRollups()));
  ASSERT_TRUE(rollups.RollupsReady());
  EXPECT_FALSE(samples.RollupsReady());
  // Every sample went through the views: the fill had nothing to add.
  const auto filled = log.Find("info", "Filled cost roll-ups");
  ASSERT_THAT(filled, SizeIs(1));
  EXPECT_NE(filled[0].find("\"rows_added\":0,"), std::string::npos) << filled[0];
  EXPECT_THAT(log.Find("info", "Filling cost roll-ups from the samples"), SizeIs(1));

  const struct {
    Instant from, to;
  } ranges[] = {
      {At(kMar1 - kDay), At(kMar1 + 2 * kDay)},                           // whole UTC days
      {Kathmandu(kMar1 - 345 * 60), Kathmandu(kMar1 + kDay - 345 * 60)},  // a Kathmandu day
      {At(kMar1 - kDay + 3 * kHour + 417), At(kMar1 + kDay + 19 * kHour + 59)},
      {At(kMar1 + 5 * kHour + 1), At(kMar1 + 11 * kHour + 899)},  // hours and edges
      {At(kMar1 + 5 * kHour + 1), At(kMar1 + 5 * kHour + 2700)},  // within an hour
      {At(kMar1 + 900), At(kMar1 + 900)},                         // one instant
      {At(kMar1 + kDay), At(kMar1)},                              // backwards
      {At(kMar1 - 30 * kDay), At(kMar1 + 30 * kDay)},             // beyond the data
      {At(today - 2 * kDay + 3601), At(today + kHour)},           // recent
      {At(kMar1 - 10 * kDay), At(today + kDay)},                  // both
  };
  uint64_t counted = 0;
  for (const auto& r : ranges) counted += ExpectSameReports(rollups, samples, r.from, r.to, vins);
  EXPECT_GT(counted, 20000u);  // the reports saw the data, not only empty ranges
  // The roll-ups hold every sample: their count is the samples'.
  EXPECT_EQ(server_->Client("SELECT sumMerge(samples) FROM rollups_both.vin_cost_by_day"),
            server_->Client("SELECT count() FROM rollups_both.vin_cost_metrics"));
}

// A store whose samples were there before the roll-ups: the first fill adds them, once, in
// bounded pieces, while writes go on through the views.
TEST_F(RollupsTest, FirstFillOfSamplesStoredBeforeTheRollups) {
  const Store store = Open("rollups_fill");
  ASSERT_FALSE(Await(store.local()->Exec(internal::CostMetricsTableStatement(false))));
  Write(store, Windows(kMar1, 2, 3));
  ASSERT_TRUE(fixture::CreateLocalTables(store));
  // Written after the views, into hours the earlier samples have too.
  Write(store, Windows(kMar1 + kDay + 20 * kHour, 1, 4));

  const Store filled(store.local(), nullptr);
  Log log;
  ASSERT_FALSE(Await(filled.FillRollups()));
  ASSERT_TRUE(filled.RollupsReady());
  ASSERT_THAT(log.Find("info", "Filling cost roll-ups from the samples"), SizeIs(1));
  const auto done = log.Find("info", "Filled cost roll-ups");
  ASSERT_THAT(done, SizeIs(1));
  EXPECT_NE(done[0].find("\"hours\":68,\"days\":3,"), std::string::npos) << done[0];
  ExpectSameReports(filled, store, At(kMar1 - kDay), At(kMar1 + 4 * kDay), {"V01", "V42"});
  ExpectSameReports(filled, store, At(kMar1 + 7 * kHour + 5), At(kMar1 + 2 * kDay + 5 * kHour + 7),
                    {"V01", "V42"});

  // Done is done: another store reads that and fills nothing.
  const Store later(store.local(), nullptr);
  Log again;
  ASSERT_FALSE(Await(later.RefreshState()));
  EXPECT_TRUE(later.RollupsReady());
  ASSERT_FALSE(Await(later.FillRollups()));
  EXPECT_THAT(again.Find("info", "Filling cost roll-ups from the samples"), SizeIs(0));
}

// Another process's fill in progress is left alone; one that stopped is taken over.
TEST_F(RollupsTest, AFillInProgressElsewhereIsLeftAloneAndAStoppedOneTakenOver) {
  const Store store = Open("rollups_claims");
  ASSERT_TRUE(fixture::CreateLocalTables(store));
  server_->Client(
      "INSERT INTO rollups_claims.vin_cost_rollup_fill SELECT 'progress', now(), 'elsewhere'");
  ASSERT_FALSE(Await(store.FillRollups()));
  EXPECT_FALSE(store.RollupsReady());

  server_->Client("ALTER TABLE rollups_claims.vin_cost_rollup_fill DELETE WHERE 1");
  AwaitMutations("rollups_claims");
  server_->Client(
      "INSERT INTO rollups_claims.vin_cost_rollup_fill SELECT 'progress', now() - 600, "
      "'stopped'");
  ASSERT_FALSE(Await(store.FillRollups()));
  EXPECT_TRUE(store.RollupsReady());
  EXPECT_EQ(server_->Client("SELECT event FROM rollups_claims.vin_cost_rollup_fill WHERE owner "
                            "!= 'stopped' ORDER BY at, event"),
            "claim\ndone\n");
}

// Samples past their TTL are gone; the reports of whole hours and days over them still
// answer, from the roll-ups. A window whose samples were deleted and written again (a
// collection that failed part-way and was made again) is counted once after reconciling.
TEST_F(RollupsTest, ExpiredSamplesAndAWindowWrittenTwice) {
  const Store samples = Open("rollups_kept");
  ASSERT_TRUE(fixture::CreateLocalTables(samples));
  Write(samples, Windows(kMar1, 2, 5));
  const Store rollups(samples.local(), nullptr);
  ASSERT_FALSE(Await(rollups.FillRollups()));
  ASSERT_TRUE(rollups.RollupsReady());

  // Before: the answers over whole hours, from the samples.
  const Instant from = At(kMar1 + 2 * kHour), to = At(kMar1 + 2 * kDay - 1);
  auto before = Await(samples.GetFleetCostSummary(from, to, 1000));
  auto before_vin = Await(samples.GetVinCostSummary("V17", from, to));
  auto before_series = Await(samples.GetCostSeries(from, to, SeriesStep::kHour, std::nullopt));
  ASSERT_TRUE(before && before_vin && before_series);

  server_->Client("ALTER TABLE rollups_kept.vin_cost_metrics DELETE WHERE timestamp < " +
                  std::to_string(kMar1 + 2 * kDay));
  AwaitMutations("rollups_kept");
  ASSERT_EQ(server_->Client("SELECT count() FROM rollups_kept.vin_cost_metrics"), "0\n");

  auto after = Await(rollups.GetFleetCostSummary(from, to, 1000));
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_EQ(after->vehicle_count, before->vehicle_count);
  EXPECT_TRUE(Near(after->total_cloud_cost, before->total_cloud_cost));
  ASSERT_TRUE(after->top_cost_vins && before->top_cost_vins);
  for (std::size_t i = 0; i < before->top_cost_vins->size(); ++i) {
    ExpectSameVin((*after->top_cost_vins)[i], (*before->top_cost_vins)[i], "expired");
  }
  auto after_vin = Await(rollups.GetVinCostSummary("V17", from, to));
  ASSERT_TRUE(after_vin.has_value()) << after_vin.error().Text();
  ExpectSameVin(*after_vin, *before_vin, "expired V17");
  auto after_series = Await(rollups.GetCostSeries(from, to, SeriesStep::kHour, std::nullopt));
  ASSERT_TRUE(after_series.has_value());
  for (std::size_t i = 0; i < before_series->buckets.size(); ++i) {
    EXPECT_EQ(after_series->buckets[i].sample_count, before_series->buckets[i].sample_count);
    EXPECT_EQ(after_series->buckets[i].vehicle_count, before_series->buckets[i].vehicle_count);
    EXPECT_TRUE(
        Near(after_series->buckets[i].cloud_cost_usd, before_series->buckets[i].cloud_cost_usd));
  }

  // A window deleted and written again, with other costs: counted twice by the roll-ups
  // until reconciled, once after.
  const Store again = Open("rollups_again");
  ASSERT_TRUE(fixture::CreateLocalTables(again));
  const auto windows = Windows(kMar1, 1, 6);
  Write(again, windows);
  const Store ready(again.local(), nullptr);
  ASSERT_FALSE(Await(ready.FillRollups()));
  const int64_t window = kMar1 + 5 * kHour + 900;
  server_->Client("ALTER TABLE rollups_again.vin_cost_metrics DELETE WHERE timestamp = " +
                  std::to_string(window));
  AwaitMutations("rollups_again");
  std::vector<CostRecord> rewritten = windows[5 * 4 + 1];
  ASSERT_EQ(rewritten[0].timestamp.UnixSeconds(), window);
  for (CostRecord& r : rewritten) r.cloud_cost_usd *= 3;
  ASSERT_TRUE(fixture::StoreSamples(again, rewritten));
  auto doubled = Await(ready.GetFleetCostSummary(At(kMar1), At(kMar1 + kDay), 0));
  auto truth = Await(again.GetFleetCostSummary(At(kMar1), At(kMar1 + kDay), 0));
  ASSERT_TRUE(doubled && truth);
  EXPECT_FALSE(Near(doubled->total_cloud_cost, truth->total_cloud_cost));
  ASSERT_FALSE(Await(ready.ReconcileRollups(At(window), At(window))));
  ExpectSameReports(ready, again, At(kMar1), At(kMar1 + kDay), {"V05", "V31"});
  ExpectSameReports(ready, again, At(kMar1 + 4 * kHour + 1), At(kMar1 + 6 * kHour + 2),
                    {"V05", "V31"});
}

// The collected windows as a collector leaves them, over the same samples read both ways:
// the roll-ups see every row written (of windows not done yet, of attempts cleared later)
// and no deletion, and their reports must still be the samples' own, which count done
// windows only. The first day is back-filled (no window listed), the second collected
// window by window: one still in progress, one whose first attempt stored other rows (with
// other costs and bands, and a VIN the retry does not have) and was cleared and retried,
// one stored with no window record.
TEST_F(RollupsTest, WindowsInProgressClearedOrUnlistedReadAsFromTheSamples) {
  const Store samples = Open("rollups_windows");
  ASSERT_TRUE(fixture::CreateLocalTables(samples));
  const Store rollups(samples.local(), nullptr);
  ASSERT_FALSE(Await(rollups.FillRollups()));
  ASSERT_TRUE(rollups.RollupsReady());

  const auto windows = Windows(kMar1, 2, 7);
  ASSERT_THAT(windows, SizeIs(192));
  const std::vector<std::vector<CostRecord>> backfilled(windows.begin(), windows.begin() + 96);
  Write(samples, backfilled);
  const std::size_t in_progress = 96 + 10 * 4 + 2, retried = 96 + 15 * 4 + 1,
                    unlisted = 96 + 20 * 4;
  const auto end_of = [&](std::size_t w) { return windows[w][0].timestamp.time; };
  for (std::size_t w = 96; w < windows.size(); ++w) {
    if (w == unlisted) {
      ASSERT_TRUE(fixture::StoreSamples(samples, windows[w]));
      continue;
    }
    const absl::Time end = end_of(w);
    ASSERT_FALSE(Await(samples.StartWindow(end, 0, end)));
    if (w == retried) {
      // The failed attempt: a part of the vehicles, each costing and using more, and one
      // vehicle of its own.
      std::vector<CostRecord> failed(windows[w].begin(), windows[w].begin() + 30);
      for (CostRecord& r : failed) {
        r.cloud_cost_usd *= 3;
        r.cpu_cores = costmodel::CPUCoresOf(records::Band::kHigh);
      }
      failed.push_back({"GHOST", failed[0].timestamp, 0.05, 0.1, 0.5, 0.1, 1});
      ASSERT_TRUE(fixture::StoreSamples(samples, failed));
      continue;
    }
    ASSERT_TRUE(fixture::StoreSamples(samples, windows[w]));
    if (w != in_progress) {
      ASSERT_FALSE(Await(samples.FinishWindow(end, 0, end, end + absl::Seconds(5),
                                              windows[w].size(), windows[w].size())));
    }
  }

  const int64_t day2 = kMar1 + kDay;
  const std::vector<std::string> vins = {"V03", "GHOST", "V21", "Q'27\\"};
  const struct {
    const char* name;
    Instant from, to;
  } ranges[] = {
      {"both days", At(kMar1), At(kMar1 + 2 * kDay)},
      {"the second day", At(day2), At(day2 + kDay - 1)},
      {"hours and edges", At(day2 + 9 * kHour + 17), At(day2 + 16 * kHour + 1)},
      {"the hour in progress", At(day2 + 10 * kHour), At(day2 + 11 * kHour - 1)},
      {"the hour retried", At(day2 + 15 * kHour), At(day2 + 16 * kHour - 1)},
      {"a Kathmandu day", Kathmandu(day2 - 345 * 60), Kathmandu(day2 + kDay - 345 * 60)},
  };
  const auto expect_same = [&](const std::string& stage) {
    SCOPED_TRACE(stage);
    uint64_t counted = 0;
    for (const auto& r : ranges) {
      SCOPED_TRACE(r.name);
      counted += ExpectSameReports(rollups, samples, r.from, r.to, vins);
    }
    EXPECT_GT(counted, 10000u);
  };
  const auto vehicles_at = [&](absl::Time t) {
    auto fleet = Await(
        rollups.GetFleetCostSummary(At(absl::ToUnixSeconds(t)), At(absl::ToUnixSeconds(t)), 0));
    EXPECT_TRUE(fleet.has_value()) << fleet.error().Text();
    return fleet ? fleet->vehicle_count : 0;
  };

  expect_same("a window in progress and an attempt that failed");
  EXPECT_EQ(vehicles_at(end_of(in_progress)), 0u);
  EXPECT_EQ(vehicles_at(end_of(retried)), 0u);

  auto cleared = Await(samples.ClearWindow(end_of(retried), absl::Seconds(60)));
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Text();
  EXPECT_EQ(*cleared, 31u);
  expect_same("the failed attempt cleared");

  ASSERT_FALSE(Await(samples.StartWindow(end_of(retried), 1, end_of(retried))));
  ASSERT_TRUE(fixture::StoreSamples(samples, windows[retried]));
  expect_same("the window retried, not done");

  ASSERT_FALSE(Await(samples.FinishWindow(end_of(retried), 1, end_of(retried),
                                          end_of(retried) + absl::Seconds(5),
                                          windows[retried].size(), windows[retried].size())));
  expect_same("the retried window done");
  EXPECT_EQ(vehicles_at(end_of(retried)), windows[retried].size());

  ASSERT_FALSE(Await(samples.FinishWindow(
      end_of(in_progress), 0, end_of(in_progress), end_of(in_progress) + absl::Seconds(5),
      windows[in_progress].size(), windows[in_progress].size())));
  expect_same("every window done");
  EXPECT_EQ(vehicles_at(end_of(in_progress)), windows[in_progress].size());
  // The roll-ups hold the samples once each, the cleared ones not at all: what they answer
  // is their own, not the samples' read in their place.
  for (const char* rollup : {"vin_cost_by_hour", "vin_cost_by_day"}) {
    EXPECT_EQ(server_->Client(std::string("SELECT sumMerge(samples), toInt64(sumMerge(cloud_rank)) "
                                          "FROM rollups_windows.") +
                              rollup),
              server_->Client("SELECT count(), sum(toInt64(round(cloud_cost_usd * 10000000000))) "
                              "FROM rollups_windows.vin_cost_metrics"))
        << rollup;
  }
  EXPECT_EQ(server_->Client("SELECT count() FROM rollups_windows.vin_cost_by_hour WHERE vin = "
                            "'GHOST'"),
            "0\n");
}

}  // namespace
}  // namespace store
