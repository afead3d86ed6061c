// The cost API's answers: the documents the handlers make beside the store's records, and
// the JSON form of each report (its CSV form is encode_csv.h's).
//
// Every report's fields, and those of each record it holds, are listed once, in its table
// (fields.h), which both forms follow. A record's members come in the order the record
// declares them, under their JSON keys; a document built from text keys has its keys sorted
// by byte value. Every writer leaves a NaN, an infinity or an unwritable time to the
// json::Writer, which then fails the whole encoding.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/records/band.h"
#include "services/cost/records/records.h"

namespace handlers {

// The rates in force for both hosting models (the built-in ones unless the operator set a
// price list).
struct CostRates {
  costmodel::Rates cloud = costmodel::kCloudRates;
  costmodel::Rates onprem = costmodel::kOnpremRates;
};

// The report of /cost/summary: the period's name, the fleet summary and the rates in force.
struct CostSummaryDocument {
  std::string period;
  records::FleetCostSummary summary;
  CostRates cost_rates;
};

// One hosting model's side of the comparison.
struct ModelCosts {
  double cost_per_vehicle = 0;
  std::string description;  // the price list's name of the model
  double total_cost_usd = 0;
};

// The range a comparison covers.
struct ComparisonPeriod {
  timeutil::Instant from;
  timeutil::Instant to;
};

// What on-premises hosting saves over the range.
struct ComparisonSavings {
  double annual_projected = 0;
  double percent = 0;
  double total_usd = 0;
};

// The report of /cost/comparison.
struct CostComparisonDocument {
  ModelCosts cloud{.description = costmodel::kCloudName};
  ModelCosts onprem{.description = costmodel::kOnpremName};
  ComparisonPeriod period;
  ComparisonSavings savings;
  uint64_t vehicle_count = 0;
};

// The comparison of `s` over the range `from`..`to`: per-vehicle costs (0 without
// vehicles), the savings projected to a year as twelve times the range's savings, and the
// names `prices` gives the two models.
CostComparisonDocument MakeComparison(const records::FleetCostSummary& s,
                                      const timeutil::Instant& from, const timeutil::Instant& to,
                                      const costmodel::PriceList& prices);

// The vehicles of one activity band: a row of the bands report.
struct BandCount {
  records::Band band = records::Band::kLow;
  uint64_t vehicle_count = 0;
};

// The report of /cost/fleet/bands: vehicles per activity band, indexed by records::BandIndex.
struct FleetBandsDocument {
  timeutil::Instant from;
  timeutil::Instant to;
  std::array<uint64_t, records::kBands.size()> vehicles{};
};

// The report of /cost/fleet/series with breakdown=band: the series, and each of its buckets
// as a row that carries the bucket's band breakdown too.
struct BandedBucket {
  records::CostBucket bucket;
};
struct BandedSeries {
  records::CostSeries series;  // its buckets moved into `buckets`
  std::vector<BandedBucket> buckets;
};
BandedSeries MakeBandedSeries(records::CostSeries series);

// The report of /cost/vins: the vehicles with samples in the range whose VIN starts with
// `prefix`, in VIN order; absent rather than empty.
struct VinListDocument {
  timeutil::Instant from;
  timeutil::Instant to;
  std::string prefix;
  std::optional<std::vector<records::VinListing>> vins;
};
VinListDocument MakeVinList(std::vector<records::VinListing> vins, const timeutil::Instant& from,
                            const timeutil::Instant& to, std::string prefix);

// The JSON object of each report, and of the records a report holds, from its table in
// fields.h: an absent list or VIN is null.
void WriteJSON(json::Writer& w, const records::VinCostSummary& s);
void WriteJSON(json::Writer& w, const records::FleetCostSummary& s);
void WriteJSON(json::Writer& w, const CostSummaryDocument& d);
void WriteJSON(json::Writer& w, const CostComparisonDocument& d);
void WriteJSON(json::Writer& w, const records::CostSeries& s);
void WriteJSON(json::Writer& w, const FleetBandsDocument& d);
void WriteJSON(json::Writer& w, const BandedSeries& s);
void WriteJSON(json::Writer& w, const VinListDocument& d);

}  // namespace handlers
