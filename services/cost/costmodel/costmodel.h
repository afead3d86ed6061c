// The cost model: how a VIN's message count in the collector's window becomes a notional
// footprint (CPU cores and memory) and what that footprint costs for the time one sample
// stands for, under the cloud and the on-premises hosting model.
//
// The collector prices its samples here, /cost/summary publishes the rates from here, and
// the fleet simulator's back-fill prices its samples here too, so all three agree to the
// last bit.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <string>

#include "pkg/timeutil/instant.h"
#include "services/cost/records/band.h"
#include "services/cost/records/records.h"

namespace costmodel {

// The look-back window of every collection, whatever the collection interval.
inline constexpr absl::Duration kCollectionWindow = absl::Minutes(15);

// The band of `message_count` messages in the window: low up to 100, mid 101 to 1000, high
// above.
records::Band BandOf(uint64_t message_count);
// The footprint multiplier of a band: 1.0, 1.5, 2.0.
double Multiplier(records::Band band);
// The multiplier of the band of `message_count`.
double ActivityMultiplier(uint64_t message_count);

// The footprint of one unit of multiplier.
inline constexpr double kCPUCoresPerUnit = 0.05;
inline constexpr double kMemoryGBPerUnit = 0.1;

// The CPU cores of a band's footprint: its multiplier times kCPUCoresPerUnit, as every
// sample of that band holds them.
double CPUCoresOf(records::Band band);
// The band of a stored sample: the one whose footprint's CPU cores are nearest `cpu_cores`,
// the lower band on a tie, low for a NaN or an infinity. The bands report, the band breakdown of
// the series and the store's statements that do the same in SQL all follow this rule.
records::Band BandOfCPUCores(double cpu_cores);

// Hourly prices of one hosting model, in US dollars.
struct Rates {
  double cpu_per_core_hour;
  double memory_per_gb_hour;
};

// The built-in price list, in force when the operator gives none (pricelist.h).
inline constexpr Rates kCloudRates{0.08, 0.015};
inline constexpr Rates kOnpremRates{0.02, 0.004};
inline constexpr const char* kCloudName = "Azure cloud hosting with managed services";
inline constexpr const char* kOnpremName = "Self-hosted on owned hardware (amortized)";

// The price list in force: what new samples are priced at, what /cost/summary publishes,
// and the names /cost/comparison gives the two models. Built-in unless the operator set one.
struct PriceList {
  Rates cloud = kCloudRates;
  Rates onprem = kOnpremRates;
  std::string cloud_name = kCloudName;
  std::string onprem_name = kOnpremName;
};

struct Costs {
  double cloud_cost;
  double onprem_cost;
};

// The cloud and on-premises cost of a footprint held for `duration_hours` at the rates of
// `prices`: per model, fma(cpu_cores * cpu_rate, duration_hours, memory_gb * memory_rate *
// duration_hours).
Costs CalculateCosts(double cpu_cores, double memory_gb, double duration_hours,
                     const PriceList& prices);

// The priced sample of one VIN's activity at `prices`, stamped with the collection's
// instant. A sample stands for the time until the next one, so it is priced for `interval`
// (the collection interval): the fleet's cost over a day is the same whatever the interval.
// The default 15 minutes price exactly 0.25 h.
records::CostRecord CostRecordOf(records::VinActivity activity, const timeutil::Instant& at,
                                 absl::Duration interval, const PriceList& prices);

}  // namespace costmodel
