#include "services/cost/handlers/encode_csv.h"

#include <absl/strings/str_cat.h>
#include <absl/time/time.h>

#include <utility>

#include "pkg/csv/csv.h"

namespace handlers {

namespace {

constexpr std::size_t kMaxWhatBytes = 64;

csv::Writer VinTable() {
  return csv::Writer({"vin", "start_time", "end_time", "total_cloud_cost_usd",
                      "total_onprem_cost_usd", "avg_cpu_cores", "avg_memory_gb", "sample_count",
                      "cost_savings_usd", "savings_percent"});
}

void WriteRow(csv::Writer& w, const records::VinCostSummary& s) {
  w.String(s.vin)
      .Time(s.start_time)
      .Time(s.end_time)
      .Double(s.total_cloud_cost)
      .Double(s.total_onprem_cost)
      .Double(s.avg_cpu_cores)
      .Double(s.avg_memory_gb)
      .Uint(s.sample_count)
      .Double(s.cost_savings)
      .Double(s.savings_percent)
      .EndRow();
}

std::expected<std::string, errors::Error> VehicleRows(const records::FleetCostSummary& s) {
  csv::Writer w = VinTable();
  if (s.top_cost_vins) {
    for (const records::VinCostSummary& v : *s.top_cost_vins) WriteRow(w, v);
  }
  return std::move(w).Finish();
}

std::string Day(const timeutil::Instant& t) {
  return absl::FormatTime("%Y-%m-%d", t.time, t.zone.tz);
}

}  // namespace

std::expected<std::string, errors::Error> EncodeCSV(const records::VinCostSummary& s) {
  csv::Writer w = VinTable();
  WriteRow(w, s);
  return std::move(w).Finish();
}

std::expected<std::string, errors::Error> EncodeCSV(const records::FleetCostSummary& s) {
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
  w.Double(d.cloud_cost_per_vehicle)
      .String(d.cloud_description)
      .Double(d.cloud_total_cost)
      .Double(d.onprem_cost_per_vehicle)
      .String(d.onprem_description)
      .Double(d.onprem_total_cost)
      .Time(d.from)
      .Time(d.to)
      .Double(d.annual_projected_savings)
      .Double(d.savings_percent)
      .Double(d.total_savings)
      .Uint(d.vehicle_count)
      .EndRow();
  return std::move(w).Finish();
}

std::expected<std::string, errors::Error> EncodeCSV(const records::CostSeries& s) {
  csv::Writer w({"start", "cloud_cost_usd", "onprem_cost_usd", "savings_usd", "vehicle_count",
                 "sample_count"});
  for (const records::CostBucket& b : s.buckets) {
    w.Time(b.start)
        .Double(b.cloud_cost_usd)
        .Double(b.onprem_cost_usd)
        .Double(b.savings_usd)
        .Uint(b.vehicle_count)
        .Uint(b.sample_count)
        .EndRow();
  }
  return std::move(w).Finish();
}

std::expected<std::string, errors::Error> EncodeCSV(const FleetBandsDocument& d) {
  csv::Writer w({"band", "vehicle_count"});
  for (records::Band band : records::kBands) {
    w.String(records::BandName(band)).Uint(d.vehicles[static_cast<std::size_t>(band)]).EndRow();
  }
  return std::move(w).Finish();
}

std::string CSVFileName(std::string_view what, const timeutil::Instant& from,
                        const timeutil::Instant& to) {
  std::string name = "cost-";
  for (char c : what.substr(0, kMaxWhatBytes)) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    name.push_back(safe ? c : '_');
  }
  absl::StrAppend(&name, "-", Day(from), "-to-", Day(to), ".csv");
  return name;
}

std::string CSVDisposition(std::string_view file_name) {
  return "attachment; filename=\"" + std::string(file_name) + "\"";
}

}  // namespace handlers
