/*
 * Turns a message count into a band, the band into a multiplier, and the multiplier into CPU cores
 * and memory, which are then priced under both hosting models. The functions share no mutable
 * state. BandOfCPUCores goes the other way, recovering the band from a stored footprint.
 */
#include "services/cost/costmodel/costmodel.h"

#include <cmath>
#include <utility>

namespace costmodel {

using records::Band;

Band BandOf(uint64_t message_count) {
  if (message_count > 1000) return Band::kHigh;
  if (message_count > 100) return Band::kMid;
  return Band::kLow;
}

double Multiplier(Band band) {
  if (band == Band::kHigh) return 2.0;
  if (band == Band::kMid) return 1.5;
  // Any value other than kHigh or kMid ends up here.
  return 1.0;
}

double ActivityMultiplier(uint64_t message_count) { return Multiplier(BandOf(message_count)); }

double CPUCoresOf(Band band) { return Multiplier(band) * kCPUCoresPerUnit; }

Band BandOfCPUCores(double cpu_cores) {
  Band best = Band::kLow;
  double best_distance = INFINITY;
  for (Band band : records::kBands) {
    const double distance = std::abs(cpu_cores - CPUCoresOf(band));
    // Strict comparison keeps the earlier entry of kBands on a tie. A NaN or infinite input never
    // gives a distance below INFINITY, so the initial kLow stands.
    if (distance < best_distance) {
      best = band;
      best_distance = distance;
    }
  }
  return best;
}

// Built with -ffp-contract=off: only the one fused multiply-add written here is fused.
Costs CalculateCosts(double cpu_cores, double memory_gb, double duration_hours,
                     const PriceList& prices) {
  const Rates& cloud = prices.cloud;
  const Rates& onprem = prices.onprem;
  // The order of operations fixes the last bit, so regrouping can change stored costs. For 0.1
  // cores, 0.2 GB and 0.25 h at the built-in rates: 0.002 + 0.00075 = 0.00275.
  const double cloud_cost = std::fma(cpu_cores * cloud.cpu_per_core_hour, duration_hours,
                                     memory_gb * cloud.memory_per_gb_hour * duration_hours);
  const double onprem_cost = std::fma(cpu_cores * onprem.cpu_per_core_hour, duration_hours,
                                      memory_gb * onprem.memory_per_gb_hour * duration_hours);
  return Costs{cloud_cost, onprem_cost};
}

records::CostRecord CostRecordOf(records::VinActivity activity, const timeutil::Instant& at,
                                 absl::Duration interval, const PriceList& prices) {
  const double multiplier = ActivityMultiplier(activity.message_count);
  // Same product as in CPUCoresOf, so BandOfCPUCores finds this sample's band at distance zero.
  const double cpu_cores = multiplier * kCPUCoresPerUnit;
  const double memory_gb = kMemoryGBPerUnit * multiplier;
  const Costs costs = CalculateCosts(cpu_cores, memory_gb, absl::ToDoubleHours(interval), prices);
  return records::CostRecord{
      .vin = std::move(activity.vin),
      .timestamp = at,
      .cpu_cores = cpu_cores,
      .memory_gb = memory_gb,
      .cloud_cost_usd = costs.cloud_cost,
      .onprem_cost_usd = costs.onprem_cost,
      .pod_count = 1,
  };
}

}  // namespace costmodel
