/*
 * Writes the cost answers as CSV tables and names the file they are offered as. Each EncodeCSV
 * overload sets the column names, appends its rows and hands back what Finish returns, be it the
 * text or an error. The three vehicle reports share one set of columns and one row writer, so they
 * cannot drift apart. Values go in by position, so names and calls must change together.
 */
#include "services/cost/handlers/encode_csv.h"

#include <absl/strings/str_cat.h>
#include <absl/time/time.h>

#include <utility>

#include "pkg/csv/csv.h"

namespace handlers {

namespace {

// Bounds the whole file name: with four-digit years it is at most 5 + 64 + 1 + 10 + 4 + 10 + 4 =
// 98 bytes.
constexpr std::size_t kMaxWhatBytes = 64;

csv::Writer VinTable() {
  return csv::Writer({"vin", "start_time", "end_time", "total_cloud_cost_usd",
                      "total_onprem_cost_usd", "avg_cpu_cores", "avg_memory_gb", "sample_count",
                      "cost_savings_usd", "savings_percent"});
}

// The ten values follow the column order of VinTable; swapping two numeric calls would put figures
// under the wrong heading.
void WriteRow(csv::Writer& w, const store::VinCostSummary& s) {
  w.String(s.VIN)
      .Time(s.StartTime)
      .Time(s.EndTime)
      .Double(s.TotalCloudCost)
      .Double(s.TotalOnpremCost)
      .Double(s.AvgCPUCores)
      .Double(s.AvgMemoryGB)
      .Uint(s.SampleCount)
      .Double(s.CostSavings)
      .Double(s.SavingsPercent)
      .EndRow();
}

// An absent list and an empty one both leave the table without rows, although the JSON form tells
// them apart.
std::expected<std::string, errors::Error> VehicleRows(const store::FleetCostSummary& s) {
  csv::Writer w = VinTable();
  if (s.TopCostVins) {
    for (const store::VinCostSummary& v : *s.TopCostVins) WriteRow(w, v);
  }
  return std::move(w).Finish();
}

// The day is that of the instant's own zone: 23:30 UTC on 31 March, held in a zone two hours
// ahead, gives 1 April.
std::string Day(const timeutil::Instant& t) {
  return absl::FormatTime("%Y-%m-%d", t.time, t.zone.tz);
}

}  // namespace

std::expected<std::string, errors::Error> EncodeCSV(const store::VinCostSummary& s) {
  csv::Writer w = VinTable();
  WriteRow(w, s);
  return std::move(w).Finish();
}

std::expected<std::string, errors::Error> EncodeCSV(const store::FleetCostSummary& s) {
  return VehicleRows(s);
}

std::expected<std::string, errors::Error> EncodeCSV(const CostSummaryDocument& d) {
  return VehicleRows(d.summary);
}

std::expected<std::string, errors::Error> EncodeCSV(const CostComparisonDocument& d) {
  csv::Writer w({"cloud.cost_per_vehicle", "cloud.description", "cloud.total_cost_usd",
                 "onprem.cost_per_vehicle", "onprem.description", "onprem.total_cost_usd",
                 "period.from", "period.to", "savings.annual_projected", "savings.percent",
                 "savings.total_usd", "vehicle_count"});
  w.Double(d.cloudCostPerVehicle)
      .String(d.cloudDescription)
      .Double(d.cloudTotalCost)
      .Double(d.onpremCostPerVehicle)
      .String(d.onpremDescription)
      .Double(d.onpremTotalCost)
      .Time(d.from)
      .Time(d.to)
      .Double(d.annualProjectedSavings)
      .Double(d.savingsPercent)
      .Double(d.totalSavings)
      .Uint(d.vehicleCount)
      .EndRow();
  return std::move(w).Finish();
}

std::expected<std::string, errors::Error> EncodeCSV(const store::CostSeries& s) {
  csv::Writer w({"start", "cloud_cost_usd", "onprem_cost_usd", "savings_usd", "vehicle_count",
                 "sample_count"});
  for (const store::CostBucket& b : s.Buckets) {
    w.Time(b.Start)
        .Double(b.CloudCostUSD)
        .Double(b.OnpremCostUSD)
        .Double(b.SavingsUSD)
        .Uint(b.VehicleCount)
        .Uint(b.SampleCount)
        .EndRow();
  }
  return std::move(w).Finish();
}

std::expected<std::string, errors::Error> EncodeCSV(const FleetBandsDocument& d) {
  csv::Writer w({"band", "vehicle_count"});
  for (costmodel::Band band : costmodel::kBands) {
    w.String(BandName(band)).Uint(d.vehicles[static_cast<std::size_t>(band)]).EndRow();
  }
  return std::move(w).Finish();
}

std::string CSVFileName(std::string_view what, const timeutil::Instant& from,
                        const timeutil::Instant& to) {
  std::string name = "cost-";
  // Works on bytes after the cut, so "vin-A/B" becomes "vin-A_B" and a two-byte UTF-8 letter
  // becomes two underscores. A letter split by the cut leaves no broken sequence behind.
  for (char c : what.substr(0, kMaxWhatBytes)) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    name.push_back(safe ? c : '_');
  }
  absl::StrAppend(&name, "-", Day(from), "-to-", Day(to), ".csv");
  return name;
}

// Adds the quotes but escapes nothing, so the name must hold no quote, backslash or line break;
// names from CSVFileName meet this.
std::string CSVDisposition(std::string_view fileName) {
  return "attachment; filename=\"" + std::string(fileName) + "\"";
}

}  // namespace handlers
