/*
 * Checks the download name and the CSV text of the cases whose shape is least obvious: an absent
 * list, a NaN, the band breakdown and an empty listing. Successful tables are compared whole, so
 * column order, number text and the CRLF after each row are all fixed here.
 */
#include "services/cost/handlers/encode_csv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pkg/testutil/instant.h"

namespace {

using testutil::At;
using timeutil::Instant;

constexpr int64_t kMar1 = 1709251200;  // 2024-03-01T00:00:00Z

TEST(CsvFileName, SaysWhatAndWhenAndNeedsNoQuoting) {
  const timeutil::Zone& kolkata = testutil::Zone("Asia/Kolkata");
  struct Case {
    const char* name;
    std::string what;
    Instant from, to;
    std::string want;
  };
  // At 23:00Z on 29 February it is already 04:30 on 1 March in Kolkata, so one instant gives two
  // different days. In the long case "vin-" uses 4 of the 64 bytes, which leaves 60 for the V's.
  const std::vector<Case> cases = {
      {"report and days", "fleet", At(kMar1), At(kMar1 + 30 * 86400),
       "cost-fleet-2024-03-01-to-2024-03-31.csv"},
      {"each end in its own zone", "summary-day", At(kMar1 - 3600), At(kMar1 - 3600, kolkata),
       "cost-summary-day-2024-02-29-to-2024-03-01.csv"},
      {"odd VIN bytes replaced", "vin-A,\"B\"\r\n/..\\\xc3\xa9 x", At(kMar1), At(kMar1),
       "cost-vin-A__B__________x-2024-03-01-to-2024-03-01.csv"},
      {"long VIN cut", "vin-" + std::string(100, 'V'), At(kMar1), At(kMar1),
       "cost-vin-" + std::string(60, 'V') + "-2024-03-01-to-2024-03-01.csv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handlers::CSVFileName(c.what, c.from, c.to), c.want) << c.name;
  }
  EXPECT_EQ(handlers::CSVDisposition("cost-fleet-2024-03-01-to-2024-03-31.csv"),
            "attachment; filename=\"cost-fleet-2024-03-01-to-2024-03-31.csv\"");
}

TEST(CsvReports, FleetWithoutTopListIsTheHeaderAlone) {
  records::FleetCostSummary s;
  // The fleet's own total has no column in the result: once a report has a list, even an absent
  // one, EncodeTable returns only that list's table.
  s.total_cloud_cost = 1;
  auto table = handlers::EncodeCSV(s);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table,
            "vin,start_time,end_time,total_cloud_cost_usd,total_onprem_cost_usd,avg_cpu_cores,"
            "avg_memory_gb,sample_count,cost_savings_usd,savings_percent\r\n");
}

TEST(CsvReports, ValueJsonCannotHoldFailsTheWholeTable) {
  records::FleetCostSummary s;
  s.top_cost_vins.emplace();
  // Row A can be written, so the failure shows that a bad value in a later row discards the
  // earlier rows too.
  s.top_cost_vins->push_back(records::VinCostSummary{.vin = "A", .total_cloud_cost = 1});
  s.top_cost_vins->push_back(records::VinCostSummary{.vin = "B", .total_cloud_cost = std::nan("")});
  auto table = handlers::EncodeCSV(s);
  EXPECT_FALSE(table.has_value());
}

// The breakdown's columns are the nested keys joined with ".", band by band in the bands'
// order, after the bucket's own.
TEST(CsvReports, BandBreakdownColumnsAndAnEmptyVinListing) {
  records::CostSeries series;
  series.breakdown = records::SeriesBreakdown::kBand;
  records::CostBucket b;
  b.start = At(kMar1);
  b.cloud_cost_usd = 1.5;
  b.sample_count = 3;
  // The bucket's own on-prem cost, savings and vehicle count stay 0 in the expected row although
  // this band sets some of them: the encoder copies fields and adds nothing up.
  b.bands[records::BandIndex(records::Band::kMid)] = {1.5, 0.375, 2, 3};
  series.buckets = {b};
  auto table = handlers::EncodeCSV(handlers::MakeBandedSeries(series));
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  std::string header =
      "start,cloud_cost_usd,onprem_cost_usd,savings_usd,vehicle_count,sample_count";
  for (const char* band : {"low", "medium", "high"}) {
    for (const char* key : {"cloud_cost_usd", "onprem_cost_usd", "vehicle_count", "sample_count"}) {
      header += std::string(",bands.") + band + "." + key;
    }
  }
  EXPECT_EQ(*table,
            header + "\r\n2024-03-01T00:00:00Z,1.5,0,0,0,3,0,0,0,0,1.5,0.375,2,3,0,0,0,0\r\n");

  // No vehicle: the header alone.
  auto none = handlers::EncodeCSV(handlers::MakeVinList({}, At(kMar1), At(kMar1), "X"));
  ASSERT_TRUE(none.has_value());
  // Rows reads the column names from a default-constructed row, so the header needs no vehicle.
  EXPECT_EQ(*none, "vin,sample_count,total_cloud_cost_usd\r\n");
}

}  // namespace
