// The cost model, the interval rule and the ticker's schedule, without a store.
#include "services/cost/services/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pkg/utils/timeutil/instant.h"
#include "services/cost/services/clickhouse.h"

namespace services {
namespace {

namespace asio = boost::asio;

// Exact 64-bit values, worked out with exact rational arithmetic from the order of
// operations: multiplier x 0.05, 0.1 x multiplier, then per model
// fma(cpu x cpuRate, hours, mem x memRate x hours).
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
    const Costs got = CalculateCosts(c.cpu, c.mem, c.hours);
    EXPECT_EQ(got.cloudCost, c.cloud) << c.cpu << " " << c.mem << " " << c.hours;
    EXPECT_EQ(got.onpremCost, c.onprem) << c.cpu << " " << c.mem << " " << c.hours;
  }
}

TEST(CostModel, MultiplierBands) {
  const struct {
    uint64_t count;
    double multiplier;
  } cases[] = {{0, 1.0},    {1, 1.0},    {100, 1.0},  {101, 1.5},
               {1000, 1.5}, {1001, 2.0}, {5000, 2.0}, {std::numeric_limits<uint64_t>::max(), 2.0}};
  for (const auto& c : cases) EXPECT_EQ(activityMultiplier(c.count), c.multiplier) << c.count;
}

TEST(CostModel, RecordOfEachBand) {
  const Instant at = timeutil::Now();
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
    const VinActivity activity{"VIN'\\" + std::to_string(c.count), c.count, timeutil::Now()};
    const CostRecord r = costRecordOf(activity, at);
    EXPECT_EQ(r.VIN, activity.VIN);
    EXPECT_EQ(r.Timestamp.time, at.time);
    EXPECT_EQ(r.CPUCores, c.cpu) << c.count;
    EXPECT_EQ(r.MemoryGB, c.mem) << c.count;
    EXPECT_EQ(r.CloudCostUSD, c.cloud) << c.count;
    EXPECT_EQ(r.OnpremCostUSD, c.onprem) << c.count;
    EXPECT_EQ(r.PodCount, 1u);
  }
  // The 1.5 footprint is 1.5 x 0.05 rounded, one bit above the literal 0.075.
  EXPECT_NE(costRecordOf({"x", 101, at}, at).CPUCores, 0.075);
}

TEST(CollectorInterval, FromMinutes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t minutes;
    bool valid;
  } cases[] = {
      {15, true},        {1, true},     {60, true},   {153'722'867, true},  // largest that fits
      {153'722'868, false}, {0, false}, {-1, false},  {-15, false},
      {-153'722'868, false}, {kMax, false}, {kMin, false},
  };
  for (const auto& c : cases) {
    const absl::Duration d = collectorIntervalOf(c.minutes);
    EXPECT_EQ(validCollectorInterval(d), c.valid) << c.minutes;
    if (c.valid) {
      EXPECT_EQ(d, absl::Minutes(c.minutes)) << c.minutes;
    }
  }
  EXPECT_EQ(timeutil::FormatDuration(collectorIntervalOf(90)), "1h30m0s");
}

TEST(CollectorInterval, DurationLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(validCollectorInterval(absl::Nanoseconds(1)));
  EXPECT_TRUE(validCollectorInterval(absl::Nanoseconds(kMax)));
  EXPECT_FALSE(validCollectorInterval(absl::Nanoseconds(kMax) + absl::Nanoseconds(1)));
  EXPECT_FALSE(validCollectorInterval(absl::Nanoseconds(1) / 4));
  EXPECT_FALSE(validCollectorInterval(absl::ZeroDuration()));
  EXPECT_FALSE(validCollectorInterval(absl::InfiniteDuration()));
  EXPECT_FALSE(validCollectorInterval(-absl::InfiniteDuration()));
  EXPECT_FALSE(validCollectorInterval(absl::Minutes(kMax)));
}

TEST(CollectorSchedule, NextTickOffset) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t taken, period, next;
  } cases[] = {
      {10, 10, 20},  // taken on time: the following tick
      {0, 10, 10},
      {11, 10, 20},  // a little late: still the following tick
      {19, 10, 20},
      {20, 10, 30},
      {35, 10, 40},  // ticks at 20 and 30 were missed: not made up, schedule kept
      {kMax - 1, kMax, kMax},
      {kMax - 1, kMax / 2 + 1, kMax},  // the tick beyond the range saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTickOffset(c.taken, c.period), c.next) << c.taken << " " << c.period;
  }
}

TEST(Schema, StatementsAsWritten) {
  // Whitespace between the words is not significant to the server.
  const auto words = [](const std::string& s) {
    std::vector<std::string> out;
    std::string w;
    for (char ch : s) {
      if (ch == ' ' || ch == '\n' || ch == '\t') {
        if (!w.empty()) out.push_back(w);
        w.clear();
      } else {
        w += ch;
      }
    }
    if (!w.empty()) out.push_back(w);
    return out;
  };
  const std::string metrics =
      "CREATE TABLE IF NOT EXISTS vin_cost_metrics ( vin String, timestamp DateTime, "
      "cpu_cores Float64, memory_gb Float64, cloud_cost_usd Float64, onprem_cost_usd Float64, "
      "pod_count UInt32 ) ENGINE = MergeTree() ORDER BY (vin, timestamp)";
  const std::string hourly =
      "CREATE TABLE IF NOT EXISTS vin_cost_hourly ( vin String, hour DateTime, "
      "avg_cpu_cores Float64, avg_memory_gb Float64, total_cloud_cost_usd Float64, "
      "total_onprem_cost_usd Float64, sample_count UInt32 ) ENGINE = SummingMergeTree() "
      "ORDER BY (vin, hour)";
  EXPECT_EQ(words(costMetricsTableStatement(true)),
            words(metrics + " TTL timestamp + INTERVAL 90 DAY"));
  EXPECT_EQ(words(costMetricsTableStatement(false)), words(metrics));
  EXPECT_EQ(words(costHourlyTableStatement(true)), words(hourly + " TTL hour + INTERVAL 365 DAY"));
  EXPECT_EQ(words(costHourlyTableStatement(false)), words(hourly));
}

TEST(Schema, TTLByServerVersion) {
  const struct {
    uint64_t major, minor;
    bool ttl;
  } cases[] = {{18, 16, false}, {19, 5, false}, {19, 6, true}, {19, 17, true},
               {20, 1, true},   {24, 8, true},  {1, 99, false}};
  for (const auto& c : cases) {
    clickhouse::ServerInfo info;
    info.version_major = c.major;
    info.version_minor = c.minor;
    EXPECT_EQ(supportsTTL(info), c.ttl) << c.major << "." << c.minor;
  }
}

// The loop with a short interval and cycles of chosen lengths, on a context of its own.
// Times are in units of the interval and measured from the first cycle's start.
TEST(CollectorSchedule, FixedScheduleWithoutCatchUpOfMissedTicks) {
  using Clock = std::chrono::steady_clock;
  const absl::Duration interval = absl::Seconds(1);
  const std::chrono::milliseconds unit(1000);
  // Cycle lengths: the first one delays the ticker's start; the third outlasts two ticks.
  const std::vector<double> lengths = {0.5, 0, 2.5, 0, 0, 0};

  asio::io_context ctx;
  std::vector<double> starts, ends;
  Clock::time_point t0;
  auto cycle = [&]() -> coro::Task<void> {
    const Clock::time_point now = Clock::now();
    if (starts.empty()) t0 = now;
    starts.push_back(std::chrono::duration<double>(now - t0) / unit);
    if (starts.size() == lengths.size()) {
      ctx.stop();
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<Clock::duration>(
        unit * lengths[starts.size() - 1]));
    co_await timer.async_wait(asio::use_awaitable);
    ends.push_back(std::chrono::duration<double>(Clock::now() - t0) / unit);
  };
  asio::co_spawn(ctx, runOnSchedule(interval, cycle), asio::detached);
  ctx.run();

  // Ticker started at 0.5: ticks at 1.5, 2.5, 3.5, 4.5, 5.5, ... The cycle from 2.5 to 5.0
  // misses 3.5 and 4.5: one cycle follows at once (5.0), then 5.5 on schedule, not 6.0.
  const std::vector<double> expected = {0, 1.5, 2.5, 5.0, 5.5, 6.5};
  ASSERT_EQ(starts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_GE(starts[i], expected[i] - 0.01) << "cycle " << i;
    EXPECT_LT(starts[i], expected[i] + 0.25) << "cycle " << i;
  }
  for (size_t i = 0; i + 1 < starts.size() && i < ends.size(); ++i) {
    EXPECT_GE(starts[i + 1], ends[i]) << "cycle " << i + 1 << " overlaps its predecessor";
  }
}

}  // namespace
}  // namespace services
