/*
 * Turns cost records into JSON and builds two of the report documents from store results.
 * MakeComparison and MakeFleetBands do the arithmetic first, and the WriteJSON overloads then only
 * lay out fields, calling each other for nested records. The caller owns the json::Writer, and
 * every overload adds one complete value to it, which is what lets a summary sit inside a document
 * or an array. Key order follows the order of the calls, so moving a line changes the answer.
 */
#include "services/cost/handlers/encode.h"

#include <cmath>
#include <cstddef>
#include <string_view>

namespace handlers {

void WriteJSON(json::Writer& w, const store::VinCostSummary& s) {
  w.BeginObject();
  w.Key("vin").String(s.VIN);
  w.Key("start_time").Time(s.StartTime);
  w.Key("end_time").Time(s.EndTime);
  w.Key("total_cloud_cost_usd").Double(s.TotalCloudCost);
  w.Key("total_onprem_cost_usd").Double(s.TotalOnpremCost);
  w.Key("avg_cpu_cores").Double(s.AvgCPUCores);
  w.Key("avg_memory_gb").Double(s.AvgMemoryGB);
  w.Key("sample_count").Uint(s.SampleCount);
  w.Key("cost_savings_usd").Double(s.CostSavings);
  w.Key("savings_percent").Double(s.SavingsPercent);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const store::FleetCostSummary& s) {
  w.BeginObject();
  w.Key("start_time").Time(s.StartTime);
  w.Key("end_time").Time(s.EndTime);
  w.Key("total_cloud_cost_usd").Double(s.TotalCloudCost);
  w.Key("total_onprem_cost_usd").Double(s.TotalOnpremCost);
  w.Key("total_savings_usd").Double(s.TotalSavings);
  w.Key("savings_percent").Double(s.SavingsPercent);
  w.Key("vehicle_count").Uint(s.VehicleCount);
  w.Key("top_cost_vins");
  // An absent list and an empty one stay distinct: the first is written as null, the second as [].
  if (s.TopCostVins) {
    w.BeginArray();
    for (const store::VinCostSummary& v : *s.TopCostVins) WriteJSON(w, v);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

namespace {

void WriteRates(json::Writer& w, const costmodel::Rates& r) {
  w.BeginObject();
  w.Key("cpu_per_core_hour").Double(r.cpuPerCoreHour);
  w.Key("memory_per_gb_hour").Double(r.memoryPerGBHour);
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
  WriteRates(w, d.cloudRates);
  w.Key("onprem");
  WriteRates(w, d.onpremRates);
  w.EndObject();
  w.Key("period").String(d.period);
  w.Key("summary");
  WriteJSON(w, d.summary);
  w.EndObject();
}

// Totals, savings and percent are copied from the summary, not computed again, so both reports
// agree. With a cloud total of 30, an on-premises total of 12, savings of 18 and 4 vehicles, the
// costs per vehicle are 7.5 and 3 and the yearly projection is 18 * 12 = 216.
CostComparisonDocument MakeComparison(const store::FleetCostSummary& s,
                                      const timeutil::Instant& from, const timeutil::Instant& to,
                                      const costmodel::PriceList& prices) {
  CostComparisonDocument d;
  // Without vehicles the division would give NaN or an infinity, and one such number fails the
  // whole JSON answer. The per-vehicle costs keep their default of 0 instead.
  if (s.VehicleCount > 0) {
    const double vehicles = static_cast<double>(s.VehicleCount);
    d.cloudCostPerVehicle = s.TotalCloudCost / vehicles;
    d.onpremCostPerVehicle = s.TotalOnpremCost / vehicles;
  }
  d.cloudTotalCost = s.TotalCloudCost;
  d.onpremTotalCost = s.TotalOnpremCost;
  d.from = from;
  d.to = to;
  d.annualProjectedSavings = s.TotalSavings * 12;
  d.savingsPercent = s.SavingsPercent;
  d.totalSavings = s.TotalSavings;
  d.vehicleCount = s.VehicleCount;
  d.cloudDescription = prices.cloudName;
  d.onpremDescription = prices.onpremName;
  return d;
}

void WriteJSON(json::Writer& w, const CostComparisonDocument& d) {
  w.BeginObject();
  w.Key("cloud");
  WriteModelCosts(w, d.cloudCostPerVehicle, d.cloudDescription, d.cloudTotalCost);
  w.Key("onprem");
  WriteModelCosts(w, d.onpremCostPerVehicle, d.onpremDescription, d.onpremTotalCost);
  w.Key("period").BeginObject();
  w.Key("from").Time(d.from);
  w.Key("to").Time(d.to);
  w.EndObject();
  w.Key("savings").BeginObject();
  w.Key("annual_projected").Double(d.annualProjectedSavings);
  w.Key("percent").Double(d.savingsPercent);
  w.Key("total_usd").Double(d.totalSavings);
  w.EndObject();
  w.Key("vehicle_count").Uint(d.vehicleCount);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const store::CostBucket& b) {
  w.BeginObject();
  w.Key("start").Time(b.Start);
  w.Key("cloud_cost_usd").Double(b.CloudCostUSD);
  w.Key("onprem_cost_usd").Double(b.OnpremCostUSD);
  w.Key("savings_usd").Double(b.SavingsUSD);
  w.Key("vehicle_count").Uint(b.VehicleCount);
  w.Key("sample_count").Uint(b.SampleCount);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const store::CostSeries& s) {
  w.BeginObject();
  w.Key("start_time").Time(s.StartTime);
  w.Key("end_time").Time(s.EndTime);
  w.Key("step").String(store::StepName(s.Step));
  w.Key("vin");
  // The key is written in both cases, so a reader can tell a fleet series by its null and need not
  // test for a missing member.
  if (s.VIN) {
    w.String(*s.VIN);
  } else {
    w.Null();
  }
  w.Key("buckets").BeginArray();
  for (const store::CostBucket& b : s.Buckets) WriteJSON(w, b);
  w.EndArray();
  w.EndObject();
}

void WriteJSON(json::Writer& w, const FleetBandsDocument& d) {
  w.BeginObject();
  w.Key("start_time").Time(d.from);
  w.Key("end_time").Time(d.to);
  w.Key("bands").BeginArray();
  // Walks kBands rather than the counts, so a band without vehicles still appears, with 0. Using
  // the enum as an index needs its values to run from 0 to kBands.size() - 1.
  for (costmodel::Band band : costmodel::kBands) {
    w.BeginObject();
    w.Key("band").String(BandName(band));
    w.Key("vehicle_count").Uint(d.vehicles[static_cast<std::size_t>(band)]);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

std::string_view BandName(costmodel::Band band) {
  switch (band) {
    case costmodel::Band::kLow:
      return "low";
    case costmodel::Band::kMid:
      return "medium";
    case costmodel::Band::kHigh:
      return "high";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, which lets
  // a compiler warn when a new band is left out.
  return "high";
}

// Takes the nearest footprint instead of testing for equality, so rounding in a stored value does
// no harm. If the footprints were 0.05, 0.075 and 0.1 for low, medium and high, 0.08 would lie
// 0.03, 0.005 and 0.02 away and count as medium.
costmodel::Band BandOfCPUCores(double cpu_cores) {
  costmodel::Band best = costmodel::Band::kLow;
  double best_distance = INFINITY;
  for (costmodel::Band band : costmodel::kBands) {
    const double distance =
        std::abs(cpu_cores - costmodel::Multiplier(band) * costmodel::kCPUCoresPerUnit);
    // The strict comparison gives a tie to the band that comes first in kBands. A NaN or infinite
    // input never passes it, so such a sample stays in the low band.
    if (distance < best_distance) {
      best = band;
      best_distance = distance;
    }
  }
  return best;
}

FleetBandsDocument MakeFleetBands(const std::vector<store::FootprintCount>& footprints,
                                  const timeutil::Instant& from, const timeutil::Instant& to) {
  FleetBandsDocument d;
  d.from = from;
  d.to = to;
  for (const store::FootprintCount& f : footprints) {
    // Adds rather than assigns, because several footprints can fall into one band. Footprints of
    // 0.05 and 0.051 cores with 3 and 2 vehicles, both nearest the same band, give it 5.
    d.vehicles[static_cast<std::size_t>(BandOfCPUCores(f.CPUCores))] += f.VehicleCount;
  }
  return d;
}

}  // namespace handlers
