// The metrics collector: once per interval, prices the last 15 minutes of each active
// VIN's activity and writes one cost sample per VIN into the local store.
//
// CONTRACT NOTE (to be replaced by the module's own header comment).
#pragma once

#include <absl/time/time.h>
#include <boost/asio/awaitable.hpp>

namespace services {

// Runs the collection loop for the rest of the process: the start line, one cycle at
// once, then one cycle per tick of a fixed-schedule ticker. Never returns.
boost::asio::awaitable<void> StartMetricsCollector(absl::Duration interval);

// One collection cycle; every failure is logged and ends the cycle.
boost::asio::awaitable<void> collectMetrics();

struct Costs {
  double cloudCost;
  double onpremCost;
};
// The cloud and on-premises cost of a footprint held for `durationHours`.
Costs CalculateCosts(double cpuCores, double memoryGB, double durationHours);

}  // namespace services
