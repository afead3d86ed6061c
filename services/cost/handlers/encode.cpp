#include "services/cost/handlers/encode.h"

#include <cmath>
#include <cstddef>

#include "services/cost/handlers/fields.h"

namespace handlers {

void WriteJSON(json::Writer& w, const records::VinCostSummary& s) { fields::WriteObject(w, s); }
void WriteJSON(json::Writer& w, const records::FleetCostSummary& s) { fields::WriteObject(w, s); }
void WriteJSON(json::Writer& w, const CostSummaryDocument& d) { fields::WriteObject(w, d); }
void WriteJSON(json::Writer& w, const CostComparisonDocument& d) { fields::WriteObject(w, d); }
void WriteJSON(json::Writer& w, const records::CostSeries& s) { fields::WriteObject(w, s); }
void WriteJSON(json::Writer& w, const FleetBandsDocument& d) { fields::WriteObject(w, d); }

CostComparisonDocument MakeComparison(const records::FleetCostSummary& s,
                                      const timeutil::Instant& from, const timeutil::Instant& to,
                                      const costmodel::PriceList& prices) {
  CostComparisonDocument d;
  if (s.vehicle_count > 0) {
    const double vehicles = static_cast<double>(s.vehicle_count);
    d.cloud.cost_per_vehicle = s.total_cloud_cost / vehicles;
    d.onprem.cost_per_vehicle = s.total_onprem_cost / vehicles;
  }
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

records::Band BandOfCPUCores(double cpu_cores) {
  records::Band best = records::Band::kLow;
  double best_distance = INFINITY;
  for (records::Band band : records::kBands) {
    const double distance =
        std::abs(cpu_cores - costmodel::Multiplier(band) * costmodel::kCPUCoresPerUnit);
    if (distance < best_distance) {
      best = band;
      best_distance = distance;
    }
  }
  return best;
}

FleetBandsDocument MakeFleetBands(const std::vector<records::FootprintCount>& footprints,
                                  const timeutil::Instant& from, const timeutil::Instant& to) {
  FleetBandsDocument d;
  d.from = from;
  d.to = to;
  for (const records::FootprintCount& f : footprints) {
    d.vehicles[records::BandIndex(BandOfCPUCores(f.cpu_cores))] += f.vehicle_count;
  }
  return d;
}

}  // namespace handlers
