// The cost model: exact costs, the bands and the priced sample of each band.
#include "services/cost/costmodel/costmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "pkg/timeutil/instant.h"

namespace costmodel {
namespace {

using records::Band;

// Exact 64-bit values, worked out with exact rational arithmetic from the order of
// operations: multiplier x 0.05, 0.1 x multiplier, then per model
// fma(cpu x cpu_rate, hours, mem x mem_rate x hours).
struct CostCase {
  double cpu, mem, hours;
  double cloud, onprem;
};

TEST(CalculateCosts, ExactValues) {
  const CostCase cases[] = {
      // The collector's three footprints.
      {0.05, 0.1, 0.25, 0.001375, 0.00035},
      {0x1.3333333333334p-4, 0x1.3333333333334p-3, 0.25, 0x1.0e5604189374cp-9,
       0x1.13404ea4a8c16p-11},
      {0.1, 0.2, 0.25, 0.00275, 0.0007},
      // An input where a separate multiply and add, a fused add of the other term, or the
      // memory product grouped as mem x (rate x hours) each give a different last bit.
      {1.488, 9.144, 0.651, 0x1.559400d364969p-3, 0x1.61c4f499cdfa9p-5},
  };
  for (const CostCase& c : cases) {
    const Costs got = CalculateCosts(c.cpu, c.mem, c.hours, PriceList{});
    EXPECT_EQ(got.cloud_cost, c.cloud) << c.cpu << " " << c.mem << " " << c.hours;
    EXPECT_EQ(got.onprem_cost, c.onprem) << c.cpu << " " << c.mem << " " << c.hours;
  }
}

TEST(CostModel, BandsAndTheirMultipliers) {
  const struct {
    uint64_t count;
    Band band;
    double multiplier;
  } cases[] = {{0, Band::kLow, 1.0},     {1, Band::kLow, 1.0},
               {100, Band::kLow, 1.0},   {101, Band::kMid, 1.5},
               {1000, Band::kMid, 1.5},  {1001, Band::kHigh, 2.0},
               {5000, Band::kHigh, 2.0}, {std::numeric_limits<uint64_t>::max(), Band::kHigh, 2.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(BandOf(c.count), c.band) << c.count;
    EXPECT_EQ(Multiplier(c.band), c.multiplier) << c.count;
    EXPECT_EQ(ActivityMultiplier(c.count), c.multiplier) << c.count;
  }
}

TEST(CostModel, BandOfAStoredFootprint) {
  const double mid = CPUCoresOf(Band::kMid);
  EXPECT_EQ(mid, 0x1.3333333333334p-4);
  const struct {
    double cpu;
    Band band;
  } cases[] = {
      {0.05, Band::kLow},
      {mid, Band::kMid},
      {0.1, Band::kHigh},
      // Off the footprints: the nearest one; exactly between two, the lower.
      {0.0625, Band::kLow},
      {std::nextafter(0.0625, 1.0), Band::kMid},
      {(mid + 0.1) / 2, Band::kMid},
      {std::nextafter((mid + 0.1) / 2, 1.0), Band::kHigh},
      {0, Band::kLow},
      {-1, Band::kLow},
      {5, Band::kHigh},
      {std::numeric_limits<double>::quiet_NaN(), Band::kLow},
      {std::numeric_limits<double>::infinity(), Band::kLow},
  };
  for (const auto& c : cases) EXPECT_EQ(BandOfCPUCores(c.cpu), c.band) << c.cpu;
}

TEST(CostModel, RecordOfEachBand) {
  const timeutil::Instant at = timeutil::Now();
  const struct {
    uint64_t count;
    double cpu, mem, cloud, onprem;
  } cases[] = {
      {100, 0.05, 0.1, 0.001375, 0.00035},
      {101, 0x1.3333333333334p-4, 0x1.3333333333334p-3, 0x1.0e5604189374cp-9,
       0x1.13404ea4a8c16p-11},
      {1000, 0x1.3333333333334p-4, 0x1.3333333333334p-3, 0x1.0e5604189374cp-9,
       0x1.13404ea4a8c16p-11},
      {1001, 0.1, 0.2, 0.00275, 0.0007},
  };
  for (const auto& c : cases) {
    const records::VinActivity activity{"VIN'\\" + std::to_string(c.count), c.count,
                                        timeutil::Now()};
    const records::CostRecord r = CostRecordOf(activity, at, absl::Minutes(15), PriceList{});
    EXPECT_EQ(r.vin, activity.vin);
    EXPECT_EQ(r.timestamp.time, at.time);
    EXPECT_EQ(r.cpu_cores, c.cpu) << c.count;
    EXPECT_EQ(r.memory_gb, c.mem) << c.count;
    EXPECT_EQ(r.cloud_cost_usd, c.cloud) << c.count;
    EXPECT_EQ(r.onprem_cost_usd, c.onprem) << c.count;
    EXPECT_EQ(r.pod_count, 1u);
  }
  // The 1.5 footprint is 1.5 x 0.05 rounded, one bit above the literal 0.075.
  EXPECT_NE(CostRecordOf({"x", 101, at}, at, absl::Minutes(15), PriceList{}).cpu_cores, 0.075);
}

// A sample stands for one interval, so a day costs the same at any interval: four
// 15-minute samples cost what one hourly sample does, sixty 1-minute samples what one
// hourly sample does. The footprint does not depend on the interval.
TEST(CostModel, SamplesArePricedForTheCollectionInterval) {
  const timeutil::Instant at = timeutil::Now();
  for (uint64_t count : {1, 101, 5000}) {
    const records::CostRecord quarter =
        CostRecordOf({"V", count, at}, at, absl::Minutes(15), PriceList{});
    const records::CostRecord hour =
        CostRecordOf({"V", count, at}, at, absl::Hours(1), PriceList{});
    const records::CostRecord minute =
        CostRecordOf({"V", count, at}, at, absl::Minutes(1), PriceList{});
    EXPECT_EQ(hour.cpu_cores, quarter.cpu_cores);
    EXPECT_EQ(minute.memory_gb, quarter.memory_gb);
    EXPECT_EQ(hour.cloud_cost_usd, 4 * quarter.cloud_cost_usd) << count;
    EXPECT_EQ(hour.onprem_cost_usd, 4 * quarter.onprem_cost_usd) << count;
    EXPECT_DOUBLE_EQ(60 * minute.cloud_cost_usd, hour.cloud_cost_usd) << count;
    EXPECT_DOUBLE_EQ(60 * minute.onprem_cost_usd, hour.onprem_cost_usd) << count;
  }
}

TEST(CostModel, PriceListIsTheRatesTheSamplesArePricedAt) {
  const PriceList built_in;
  EXPECT_EQ(built_in.cloud.cpu_per_core_hour, 0.08);
  EXPECT_EQ(built_in.cloud.memory_per_gb_hour, 0.015);
  EXPECT_EQ(built_in.onprem.cpu_per_core_hour, 0.02);
  EXPECT_EQ(built_in.onprem.memory_per_gb_hour, 0.004);
  const PriceList operators{{0.0416, 0.0056}, {0.0123, 0.0031}, "a", "b"};
  for (const PriceList& prices : {built_in, operators}) {
    // One core for one hour, then one GB for one hour: each cost is exactly its rate.
    const Costs core = CalculateCosts(1, 0, 1, prices);
    const Costs gb = CalculateCosts(0, 1, 1, prices);
    EXPECT_EQ(core.cloud_cost, prices.cloud.cpu_per_core_hour);
    EXPECT_EQ(core.onprem_cost, prices.onprem.cpu_per_core_hour);
    EXPECT_EQ(gb.cloud_cost, prices.cloud.memory_per_gb_hour);
    EXPECT_EQ(gb.onprem_cost, prices.onprem.memory_per_gb_hour);
  }
  // A high-band sample at the operator's rates: 0.1 cores and 0.2 GB for a quarter hour,
  // 0.1 x 0.0416 x 0.25 + 0.2 x 0.0056 x 0.25 = 0.00104 + 0.00028 in the cloud and
  // 0.1 x 0.0123 x 0.25 + 0.2 x 0.0031 x 0.25 = 0.0003075 + 0.000155 on premises; the
  // order of operations rounds both to the doubles nearest the exact sums.
  const records::CostRecord r =
      CostRecordOf({"V", 5000, timeutil::Now()}, timeutil::Now(), absl::Minutes(15), operators);
  EXPECT_EQ(r.cloud_cost_usd, 0.00132);
  EXPECT_EQ(r.onprem_cost_usd, 0.0004625);
  EXPECT_NE(r.cloud_cost_usd,
            CostRecordOf({"V", 5000, timeutil::Now()}, timeutil::Now(), absl::Minutes(15), built_in)
                .cloud_cost_usd);
}

}  // namespace
}  // namespace costmodel
