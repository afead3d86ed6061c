/*
 * Pins the JSON text of the cost answers byte for byte, and checks that values JSON cannot hold
 * fail the encoding. SampleVin and SampleFleet build fixed records that the tests then alter, and
 * kVinJSON and kFleetHead are the expected text of those records, so a change to a sample needs
 * the same change there. Line returns the encoded text for comparison, while Encodes only tells
 * whether encoding succeeded.
 */
#include "services/cost/handlers/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pkg/testutil/instant.h"
#include "pkg/timeutil/instant.h"

namespace handlers {
namespace {

using absl::CivilSecond;
using records::FleetCostSummary;
using records::VinCostSummary;
using testutil::At;
using testutil::Zone;
using timeutil::Instant;

template <typename T>
std::string Line(const T& value) {
  // EncodeLine ends its text with a newline, which is why the expected strings end in "\n". A
  // failure is recorded without stopping the test, and the placeholder returned then makes the
  // comparison fail as well.
  auto out = json::EncodeLine([&](json::Writer& w) { WriteJSON(w, value); });
  EXPECT_TRUE(out.has_value()) << out.error().Text();
  return out.value_or("<encoding failed>");
}

template <typename T>
bool Encodes(const T& value) {
  // Records no test failure of its own, since the callers expect the encoding to fail.
  return json::EncodeLine([&](json::Writer& w) { WriteJSON(w, value); }).has_value();
}

VinCostSummary SampleVin(std::string vin, double cloud) {
  VinCostSummary s;
  s.vin = std::move(vin);
  s.start_time = At(CivilSecond(2024, 3, 1, 0, 0, 0), Zone("Asia/Tokyo"));
  s.end_time = At(CivilSecond(2024, 3, 1, 9, 45, 0), Zone("Asia/Tokyo"));
  s.total_cloud_cost = cloud;
  s.total_onprem_cost = 0.075;
  s.avg_cpu_cores = 0.25;
  s.avg_memory_gb = 0.5;
  s.sample_count = 4;
  // Computed in doubles, so a cloud cost of 0.1 + 0.2 leaves 0.22500000000000003, and a NaN cost
  // makes the savings NaN too. The percentage below stays 75 whatever the cost.
  s.cost_savings = cloud - 0.075;
  s.savings_percent = 75;
  return s;
}

// Leaves top_cost_vins unset, which encodes as null. The end time has a fixed offset of 19800
// seconds, written +05:30, and nanoseconds that need all nine digits.
FleetCostSummary SampleFleet() {
  FleetCostSummary f;
  f.start_time = At(CivilSecond(2024, 3, 1, 0, 0, 0));
  f.end_time =
      At(CivilSecond(2024, 3, 31, 12, 34, 56), timeutil::FixedZone(5 * 3600 + 1800), 123456789);
  f.total_cloud_cost = 1.5;
  f.total_onprem_cost = 0.375;
  f.total_savings = 1.125;
  f.savings_percent = 75;
  f.vehicle_count = 3;
  return f;
}

constexpr char kVinJSON[] =
    R"({"vin":"ABC123","start_time":"2024-03-01T00:00:00+09:00",)"
    R"("end_time":"2024-03-01T09:45:00+09:00","total_cloud_cost_usd":0.30000000000000004,)"
    R"("total_onprem_cost_usd":0.075,"avg_cpu_cores":0.25,"avg_memory_gb":0.5,)"
    R"("sample_count":4,"cost_savings_usd":0.22500000000000003,"savings_percent":75})";

// Stops right after the last key, so a test can append null or a list and then the closing braces:
// one for the fleet alone, two when it sits inside a summary document.
constexpr char kFleetHead[] =
    R"({"start_time":"2024-03-01T00:00:00Z","end_time":"2024-03-31T12:34:56.123456789+05:30",)"
    R"("total_cloud_cost_usd":1.5,"total_onprem_cost_usd":0.375,"total_savings_usd":1.125,)"
    R"("savings_percent":75,"vehicle_count":3,"top_cost_vins":)";

TEST(EncodeTest, VinCostSummaryInRecordOrderWithTimesInTheirZone) {
  EXPECT_EQ(Line(SampleVin("ABC123", 0.1 + 0.2)), std::string(kVinJSON) + "\n");
}

TEST(EncodeTest, FleetCostSummaryWithAndWithoutTopVins) {
  FleetCostSummary f = SampleFleet();
  EXPECT_EQ(Line(f), std::string(kFleetHead) + "null}\n");

  // emplace turns the absent list into an empty one; push_back needs that list to exist.
  f.top_cost_vins.emplace();
  f.top_cost_vins->push_back(SampleVin("ABC123", 0.1 + 0.2));
  f.top_cost_vins->push_back(SampleVin("B", 0.075));
  const std::string second =
      R"({"vin":"B","start_time":"2024-03-01T00:00:00+09:00",)"
      R"("end_time":"2024-03-01T09:45:00+09:00","total_cloud_cost_usd":0.075,)"
      R"("total_onprem_cost_usd":0.075,"avg_cpu_cores":0.25,"avg_memory_gb":0.5,)"
      R"("sample_count":4,"cost_savings_usd":0,"savings_percent":75})";
  EXPECT_EQ(Line(f), std::string(kFleetHead) + "[" + kVinJSON + "," + second + "]}\n");
}

TEST(EncodeTest, VinTextIsEscaped) {
  struct Case {
    std::string vin;
    std::string want;
  };
  const Case cases[] = {
      {"A\"B\\C", R"("A\"B\\C")"},
      {"A/B", R"("A/B")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"WBA\xc3\xa9\xe2\x82\xac", "\"WBA\xc3\xa9\xe2\x82\xac\""},
      {"A\xff"
       "B",
       R"("A\ufffdB")"},
      {"\xc3(", R"("\ufffd(")"},
      {"x' OR '1'='1", R"("x' OR '1'='1")"},
      {"\t\n\x01", R"("\t\n\u0001")"},
  };
  for (const Case& c : cases) {
    VinCostSummary s = SampleVin(c.vin, 0.1 + 0.2);
    const std::string line = Line(s);
    // Including the next key proves that the string ends where it should, not just that it starts
    // correctly.
    const std::string prefix = "{\"vin\":" + c.want + ",\"start_time\"";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << "vin " << c.vin;
  }
}

TEST(EncodeTest, UnwritableValuesFailTheWholeEncoding) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  VinCostSummary vin = SampleVin("V", nan);
  EXPECT_FALSE(Encodes(vin));
  // Starts from a clean record again, so that the infinite percentage is the only possible cause
  // of the failure.
  vin = SampleVin("V", 1);
  vin.savings_percent = -inf;
  EXPECT_FALSE(Encodes(vin));

  // One bad element deep in the list spoils the fleet document, and the summary around it.
  FleetCostSummary fleet = SampleFleet();
  fleet.top_cost_vins.emplace();
  fleet.top_cost_vins->push_back(SampleVin("OK", 1));
  fleet.top_cost_vins->push_back(SampleVin("BAD", 1));
  fleet.top_cost_vins->back().avg_memory_gb = nan;
  EXPECT_FALSE(Encodes(fleet));
  EXPECT_FALSE(Encodes(CostSummaryDocument{"day", fleet}));

  // The comparison is built from the fleet's totals, so the infinity reaches its savings.
  fleet = SampleFleet();
  fleet.total_savings = inf;
  EXPECT_FALSE(
      Encodes(MakeComparison(fleet, fleet.start_time, fleet.end_time, costmodel::PriceList{})));

  // A time RFC 3339 cannot hold.
  fleet = SampleFleet();
  // RFC 3339 years have four digits, so 10000 is the first year that does not fit.
  fleet.end_time = At(CivilSecond(10000, 1, 1, 0, 0, 0));
  EXPECT_FALSE(Encodes(fleet));
}

TEST(EncodeTest, SummaryDocumentHasSortedKeysAndThePriceList) {
  const std::string want =
      R"({"cost_rates":{"cloud":{"cpu_per_core_hour":0.08,"memory_per_gb_hour":0.015},)"
      R"("onprem":{"cpu_per_core_hour":0.02,"memory_per_gb_hour":0.004}},)"
      R"("period":"We\u003cek","summary":)" +
      std::string(kFleetHead) + "null}}\n";
  // The rates are not passed in, so the expected prices are the ones the document holds by
  // default. The outer keys are sorted, but the nested summary keeps its record order, with
  // start_time before end_time.
  EXPECT_EQ(Line(CostSummaryDocument{"We<ek", SampleFleet()}), want);
}

TEST(EncodeTest, ComparisonDocument) {
  struct Case {
    const char* name;
    FleetCostSummary fleet;
    std::string want;
  };
  // Costs and vehicle count stay 0. The cost per vehicle must then come out as 0, because a 0/0
  // would give NaN and fail the encoding.
  FleetCostSummary empty;
  empty.start_time = At(CivilSecond(2024, 3, 1, 0, 0, 0));
  // Half a second is written as ".5", without trailing zeros.
  empty.end_time = At(CivilSecond(2024, 3, 31, 8, 0, 0), Zone("Asia/Tokyo"), 500000000);

  FleetCostSummary some = SampleFleet();
  // Over three vehicles, 20 gives 6.666666666666667 each and 7.5 gives 2.5. The projected 150 is
  // twelve times the savings of 12.5.
  some.total_cloud_cost = 20;
  some.total_onprem_cost = 7.5;
  some.total_savings = 12.5;
  some.savings_percent = 62.5;
  some.vehicle_count = 3;
  // The list of top vehicles is not part of the report.
  some.top_cost_vins.emplace(1, SampleVin("X", 1));

  // The pieces with "(amortized)" use the j delimiter because their text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {"no vehicles", empty,
       R"({"cloud":{"cost_per_vehicle":0,"description":"Azure cloud hosting with managed )"
       R"(services","total_cost_usd":0},"onprem":{"cost_per_vehicle":0,"description":)"
       R"j("Self-hosted on owned hardware (amortized)","total_cost_usd":0},)j"
       R"("period":{"from":"2024-03-01T00:00:00Z","to":"2024-03-31T08:00:00.5+09:00"},)"
       R"("savings":{"annual_projected":0,"percent":0,"total_usd":0},"vehicle_count":0})"
       "\n"},
      {"three vehicles", some,
       R"({"cloud":{"cost_per_vehicle":6.666666666666667,"description":"Azure cloud hosting )"
       R"(with managed services","total_cost_usd":20},"onprem":{"cost_per_vehicle":2.5,)"
       R"j("description":"Self-hosted on owned hardware (amortized)","total_cost_usd":7.5},)j"
       R"("period":{"from":"2024-03-01T00:00:00Z",)"
       R"("to":"2024-03-31T12:34:56.123456789+05:30"},)"
       R"("savings":{"annual_projected":150,"percent":62.5,"total_usd":12.5},)"
       R"("vehicle_count":3})"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Line(MakeComparison(c.fleet, c.fleet.start_time, c.fleet.end_time, costmodel::PriceList{})),
        c.want)
        << c.name;
  }
}

TEST(EncodeTest, ComparisonPeriodIsTheRequestedRangeNotTheSummaryFields) {
  const FleetCostSummary fleet = SampleFleet();
  // Both ends lie in 2020 while the sample fleet's times are in 2024, so a period taken from the
  // summary could not match. The two zones differ to show that each end keeps its own offset.
  const Instant from = At(CivilSecond(2020, 1, 2, 3, 4, 5), Zone("Asia/Tokyo"));
  const Instant to = At(CivilSecond(2020, 1, 3, 0, 0, 0));
  const std::string line = Line(MakeComparison(fleet, from, to, costmodel::PriceList{}));
  EXPECT_NE(
      line.find(R"("period":{"from":"2020-01-02T03:04:05+09:00","to":"2020-01-03T00:00:00Z"})"),
      std::string::npos)
      << line;
}

}  // namespace
}  // namespace handlers
