/*
 * Turns the cost API's reports into JSON by handing each one to the shared field-table writer, and
 * builds three of the documents from query results, moving lists in rather than copying them where
 * it takes them by value.
 */
#include "services/cost/handlers/encode.h"

#include <optional>
#include <utility>

#include "services/cost/handlers/fields.h"

namespace handlers {

void WriteJSON(json::Writer& w, const records::VinCostSummary& s) { fields::WriteObject(w, s); }
void WriteJSON(json::Writer& w, const records::FleetCostSummary& s) { fields::WriteObject(w, s); }
void WriteJSON(json::Writer& w, const CostSummaryDocument& d) { fields::WriteObject(w, d); }
void WriteJSON(json::Writer& w, const CostComparisonDocument& d) { fields::WriteObject(w, d); }
void WriteJSON(json::Writer& w, const records::CostSeries& s) { fields::WriteObject(w, s); }
void WriteJSON(json::Writer& w, const FleetBandsDocument& d) { fields::WriteObject(w, d); }
void WriteJSON(json::Writer& w, const BandedSeries& s) { fields::WriteObject(w, s); }
void WriteJSON(json::Writer& w, const VinListDocument& d) { fields::WriteObject(w, d); }

BandedSeries MakeBandedSeries(records::CostSeries series) {
  BandedSeries s;
  // Each bucket is moved into its own row, so three buckets give three rows in the same order.
  s.buckets.reserve(series.buckets.size());
  for (records::CostBucket& b : series.buckets) s.buckets.push_back({std::move(b)});
  // Drops the moved-from buckets before the series itself is moved; otherwise `s.series` would
  // carry as many hollow buckets as there are rows.
  series.buckets.clear();
  s.series = std::move(series);
  return s;
}

VinListDocument MakeVinList(std::vector<records::VinListing> vins, const timeutil::Instant& from,
                            const timeutil::Instant& to, std::string prefix) {
  VinListDocument d{from, to, std::move(prefix), std::nullopt};
  // With no vehicles `vins` stays nullopt, which is written as null, not as an empty list.
  if (!vins.empty()) d.vins = std::move(vins);
  return d;
}

CostComparisonDocument MakeComparison(const records::FleetCostSummary& s,
                                      const timeutil::Instant& from, const timeutil::Instant& to,
                                      const costmodel::PriceList& prices) {
  CostComparisonDocument d;
  // A zero count would make the divisions NaN or infinite, and the JSON writer fails the whole
  // report on either. A total of 10 over 4 vehicles gives 2.5.
  if (s.vehicle_count > 0) {
    const double vehicles = static_cast<double>(s.vehicle_count);
    d.cloud.cost_per_vehicle = s.total_cloud_cost / vehicles;
    d.onprem.cost_per_vehicle = s.total_onprem_cost / vehicles;
  }
  // Replaces the built-in model name the document starts with.
  d.cloud.description = prices.cloud_name;
  d.cloud.total_cost_usd = s.total_cloud_cost;
  d.onprem.description = prices.onprem_name;
  d.onprem.total_cost_usd = s.total_onprem_cost;
  d.period = {from, to};
  d.savings.annual_projected = s.total_savings * 12;
  d.savings.percent = s.savings_percent;
  d.savings.total_usd = s.total_savings;
  d.vehicle_count = s.vehicle_count;
  return d;
}

}  // namespace handlers
