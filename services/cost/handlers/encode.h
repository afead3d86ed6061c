// JSON forms of the cost API's answers: the two store records and the two documents.
//
// A record's members come in the order the record declares them, under their JSON keys; a
// document built from text keys has its keys sorted by byte value. Every writer leaves a
// NaN, an infinity or an unwritable time to the json::Writer, which then fails the whole
// encoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/records/band.h"
#include "services/cost/records/records.h"

namespace handlers {

// {"vin","start_time","end_time","total_cloud_cost_usd","total_onprem_cost_usd",
//  "avg_cpu_cores","avg_memory_gb","sample_count","cost_savings_usd","savings_percent"}
void WriteJSON(json::Writer& w, const records::VinCostSummary& s);

// {"start_time","end_time","total_cloud_cost_usd","total_onprem_cost_usd",
//  "total_savings_usd","savings_percent","vehicle_count","top_cost_vins"}; top_cost_vins is
// null when the list is absent.
void WriteJSON(json::Writer& w, const records::FleetCostSummary& s);

// The report of /cost/summary: the period's name, the fleet summary and the rates in force
// (the built-in ones unless the operator set a price list).
struct CostSummaryDocument {
  std::string period;
  records::FleetCostSummary summary;
  costmodel::Rates cloud_rates = costmodel::kCloudRates;
  costmodel::Rates onprem_rates = costmodel::kOnpremRates;
};

// {"cost_rates":{"cloud":{..},"onprem":{..}},"period":..,"summary":{..}}
void WriteJSON(json::Writer& w, const CostSummaryDocument& d);

// The report of /cost/comparison.
struct CostComparisonDocument {
  double cloud_cost_per_vehicle = 0;
  double cloud_total_cost = 0;
  double onprem_cost_per_vehicle = 0;
  double onprem_total_cost = 0;
  timeutil::Instant from;
  timeutil::Instant to;
  double annual_projected_savings = 0;
  double savings_percent = 0;
  double total_savings = 0;
  uint64_t vehicle_count = 0;
  // The descriptions of the two hosting models: the price list's names.
  std::string cloud_description = costmodel::kCloudName;
  std::string onprem_description = costmodel::kOnpremName;
};

// The comparison of `s` over the range `from`..`to`: per-vehicle costs (0 without
// vehicles), the savings projected to a year as twelve times the range's savings, and the
// names `prices` gives the two models.
CostComparisonDocument MakeComparison(const records::FleetCostSummary& s,
                                      const timeutil::Instant& from, const timeutil::Instant& to,
                                      const costmodel::PriceList& prices);

// {"cloud":{"cost_per_vehicle","description","total_cost_usd"},"onprem":{..},
//  "period":{"from","to"},"savings":{"annual_projected","percent","total_usd"},
//  "vehicle_count":..}
void WriteJSON(json::Writer& w, const CostComparisonDocument& d);

// {"start","cloud_cost_usd","onprem_cost_usd","savings_usd","vehicle_count","sample_count"}
void WriteJSON(json::Writer& w, const records::CostBucket& b);

// {"start_time","end_time","step","vin","buckets"}; vin is null for the fleet's series.
void WriteJSON(json::Writer& w, const records::CostSeries& s);

// The report of /cost/fleet/bands: vehicles per activity band, indexed by records::BandIndex.
struct FleetBandsDocument {
  timeutil::Instant from;
  timeutil::Instant to;
  std::array<uint64_t, records::kBands.size()> vehicles{};
};

// {"start_time","end_time","bands":[{"band":"low","vehicle_count":n},{"band":"medium",..},
//  {"band":"high",..}]}
void WriteJSON(json::Writer& w, const FleetBandsDocument& d);

// The band whose footprint (its multiplier times costmodel::kCPUCoresPerUnit) is nearest
// `cpu_cores`: a stored sample's band.
records::Band BandOfCPUCores(double cpu_cores);

// The bands document of the footprints the store counted over `from`..`to`.
FleetBandsDocument MakeFleetBands(const std::vector<records::FootprintCount>& footprints,
                                  const timeutil::Instant& from, const timeutil::Instant& to);

}  // namespace handlers
