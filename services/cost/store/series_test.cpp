// The cost series and the latest footprints against a real throwaway ClickHouse, on a
// fixture whose buckets are worked out by hand below. The server runs in Europe/Berlin and
// the ranges are asked for in that zone too, across the night its clocks go forward.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_conn.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/instant.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/store/store.h"
#include "services/cost/store/store_fixture.h"

namespace store {
namespace {

using absl::CivilSecond;
using records::CostBucket;
using records::CostRecord;
using records::CostSeries;
using records::SeriesStep;
using ::testing::HasSubstr;
using testutil::At;
using testutil::Await;
using timeutil::Instant;

// B's VIN needs the statement's escaping.
constexpr char kVinA[] = "A";
constexpr char kVinB[] = "B'1\\";

// A bucket as the test writes it down: start (UTC text), cloud, on-prem, vehicles, samples.
struct Want {
  std::string start;
  double cloud;
  double onprem;
  uint64_t vehicles;
  uint64_t samples;
};

std::vector<Want> Got(const CostSeries& s) {
  std::vector<Want> out;
  for (const CostBucket& b : s.buckets) {
    EXPECT_EQ(b.savings_usd, b.cloud_cost_usd - b.onprem_cost_usd);
    EXPECT_EQ(b.start.zone.name, "UTC");
    out.push_back({timeutil::FormatRFC3339(b.start), b.cloud_cost_usd, b.onprem_cost_usd,
                   b.vehicle_count, b.sample_count});
  }
  return out;
}

MATCHER_P(Buckets, want, "") {
  const std::vector<Want> got = Got(arg);
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    same = got[i].start == want[i].start && got[i].cloud == want[i].cloud &&
           got[i].onprem == want[i].onprem && got[i].vehicles == want[i].vehicles &&
           got[i].samples == want[i].samples;
  }
  if (!same) {
    for (const Want& g : got) {
      *result_listener << "\n  " << g.start << " " << g.cloud << " " << g.onprem << " "
                       << g.vehicles << " " << g.samples;
    }
  }
  return same;
}

class SeriesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testutil::ClickHouseServer>("Europe/Berlin");
    if (!server_->ok()) return;
    fixture::FreshDatabase(*server_, "series_db");
    auto conn = testutil::OpenConn(*server_, "series_db");
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(fixture::CreateLocalTables(Store(conn, nullptr)));
    // Costs are binary fractions, so every sum is exact. Berlin goes from +01:00 to +02:00
    // at 2024-03-31 01:00 UTC. 2024-04-01 has no sample at all.
    const CostRecord rows[] = {
        {kVinA, At(CivilSecond(2024, 3, 30, 23, 0, 0)), 0.05, 0.1, 1.0, 0.25, 1},
        {kVinA, At(CivilSecond(2024, 3, 31, 0, 0, 0)), 0.05, 0.1, 0.5, 0.125, 1},
        {kVinB, At(CivilSecond(2024, 3, 31, 1, 59, 59)), 0.075, 0.15, 2.0, 0.5, 1},
        {kVinA, At(CivilSecond(2024, 3, 31, 2, 30, 0)), 0.1, 0.2, 0.25, 0.0625, 1},
        {kVinB, At(CivilSecond(2024, 4, 2, 12, 0, 0)), 0.075, 0.15, 4.0, 1.0, 1},
    };
    ASSERT_TRUE(fixture::StoreSamples(Store(conn, nullptr), rows));
    store_ = std::make_unique<Store>(conn, nullptr);
  }
  static void TearDownTestSuite() {
    store_.reset();
    server_.reset();
  }
  void SetUp() override { ASSERT_NE(store_, nullptr); }

  static CostSeries Series(Instant from, Instant to, SeriesStep step,
                           std::optional<std::string> vin = std::nullopt) {
    auto s = Await(store_->GetCostSeries(from, to, step, std::move(vin)));
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s.value_or(CostSeries{});
  }

  static inline std::unique_ptr<testutil::ClickHouseServer> server_;
  static inline std::unique_ptr<Store> store_;
};

TEST_F(SeriesTest, DaysOfTheFleetAndOfOneVehicleWithTheEmptyDaysAsZeros) {
  const CostSeries fleet =
      Series(At(CivilSecond(2024, 3, 30)), At(CivilSecond(2024, 4, 3)), SeriesStep::kDay);
  EXPECT_EQ(timeutil::FormatRFC3339(fleet.start_time), "2024-03-30T00:00:00Z");
  EXPECT_EQ(timeutil::FormatRFC3339(fleet.end_time), "2024-04-03T00:00:00Z");
  EXPECT_EQ(fleet.step, SeriesStep::kDay);
  EXPECT_EQ(fleet.vin, std::nullopt);
  EXPECT_THAT(fleet, Buckets(std::vector<Want>{
                         {"2024-03-30T00:00:00Z", 1.0, 0.25, 1, 1},
                         {"2024-03-31T00:00:00Z", 2.75, 0.6875, 2, 3},
                         {"2024-04-01T00:00:00Z", 0, 0, 0, 0},
                         {"2024-04-02T00:00:00Z", 4.0, 1.0, 1, 1},
                         {"2024-04-03T00:00:00Z", 0, 0, 0, 0},
                     }));

  const CostSeries b =
      Series(At(CivilSecond(2024, 3, 30)), At(CivilSecond(2024, 4, 3)), SeriesStep::kDay, kVinB);
  EXPECT_EQ(b.vin, kVinB);
  EXPECT_THAT(b, Buckets(std::vector<Want>{
                     {"2024-03-30T00:00:00Z", 0, 0, 0, 0},
                     {"2024-03-31T00:00:00Z", 2.0, 0.5, 1, 1},
                     {"2024-04-01T00:00:00Z", 0, 0, 0, 0},
                     {"2024-04-02T00:00:00Z", 4.0, 1.0, 1, 1},
                     {"2024-04-03T00:00:00Z", 0, 0, 0, 0},
                 }));

  // A VIN without samples gets the same buckets, all empty: not an error.
  const CostSeries none =
      Series(At(CivilSecond(2024, 3, 30)), At(CivilSecond(2024, 3, 31)), SeriesStep::kDay, "B");
  EXPECT_THAT(none, Buckets(std::vector<Want>{{"2024-03-30T00:00:00Z", 0, 0, 0, 0},
                                              {"2024-03-31T00:00:00Z", 0, 0, 0, 0}}));
}

// From midnight to 04:00 in Berlin on the night the clocks go forward is three hours, not
// four: the buckets are the four UTC hours from the one holding `from` to the one holding
// `to`, and the answer keeps the range in the zone it was asked in.
TEST_F(SeriesTest, HoursAcrossTheClockChangeOfTheRangesZone) {
  const CostSeries s = Series(
      At(CivilSecond(2024, 3, 31, 0, 0, 0), testutil::Zone("Europe/Berlin")),
      At(CivilSecond(2024, 3, 31, 4, 0, 0), testutil::Zone("Europe/Berlin")), SeriesStep::kHour);
  EXPECT_EQ(timeutil::FormatRFC3339(s.start_time), "2024-03-31T00:00:00+01:00");
  EXPECT_EQ(timeutil::FormatRFC3339(s.end_time), "2024-03-31T04:00:00+02:00");
  EXPECT_THAT(s, Buckets(std::vector<Want>{
                     {"2024-03-30T23:00:00Z", 1.0, 0.25, 1, 1},
                     {"2024-03-31T00:00:00Z", 0.5, 0.125, 1, 1},
                     {"2024-03-31T01:00:00Z", 2.0, 0.5, 1, 1},
                     // Ends at 02:00:00 UTC: A's sample at 02:30 is outside the range.
                     {"2024-03-31T02:00:00Z", 0, 0, 0, 0},
                 }));
  // Days are UTC days whatever the range's zone: Berlin's 31 March starts at 23:00 UTC on
  // the 30th, in the 30th's bucket.
  const CostSeries days =
      Series(At(CivilSecond(2024, 3, 31), testutil::Zone("Europe/Berlin")),
             At(CivilSecond(2024, 4, 1), testutil::Zone("Europe/Berlin")), SeriesStep::kDay);
  EXPECT_THAT(days, Buckets(std::vector<Want>{
                        {"2024-03-30T00:00:00Z", 1.0, 0.25, 1, 1},
                        {"2024-03-31T00:00:00Z", 2.75, 0.6875, 2, 3},
                    }));
}

TEST_F(SeriesTest, RangesOfOneStepAndOfOneInstant) {
  // Exactly one day: both ends' buckets, and `to` itself belongs to the range.
  EXPECT_THAT(Series(At(CivilSecond(2024, 3, 31)), At(CivilSecond(2024, 4, 1)), SeriesStep::kDay),
              Buckets(std::vector<Want>{{"2024-03-31T00:00:00Z", 2.75, 0.6875, 2, 3},
                                        {"2024-04-01T00:00:00Z", 0, 0, 0, 0}}));
  // One instant: one bucket, holding the sample at exactly that second.
  EXPECT_THAT(Series(At(CivilSecond(2024, 3, 31)), At(CivilSecond(2024, 3, 31)), SeriesStep::kDay),
              Buckets(std::vector<Want>{{"2024-03-31T00:00:00Z", 0.5, 0.125, 1, 1}}));
  // The last second of an hour still belongs to it.
  EXPECT_THAT(Series(At(CivilSecond(2024, 3, 31, 1, 0, 0)), At(CivilSecond(2024, 3, 31, 1, 59, 59)),
                     SeriesStep::kHour),
              Buckets(std::vector<Want>{{"2024-03-31T01:00:00Z", 2.0, 0.5, 1, 1}}));
  // `to` before `from`: no bucket at all.
  EXPECT_THAT(Series(At(CivilSecond(2024, 4, 1)), At(CivilSecond(2024, 3, 31)), SeriesStep::kDay),
              Buckets(std::vector<Want>{}));
}

TEST_F(SeriesTest, AtMostTenThousandBuckets) {
  const Instant from = At(CivilSecond(2024, 1, 1));
  const Instant last = Instant{from.time + absl::Hours(kMaxSeriesBuckets - 1), from.zone};
  const CostSeries full = Series(from, last, SeriesStep::kHour);
  EXPECT_EQ(full.buckets.size(), 10000u);
  EXPECT_EQ(timeutil::FormatRFC3339(full.buckets.back().start), "2025-02-20T15:00:00Z");
  // The clock-change night's samples land in their hours of the long series too.
  uint64_t samples = 0;
  for (const CostBucket& b : full.buckets) samples += b.sample_count;
  EXPECT_EQ(samples, 5u);

  const Instant over = Instant{last.time + absl::Hours(1), from.zone};
  auto s = Await(store_->GetCostSeries(from, over, SeriesStep::kHour, std::nullopt));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "range too long: 10001 buckets of one hour, at most 10000 a request (choose a "
            "shorter range or step=day)");
  // The same range by day is 417 buckets.
  EXPECT_EQ(Series(from, over, SeriesStep::kDay).buckets.size(), 417u);
  // Dates the store cannot even hold are refused by their count, before any statement.
  auto far = Await(store_->GetCostSeries(At(CivilSecond(0, 1, 1)), At(CivilSecond(9999, 12, 31)),
                                         SeriesStep::kDay, std::nullopt));
  ASSERT_FALSE(far.has_value());
  EXPECT_THAT(far.error().Text(), HasSubstr("range too long: 3652425 buckets of one day"));
}

// Each band's share of every bucket, by the footprint of each sample: A moves from low to
// high during the 31st, B is medium throughout.
TEST_F(SeriesTest, BandBreakdownOfEachBucket) {
  auto got =
      Await(store_->GetCostSeries(At(CivilSecond(2024, 3, 30)), At(CivilSecond(2024, 4, 2, 23)),
                                  SeriesStep::kDay, std::nullopt, records::SeriesBreakdown::kBand));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->breakdown, records::SeriesBreakdown::kBand);
  // The totals are the series' own.
  EXPECT_THAT(*got, Buckets(std::vector<Want>{
                        {"2024-03-30T00:00:00Z", 1.0, 0.25, 1, 1},
                        {"2024-03-31T00:00:00Z", 2.75, 0.6875, 2, 3},
                        {"2024-04-01T00:00:00Z", 0, 0, 0, 0},
                        {"2024-04-02T00:00:00Z", 4.0, 1.0, 1, 1},
                    }));
  using Band = std::array<double, 4>;  // cloud, on-prem, vehicles, samples
  const std::array<Band, 3> want[] = {
      {Band{1.0, 0.25, 1, 1}, Band{0, 0, 0, 0}, Band{0, 0, 0, 0}},
      {Band{0.5, 0.125, 1, 1}, Band{2.0, 0.5, 1, 1}, Band{0.25, 0.0625, 1, 1}},
      {Band{0, 0, 0, 0}, Band{0, 0, 0, 0}, Band{0, 0, 0, 0}},
      {Band{0, 0, 0, 0}, Band{4.0, 1.0, 1, 1}, Band{0, 0, 0, 0}},
  };
  ASSERT_EQ(got->buckets.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    for (std::size_t b = 0; b < 3; ++b) {
      const records::BandCost& c = got->buckets[i].bands[b];
      EXPECT_EQ((Band{c.cloud_cost_usd, c.onprem_cost_usd, static_cast<double>(c.vehicle_count),
                      static_cast<double>(c.sample_count)}),
                want[i][b])
          << "bucket " << i << ", band " << b;
    }
  }
  // One vehicle, by hour; without a breakdown the bands stay empty.
  auto a = Await(store_->GetCostSeries(At(CivilSecond(2024, 3, 31, 0)),
                                       At(CivilSecond(2024, 3, 31, 2, 59, 59)), SeriesStep::kHour,
                                       kVinA, records::SeriesBreakdown::kBand));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_EQ(a->buckets.size(), 3u);
  EXPECT_EQ(a->buckets[0].bands[0].sample_count, 1u);
  EXPECT_EQ(a->buckets[1].sample_count, 0u);
  EXPECT_EQ(a->buckets[2].bands[2].cloud_cost_usd, 0.25);
  const CostSeries plain =
      Series(At(CivilSecond(2024, 3, 31)), At(CivilSecond(2024, 3, 31, 23)), SeriesStep::kDay);
  EXPECT_EQ(plain.buckets[0].bands[1].sample_count, 0u);
}

// The statement decides a sample's band as the cost model does, to the last bit of its
// footprint: at the footprints, on either side of the points halfway between them, and for
// values no collector writes.
TEST(SeriesBandsTest, TheStatementsBandIsTheCostModels) {
  testutil::ClickHouseServer server("UTC");
  ASSERT_TRUE(server.ok());
  fixture::FreshDatabase(server, "bands_db");
  const Store store(testutil::OpenConn(server, "bands_db"), nullptr);
  ASSERT_TRUE(fixture::CreateLocalTables(store));
  const double low = costmodel::CPUCoresOf(records::Band::kLow);
  const double mid = costmodel::CPUCoresOf(records::Band::kMid);
  const double high = costmodel::CPUCoresOf(records::Band::kHigh);
  std::vector<double> cpus = {low, mid, high, 0, -0.05, 1e300, -INFINITY, INFINITY, NAN};
  for (double half : {(low + mid) / 2, (mid + high) / 2}) {
    double below = half, above = half;
    for (int i = 0; i < 3; ++i) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 1.0);
      cpus.insert(cpus.end(), {below, above});
    }
    cpus.push_back(half);
  }
  // Sample i in hour i.
  const int64_t t0 = 1709251200;
  std::vector<CostRecord> rows;
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    rows.push_back({"V", At(t0 + 3600 * static_cast<int64_t>(i)), cpus[i], 0.1, 1, 0.25, 1});
  }
  ASSERT_TRUE(fixture::StoreSamples(store, rows));
  auto got =
      Await(store.GetCostSeries(At(t0), At(t0 + 3600 * static_cast<int64_t>(cpus.size() - 1)),
                                SeriesStep::kHour, std::nullopt, records::SeriesBreakdown::kBand));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->buckets.size(), cpus.size());
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    const records::Band want = costmodel::BandOfCPUCores(cpus[i]);
    for (records::Band band : records::kBands) {
      EXPECT_EQ(got->buckets[i].bands[records::BandIndex(band)].sample_count,
                band == want ? 1u : 0u)
          << std::hexfloat << cpus[i] << " in " << records::BandName(band);
    }
  }
}

TEST_F(SeriesTest, LatestBandPerVehicle) {
  using Bands = std::array<uint64_t, 3>;  // low, medium, high
  struct Case {
    Instant from;
    Instant to;
    Bands want;
  };
  const Case cases[] = {
      // A's latest is 02:30 on the 31st at 0.1 cores (high), B's the 2nd of April at 0.075.
      {At(CivilSecond(2024, 3, 30)), At(CivilSecond(2024, 4, 3)), {0, 1, 1}},
      // Up to midnight of the 31st, A's latest is that midnight's sample at 0.05.
      {At(CivilSecond(2024, 3, 30)), At(CivilSecond(2024, 3, 31)), {1, 0, 0}},
      {At(CivilSecond(2024, 3, 31, 1)), At(CivilSecond(2024, 3, 31, 3)), {0, 1, 1}},
      {At(CivilSecond(2024, 4, 1)), At(CivilSecond(2024, 4, 1, 23, 59, 59)), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto got = Await(store_->GetLatestBands(c.from, c.to));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want) << timeutil::FormatRFC3339(c.from) << " .. "
                            << timeutil::FormatRFC3339(c.to);
  }
}

TEST(SeriesWithoutStoreTest, NoLocalHandleFailsAtOnce) {
  const Store none;
  auto s = Await(none.GetCostSeries(At(CivilSecond(2024, 3, 1)), At(CivilSecond(2024, 3, 2)),
                                    SeriesStep::kDay, std::nullopt));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "local clickhouse not connected");
  auto f = Await(none.GetLatestBands(At(CivilSecond(2024, 3, 1)), At(CivilSecond(2024, 3, 2))));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "local clickhouse not connected");
}

}  // namespace
}  // namespace store
