// The metrics collector: once per interval, prices the last 15 minutes of each active
// VIN's activity and writes one cost sample per VIN into the local store.
//
// A cycle reads the per-VIN message counts of the remote store for the 15 minutes ending
// at the cycle's one instant, turns each count into a notional footprint (CPU cores and
// memory), prices that footprint for a quarter of an hour at the cloud and on-premises
// rates and writes all samples with one insert. Cycles keep nothing between them: a cycle
// that fails loses its samples and the next one covers only its own window.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <functional>

#include "pkg/coro/task.h"
#include "services/cost/services/clickhouse.h"

namespace services {

// The cost model. The summary endpoint publishes the same four rates.
inline constexpr double kDurationHours = 0.25;  // the time one sample is priced for
inline constexpr double kCPUCoresPerUnit = 0.05;
inline constexpr double kMemoryGBPerUnit = 0.1;
inline constexpr double kCloudCPURate = 0.08;       // USD per core-hour
inline constexpr double kCloudMemoryRate = 0.015;   // USD per GB-hour
inline constexpr double kOnpremCPURate = 0.02;      // USD per core-hour
inline constexpr double kOnpremMemoryRate = 0.004;  // USD per GB-hour

// The look-back window of every cycle, whatever the interval.
inline constexpr absl::Duration kCollectionWindow = absl::Minutes(15);
// The interval used when the configured one cannot drive the ticker.
inline constexpr absl::Duration kDefaultCollectorInterval = absl::Minutes(15);

// Runs the collection loop for the rest of the process: the start line, one cycle at
// once, then one cycle per tick of a fixed-schedule ticker. An interval the ticker cannot
// run (see validCollectorInterval) is replaced by 15 minutes, with an error line. Never
// returns.
coro::Task<void> StartMetricsCollector(absl::Duration interval);

// One collection cycle; every failure is logged and ends the cycle.
coro::Task<void> collectMetrics();

struct Costs {
  double cloudCost;
  double onpremCost;
};
// The cloud and on-premises cost of a footprint held for `durationHours`: per model,
// fma(cpuCores * cpuRate, durationHours, memoryGB * memoryRate * durationHours).
Costs CalculateCosts(double cpuCores, double memoryGB, double durationHours);

// 2.0 above 1000 messages, 1.5 above 100, else 1.0.
double activityMultiplier(uint64_t messageCount);

// The priced sample of one VIN's activity, stamped with the cycle's instant.
CostRecord costRecordOf(VinActivity activity, const Instant& at);

// The collector interval for a number of minutes: minutes x 60e9 ns, or an infinite
// duration when that does not fit a signed 64-bit count of nanoseconds.
absl::Duration collectorIntervalOf(int64_t minutes);

// Whether the ticker can run with `interval`: at least one nanosecond and less than 2^63 ns.
bool validCollectorInterval(absl::Duration interval);

// The fixed schedule: ticks come at start + k * period (k = 1, 2, ...). Given the time
// elapsed since the start when a tick was taken, the offset of the next tick, which is the
// first one after that moment (ticks missed meanwhile are not made up). Saturates at
// INT64_MAX. Both arguments in nanoseconds; `period` > 0, `taken` >= 0.
int64_t nextTickOffset(int64_t taken, int64_t period);

// Runs `cycle` once at once, then once per tick of a ticker with period `interval`
// (which must be valid) started after that first cycle. Cycles never overlap. Never
// returns; runs on the calling coroutine's executor.
coro::Task<void> runOnSchedule(absl::Duration interval, std::function<coro::Task<void>()> cycle);

}  // namespace services
