/*
 * Prices one sample: the message count picks a band, the band a multiplier, the multiplier a
 * footprint, and the footprint and interval two costs. costRecordOf runs that chain and keeps no
 * state between calls. Rounding is part of the result, since the tests compare costs bit for bit.
 */
#include "services/cost/costmodel/costmodel.h"

#include <cmath>
#include <utility>

namespace costmodel {

Band BandOf(uint64_t messageCount) {
  // The higher limit has to be tested first, or 5000 would stop at mid.
  if (messageCount > 1000) return Band::kHigh;
  if (messageCount > 100) return Band::kMid;
  return Band::kLow;
}

double Multiplier(Band band) {
  if (band == Band::kHigh) return 2.0;
  if (band == Band::kMid) return 1.5;
  return 1.0;
}

double activityMultiplier(uint64_t messageCount) { return Multiplier(BandOf(messageCount)); }

// Built with -ffp-contract=off: only the one fused multiply-add written here is fused.
Costs CalculateCosts(double cpuCores, double memoryGB, double durationHours,
                     const PriceList& prices) {
  const Rates& cloud = prices.cloud;
  const Rates& onprem = prices.onprem;
  // The core term's last product stays unrounded until the memory term is added. With 0.05 cores,
  // 0.1 GB and 0.25 h at the built-in cloud rates that is 0.001 + 0.000375 = 0.001375.
  const double cloudCost = std::fma(cpuCores * cloud.cpuPerCoreHour, durationHours,
                                    memoryGB * cloud.memoryPerGBHour * durationHours);
  const double onpremCost = std::fma(cpuCores * onprem.cpuPerCoreHour, durationHours,
                                     memoryGB * onprem.memoryPerGBHour * durationHours);
  return Costs{cloudCost, onpremCost};
}

store::CostRecord costRecordOf(store::VinActivity activity, const timeutil::Instant& at,
                               absl::Duration interval, const PriceList& prices) {
  const double multiplier = activityMultiplier(activity.MessageCount);
  const double cpuCores = multiplier * kCPUCoresPerUnit;
  const double memoryGB = kMemoryGBPerUnit * multiplier;
  const Costs costs = CalculateCosts(cpuCores, memoryGB, absl::ToDoubleHours(interval), prices);
  return store::CostRecord{
      .VIN = std::move(activity.VIN),
      .Timestamp = at,
      .CPUCores = cpuCores,
      .MemoryGB = memoryGB,
      .CloudCostUSD = costs.cloudCost,
      .OnpremCostUSD = costs.onpremCost,
      .PodCount = 1,
  };
}

}  // namespace costmodel
