/*
 * Prices recent vehicle activity and stores one cost sample per VIN, over and over on a fixed
 * schedule. StartMetricsCollector settles the interval and hands collectMetrics to runOnSchedule,
 * which awaits one cycle before waiting for the next tick. Within a cycle, fetched activities pass
 * through costRecordOf, which scales a base footprint by message count and has CalculateCosts
 * price it. The interval must pass validCollectorInterval before the loop starts, since
 * nextTickOffset divides by it.
 */
#include "services/cost/services/collector.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/utils/timeutil/instant.h"

namespace services {

namespace asio = boost::asio;

namespace {

constexpr int64_t kNanosPerMinute = 60'000'000'000;

// 2^63 ns, the first duration a signed 64-bit count of nanoseconds cannot hold.
absl::Duration tickerLimit() {
  // absl::Duration has a wider range than int64_t, so adding the last nanosecond here does not
  // wrap.
  static const absl::Duration limit =
      absl::Nanoseconds(std::numeric_limits<int64_t>::max()) + absl::Nanoseconds(1);
  return limit;
}

}  // namespace

// Built with -ffp-contract=off: only the one fused multiply-add written here is fused.
Costs CalculateCosts(double cpuCores, double memoryGB, double durationHours) {
  // The memory term is rounded first and the CPU term is fused into the sum; regrouping can change
  // the last bit. For 0.05 cores, 0.1 GB and 0.25 h the cloud cost is 0.001 + 0.000375 = 0.001375.
  const double cloudCost = std::fma(cpuCores * kCloudCPURate, durationHours,
                                    memoryGB * kCloudMemoryRate * durationHours);
  const double onpremCost = std::fma(cpuCores * kOnpremCPURate, durationHours,
                                     memoryGB * kOnpremMemoryRate * durationHours);
  return Costs{cloudCost, onpremCost};
}

double activityMultiplier(uint64_t messageCount) {
  // The higher threshold must be tested first, because 5000 also exceeds 100.
  if (messageCount > 1000) return 2.0;
  if (messageCount > 100) return 1.5;
  return 1.0;
}

CostRecord costRecordOf(VinActivity activity, const Instant& at) {
  const double multiplier = activityMultiplier(activity.MessageCount);
  const double cpuCores = multiplier * kCPUCoresPerUnit;
  const double memoryGB = kMemoryGBPerUnit * multiplier;
  const Costs costs = CalculateCosts(cpuCores, memoryGB, kDurationHours);
  return CostRecord{
      .VIN = std::move(activity.VIN),
      .Timestamp = at,
      .CPUCores = cpuCores,
      .MemoryGB = memoryGB,
      .CloudCostUSD = costs.cloudCost,
      .OnpremCostUSD = costs.onpremCost,
      .PodCount = 1,
  };
}

absl::Duration collectorIntervalOf(int64_t minutes) {
  int64_t nanos = 0;
  // 153,722,867 minutes is the largest count that fits; one more yields infinity, which
  // validCollectorInterval rejects.
  if (__builtin_mul_overflow(minutes, kNanosPerMinute, &nanos)) {
    return minutes < 0 ? -absl::InfiniteDuration() : absl::InfiniteDuration();
  }
  return absl::Nanoseconds(nanos);
}

bool validCollectorInterval(absl::Duration interval) {
  // The lower bound also rejects fractions such as a quarter nanosecond, which would truncate to a
  // period of 0.
  return interval >= absl::Nanoseconds(1) && interval < tickerLimit();
}

int64_t nextTickOffset(int64_t taken, int64_t period) {
  // Integer division counts the ticks already due: taken 35 with period 10 gives 3 + 1 = 4, so
  // offset 40.
  const int64_t ticks = taken / period + 1;
  int64_t offset = 0;
  if (__builtin_mul_overflow(ticks, period, &offset)) return std::numeric_limits<int64_t>::max();
  return offset;
}

coro::Task<void> runOnSchedule(absl::Duration interval, std::function<coro::Task<void>()> cycle) {
  using Clock = std::chrono::steady_clock;
  co_await cycle();

  const int64_t period = absl::ToInt64Nanoseconds(interval);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::time_point start = Clock::now();
  // Adding nanosecond offsets to this count relies on steady_clock ticking in nanoseconds.
  const int64_t startNanos = start.time_since_epoch().count();
  int64_t next = period;  // offset of the next tick from `start`
  for (;;) {
    // A tick beyond the clock's range never comes.
    int64_t due = 0;
    if (__builtin_add_overflow(startNanos, next, &due)) due = std::numeric_limits<int64_t>::max();
    timer.expires_at(Clock::time_point(Clock::duration(due)));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Measured before the cycle runs, so after a long cycle the due time is already past and the
    // next wait ends at once.
    const int64_t taken = (Clock::now() - start).count();
    next = nextTickOffset(taken, period);
    co_await cycle();
  }
}

coro::Task<void> StartMetricsCollector(absl::Duration interval) {
  if (!validCollectorInterval(interval)) {
    interval = kDefaultCollectorInterval;
    logger::Error().Msg("Invalid collector interval, using 15m0s");
  }
  logger::Info().Msgf("Starting metrics collector with %v interval", interval);
  co_await runOnSchedule(interval, collectMetrics);
}

coro::Task<void> collectMetrics() {
  logger::Debug().Msg("Collecting metrics from remote ClickHouse");

  // Taken before the fetch, so a slow query does not shift the samples' timestamp away from the
  // window's end.
  const Instant now = timeutil::Now();
  const Instant from{now.time - kCollectionWindow, now.zone};
  auto activities = co_await FetchActiveVins(from, now);
  if (!activities) {
    logger::Error().Err(activities.error()).Msg("Failed to fetch active VINs from remote ClickHouse");
    co_return;
  }
  if (activities->empty()) {
    logger::Debug().Msg("No active VINs found");
    co_return;
  }

  std::vector<CostRecord> records;
  records.reserve(activities->size());
  for (VinActivity& activity : *activities) records.push_back(costRecordOf(std::move(activity), now));
  // The activities are spent (their VINs moved into the records): give their memory back
  // before the insert adds the batch's own.
  std::vector<VinActivity>().swap(*activities);

  errors::Error err = co_await InsertCostRecords(records);
  // The error stops here, so runOnSchedule carries on to its next tick.
  if (err) {
    logger::Error().Err(err).Msg("Failed to insert cost records");
    co_return;
  }
  logger::Info().Msgf("Collected and stored cost metrics for %d VINs",
                      static_cast<int64_t>(records.size()));
}

}  // namespace services
