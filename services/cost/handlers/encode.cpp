#include "services/cost/handlers/encode.h"

#include <cmath>
#include <cstddef>
#include <string_view>

namespace handlers {

void WriteJSON(json::Writer& w, const records::VinCostSummary& s) {
  w.BeginObject();
  w.Key("vin").String(s.vin);
  w.Key("start_time").Time(s.start_time);
  w.Key("end_time").Time(s.end_time);
  w.Key("total_cloud_cost_usd").Double(s.total_cloud_cost);
  w.Key("total_onprem_cost_usd").Double(s.total_onprem_cost);
  w.Key("avg_cpu_cores").Double(s.avg_cpu_cores);
  w.Key("avg_memory_gb").Double(s.avg_memory_gb);
  w.Key("sample_count").Uint(s.sample_count);
  w.Key("cost_savings_usd").Double(s.cost_savings);
  w.Key("savings_percent").Double(s.savings_percent);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const records::FleetCostSummary& s) {
  w.BeginObject();
  w.Key("start_time").Time(s.start_time);
  w.Key("end_time").Time(s.end_time);
  w.Key("total_cloud_cost_usd").Double(s.total_cloud_cost);
  w.Key("total_onprem_cost_usd").Double(s.total_onprem_cost);
  w.Key("total_savings_usd").Double(s.total_savings);
  w.Key("savings_percent").Double(s.savings_percent);
  w.Key("vehicle_count").Uint(s.vehicle_count);
  w.Key("top_cost_vins");
  if (s.top_cost_vins) {
    w.BeginArray();
    for (const records::VinCostSummary& v : *s.top_cost_vins) WriteJSON(w, v);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

namespace {

void WriteRates(json::Writer& w, const costmodel::Rates& r) {
  w.BeginObject();
  w.Key("cpu_per_core_hour").Double(r.cpu_per_core_hour);
  w.Key("memory_per_gb_hour").Double(r.memory_per_gb_hour);
  w.EndObject();
}

// One hosting model's side of the comparison:
// {"cost_per_vehicle","description","total_cost_usd"}.
void WriteModelCosts(json::Writer& w, double per_vehicle, std::string_view description,
                     double total) {
  w.BeginObject();
  w.Key("cost_per_vehicle").Double(per_vehicle);
  w.Key("description").String(description);
  w.Key("total_cost_usd").Double(total);
  w.EndObject();
}

}  // namespace

void WriteJSON(json::Writer& w, const CostSummaryDocument& d) {
  w.BeginObject();
  w.Key("cost_rates").BeginObject();
  w.Key("cloud");
  WriteRates(w, d.cloud_rates);
  w.Key("onprem");
  WriteRates(w, d.onprem_rates);
  w.EndObject();
  w.Key("period").String(d.period);
  w.Key("summary");
  WriteJSON(w, d.summary);
  w.EndObject();
}

CostComparisonDocument MakeComparison(const records::FleetCostSummary& s,
                                      const timeutil::Instant& from, const timeutil::Instant& to,
                                      const costmodel::PriceList& prices) {
  CostComparisonDocument d;
  if (s.vehicle_count > 0) {
    const double vehicles = static_cast<double>(s.vehicle_count);
    d.cloud_cost_per_vehicle = s.total_cloud_cost / vehicles;
    d.onprem_cost_per_vehicle = s.total_onprem_cost / vehicles;
  }
  d.cloud_total_cost = s.total_cloud_cost;
  d.onprem_total_cost = s.total_onprem_cost;
  d.from = from;
  d.to = to;
  d.annual_projected_savings = s.total_savings * 12;
  d.savings_percent = s.savings_percent;
  d.total_savings = s.total_savings;
  d.vehicle_count = s.vehicle_count;
  d.cloud_description = prices.cloud_name;
  d.onprem_description = prices.onprem_name;
  return d;
}

void WriteJSON(json::Writer& w, const CostComparisonDocument& d) {
  w.BeginObject();
  w.Key("cloud");
  WriteModelCosts(w, d.cloud_cost_per_vehicle, d.cloud_description, d.cloud_total_cost);
  w.Key("onprem");
  WriteModelCosts(w, d.onprem_cost_per_vehicle, d.onprem_description, d.onprem_total_cost);
  w.Key("period").BeginObject();
  w.Key("from").Time(d.from);
  w.Key("to").Time(d.to);
  w.EndObject();
  w.Key("savings").BeginObject();
  w.Key("annual_projected").Double(d.annual_projected_savings);
  w.Key("percent").Double(d.savings_percent);
  w.Key("total_usd").Double(d.total_savings);
  w.EndObject();
  w.Key("vehicle_count").Uint(d.vehicle_count);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const records::CostBucket& b) {
  w.BeginObject();
  w.Key("start").Time(b.start);
  w.Key("cloud_cost_usd").Double(b.cloud_cost_usd);
  w.Key("onprem_cost_usd").Double(b.onprem_cost_usd);
  w.Key("savings_usd").Double(b.savings_usd);
  w.Key("vehicle_count").Uint(b.vehicle_count);
  w.Key("sample_count").Uint(b.sample_count);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const records::CostSeries& s) {
  w.BeginObject();
  w.Key("start_time").Time(s.start_time);
  w.Key("end_time").Time(s.end_time);
  w.Key("step").String(records::StepName(s.step));
  w.Key("vin");
  if (s.vin) {
    w.String(*s.vin);
  } else {
    w.Null();
  }
  w.Key("buckets").BeginArray();
  for (const records::CostBucket& b : s.buckets) WriteJSON(w, b);
  w.EndArray();
  w.EndObject();
}

void WriteJSON(json::Writer& w, const FleetBandsDocument& d) {
  w.BeginObject();
  w.Key("start_time").Time(d.from);
  w.Key("end_time").Time(d.to);
  w.Key("bands").BeginArray();
  for (records::Band band : records::kBands) {
    w.BeginObject();
    w.Key("band").String(records::BandName(band));
    w.Key("vehicle_count").Uint(d.vehicles[static_cast<std::size_t>(band)]);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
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
    d.vehicles[static_cast<std::size_t>(BandOfCPUCores(f.cpu_cores))] += f.vehicle_count;
  }
  return d;
}

}  // namespace handlers
