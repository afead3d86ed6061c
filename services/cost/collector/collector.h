// The metrics collector: once per interval, prices the last 15 minutes of each active
// VIN's activity and writes one cost sample per VIN into the local store.
//
// A cycle reads the per-VIN message counts of the remote store for the window ending at
// the cycle's one instant as they arrive, prices each block of them with the cost model and
// writes the samples with one insert that sends them block by block. Cycles keep nothing
// between them but the local tables they wait for. A cycle that fails part-way keeps what
// the local store already has: a remote stream that breaks has the rows read before it
// stored, an insert that fails keeps the blocks sent before it; the error line says how
// many rows were stored ("rows_stored"), the rest are lost, and the next cycle covers only
// its own window.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "pkg/coro/task.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/store/store.h"

namespace collector {

// The collection interval: always a period the ticker can run, at least one nanosecond
// and less than 2^63 ns.
class Interval {
 public:
  // `minutes` whole minutes. A number of minutes that gives no such period (zero, negative,
  // or too many nanoseconds for 64 bits) gives 15 minutes instead and logs the error line
  // "Invalid collector interval, using 15m0s".
  static Interval FromMinutes(int64_t minutes);
  // `d`, when the ticker can run it.
  [[nodiscard]] static std::optional<Interval> Of(absl::Duration d);

  absl::Duration duration() const { return duration_; }
  // The period in nanoseconds, as the ticker counts.
  int64_t nanoseconds() const { return absl::ToInt64Nanoseconds(duration_); }

 private:
  explicit Interval(absl::Duration d) : duration_(d) {}
  absl::Duration duration_;
};

// Runs the collection loop on `store` for the rest of the process: the start line, one
// cycle at once, then one cycle per tick of a fixed-schedule ticker, each pricing its
// samples at `prices`. Never returns.
coro::Task<void> StartMetricsCollector(store::Store store, Interval interval,
                                       costmodel::PriceList prices);

// One collection cycle at `prices`, its samples priced for `interval`; every failure is
// logged and ends the cycle. While the store's tables wait to be created
// (Store::TablesPending), the cycle first tries to create them; a failure is logged and
// the cycle goes on.
coro::Task<void> CollectMetrics(const store::Store& store, Interval interval,
                                const costmodel::PriceList& prices);

// The interval rule and the schedule, for tests.
namespace internal {

// `minutes` x 60e9 ns, or an infinite duration when that does not fit a signed 64-bit
// count of nanoseconds.
absl::Duration CollectorIntervalOf(int64_t minutes);

// Whether the ticker can run with `interval`: at least one nanosecond and less than 2^63 ns.
bool ValidCollectorInterval(absl::Duration interval);

// The fixed schedule: ticks come at start + k * period (k = 1, 2, ...). Given the time
// elapsed since the start when a tick was taken, the offset of the next tick, which is the
// first one after that moment (ticks missed meanwhile are not made up). Saturates at
// INT64_MAX. Both arguments in nanoseconds; `period` > 0, `taken` >= 0.
int64_t NextTickOffset(int64_t taken, int64_t period);

// Runs `cycle` once at once, then once per tick of a ticker with period `interval` started
// after that first cycle. Cycles never overlap. A cycle that throws is logged at error
// level ("Collection cycle failed", with the exception's text under "exception") and the
// schedule goes on. Never returns; runs on the calling coroutine's executor.
coro::Task<void> RunOnSchedule(Interval interval, std::function<coro::Task<void>()> cycle);

}  // namespace internal

}  // namespace collector
