// The CSV form of the cost API's reports against the built binary and a real store: every
// report's CSV answer, read back with Python's csv module, holds exactly what its JSON answer
// holds (numbers in the same digits, VINs with commas, quotation marks and line breaks
// intact); the headers say what the file is; and without format every answer is the JSON
// one, byte for byte.
#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>
#include <absl/strings/str_replace.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/process.h"
#include "services/cost/e2e/report_suite.h"
#include "services/cost/e2e/samples.h"
#include "services/cost/e2e/service.h"

namespace {

using e2e::Sample;
using testing::HasSubstr;
using testutil::HttpResponse;
using testutil::Process;

constexpr int64_t kMar1 = 1709251200;  // 2024-03-01T00:00:00Z

// VINs a spreadsheet file must carry intact, and their escaped forms in a request target.
struct OddVin {
  std::string vin;
  std::string path;
  // Whether /cost/vin/ + path reaches it: the router redirects a decoded path with "//" in
  // it to a clean form, so such a VIN is only in the fleet's and the series' tables.
  bool routable = true;
};
const std::vector<OddVin>& OddVins() {
  static const std::vector<OddVin> kVins = {
      {"COMMA,VIN", "COMMA,VIN"},
      {"QUOTE\"VIN\"", "QUOTE%22VIN%22"},
      {"LINE\nBREAK\r\nVIN", "LINE%0ABREAK%0D%0AVIN"},
      {"ALL,\"of\"\nthem", "ALL,%22of%22%0Athem"},
      {"caf\xc3\xa9 \xe8\xbb\x8a", "caf%C3%A9%20%E8%BB%8A"},
      // What a spreadsheet would run, unless it comes with a leading apostrophe.
      {"=cmd|' /C calc'!A0", "%3Dcmd%7C'%20%2FC%20calc'!A0"},
      {"+SUM(1+1)", "%2BSUM(1%2B1)"},
      {"-2+3", "-2%2B3"},
      {"@SUM(A1)", "%40SUM(A1)"},
      {"\tTAB", "%09TAB"},
      {"\rCR", "%0DCR"},
      {"=HYPERLINK(\"http://x\",\"y\")", "%3DHYPERLINK(%22http:%2F%2Fx%22,%22y%22)", false},
  };
  return kVins;
}

std::vector<Sample> Fixture(int64_t now) {
  std::vector<Sample> s;
  // Within the summary's last week: two of the odd VINs.
  s.push_back({OddVins()[0].vin, now - 3600, 0.1, 0.2, 0.00275, 0.0007});
  s.push_back({OddVins()[2].vin, now - 7200, 0.05, 0.1, 0.001375, 0.00035});
  // Values with no short binary form, so that sums and averages have long digits.
  double cloud = 0.1;
  for (const OddVin& v : OddVins()) {
    for (int i = 0; i < 3; ++i) {
      s.push_back({v.vin, kMar1 + 3600 + 900 * i, 0.05 * (i + 1), 0.1 * (i + 1), cloud * (i + 1),
                   cloud / 3 * (i + 1)});
    }
    cloud += 0.7;
  }
  // June 2099: a cost no table can hold.
  s.push_back({"NAN1", 4083955200 + 60, 0.5, 1, std::nan(""), 0.25});
  for (int i = 0; i < 4; ++i)
    s.push_back({"PLAIN" + std::to_string(i), kMar1 + 7200, 0.075, 0.15, 0.0020625, 0.000525});
  // Dearer on the premises: negative savings, numbers that begin with "-".
  s.push_back({"DEARER", kMar1 + 7200, 0.075, 0.15, 0.0005, 0.0020625});
  return s;
}

class CsvTest : public e2e::ReportSuite<CsvTest> {
 public:
  static constexpr const char* kStoreZone = "UTC";
  static constexpr const char* kProcessZone = "Asia/Kolkata";
  static std::vector<Sample> Samples(int64_t now) { return Fixture(now); }

 protected:
  // Both forms of one report: the JSON answer must be byte for byte the one without format
  // (unless the range ends at "now", which moves between two requests), and
  // csv_matches_json.py must find the CSV answer equal to it. Returns the CSV answer.
  static HttpResponse CheckReport(const std::string& report, const std::string& target,
                                  bool fixed_range = true) {
    const std::string sep = target.find('?') == std::string::npos ? "?" : "&";
    const HttpResponse plain = Get(target);
    const HttpResponse json = Get(target + sep + "format=json");
    const HttpResponse table = Get(target + sep + "format=csv");
    EXPECT_EQ(plain.status, 200) << target << ": " << plain.body;
    EXPECT_EQ(plain.Header("Content-Type"), "application/json");
    EXPECT_FALSE(plain.Header("Content-Disposition").has_value());
    if (fixed_range) {
      EXPECT_EQ(json.body, plain.body) << target;
    }
    EXPECT_EQ(json.Header("Content-Type"), "application/json");
    EXPECT_EQ(table.status, 200) << target << ": " << table.body;
    EXPECT_EQ(table.Header("Content-Type"), "text/csv; charset=utf-8") << target;

    char dir[] = "/tmp/csv_e2e_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string json_path = std::string(dir) + "/answer.json";
    const std::string csv_path = std::string(dir) + "/answer.csv";
    std::ofstream(json_path, std::ios::binary) << plain.body;
    std::ofstream(csv_path, std::ios::binary) << table.body;
    Process check(
        "/usr/bin/python3", {},
        {COST_SOURCE_DIR "/services/cost/e2e/csv_matches_json.py", report, json_path, csv_path});
    EXPECT_TRUE(check.started()) << check.error();
    const std::optional<int> status = check.Wait();
    std::string out;
    for (const std::string& line : check.Lines()) absl::StrAppend(&out, line, "\n");
    EXPECT_EQ(status, 0) << target << ":\n" << out << "CSV:\n" << table.body;
    unlink(json_path.c_str());
    unlink(csv_path.c_str());
    rmdir(dir);
    return table;
  }
};

TEST_F(CsvTest, FleetListsEveryVehicleIntact) {
  const HttpResponse table =
      CheckReport("fleet", "/cost/fleet?from=2024-03-01&to=2024-03-02&limit=20");
  // Formulas as text: the apostrophe first, inside the quotation marks of a quoted field.
  EXPECT_THAT(table.body, HasSubstr("\r\n'=cmd|' /C calc'!A0,"));
  EXPECT_THAT(table.body, HasSubstr("\r\n\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","));
  EXPECT_THAT(table.body, HasSubstr("\r\n\"'\rCR\","));
  // Every vehicle, each VIN once, whatever bytes it holds.
  for (const OddVin& v : OddVins()) EXPECT_THAT(table.body, HasSubstr(v.vin.substr(0, 4)));
  EXPECT_EQ(table.Header("Content-Disposition"),
            "attachment; filename=\"cost-fleet-2024-03-01-to-2024-03-02.csv\"");
  // A limit that lists nobody: the header row alone.
  const HttpResponse none =
      CheckReport("fleet", "/cost/fleet?from=2024-03-01&to=2024-03-02&limit=0");
  EXPECT_EQ(std::count(none.body.begin(), none.body.end(), '\n'), 1) << none.body;
}

TEST_F(CsvTest, EachOddVinReportComesBackIntact) {
  std::vector<OddVin> vins = OddVins();
  vins.push_back({"DEARER", "DEARER"});  // negative numbers, as they are
  for (const OddVin& v : vins) {
    if (!v.routable) continue;
    const HttpResponse table =
        CheckReport("vin", "/cost/vin/" + v.path + "?from=2024-03-01&to=2024-03-02");
    const std::optional<std::string> disposition = table.Header("Content-Disposition");
    ASSERT_TRUE(disposition.has_value());
    EXPECT_THAT(*disposition, testing::MatchesRegex(
                                  "attachment; filename=\"cost-vin-[A-Za-z0-9_-]+-2024-03-01-to-"
                                  "2024-03-02\\.csv\""));
  }
}

TEST_F(CsvTest, SummaryAndComparisonMatchTheirJson) {
  // The summary's range ends now: the two recent samples, a comma and line breaks among them.
  const HttpResponse summary = CheckReport("summary", "/cost/summary?period=week", false);
  EXPECT_THAT(summary.body, HasSubstr("\"COMMA,VIN\","));
  EXPECT_THAT(summary.body, HasSubstr("\"LINE\nBREAK\r\nVIN\","));
  EXPECT_THAT(summary.Header("Content-Disposition").value_or(""),
              testing::MatchesRegex("attachment; filename=\"cost-summary-week-[0-9]{4}-[0-9]{2}-"
                                    "[0-9]{2}-to-[0-9]{4}-[0-9]{2}-[0-9]{2}\\.csv\""));
  const HttpResponse comparison =
      CheckReport("comparison", "/cost/comparison?from=2024-03-01&to=2024-03-02");
  EXPECT_EQ(comparison.Header("Content-Disposition"),
            "attachment; filename=\"cost-comparison-2024-03-01-to-2024-03-02.csv\"");
  EXPECT_THAT(comparison.body, HasSubstr(",17\r\n"));  // vehicle_count, the last column
}

TEST_F(CsvTest, SeriesAndBandsMatchTheirJson) {
  // By hour over two days: 49 buckets, most of them empty.
  const HttpResponse hours =
      CheckReport("series", "/cost/fleet/series?from=2024-03-01&to=2024-03-03&step=hour");
  EXPECT_EQ(std::count(hours.body.begin(), hours.body.end(), '\n'), 1 + 49) << hours.body;
  EXPECT_EQ(hours.Header("Content-Disposition"),
            "attachment; filename=\"cost-series-hour-2024-03-01-to-2024-03-03.csv\"");
  // One vehicle's series, whatever bytes its VIN holds; the file name stays plain.
  for (const OddVin& v : OddVins()) {
    const HttpResponse one =
        CheckReport("series", "/cost/fleet/series?from=2024-03-01&to=2024-03-02&vin=" +
                                  absl::StrReplaceAll(v.path, {{"&", "%26"}, {"+", "%2B"}}));
    EXPECT_THAT(one.Header("Content-Disposition").value_or(""),
                testing::MatchesRegex("attachment; filename=\"cost-series-day-[A-Za-z0-9_-]+-"
                                      "2024-03-01-to-2024-03-02\\.csv\""));
  }
  const HttpResponse bands =
      CheckReport("bands", "/cost/fleet/bands?from=2024-03-01&to=2024-03-02");
  EXPECT_THAT(bands.body, testing::StartsWith("band,vehicle_count\r\nlow,"));
  EXPECT_EQ(bands.Header("Content-Disposition"),
            "attachment; filename=\"cost-bands-2024-03-01-to-2024-03-02.csv\"");
  for (const char* target : {"/cost/fleet/series?format=xml", "/cost/fleet/bands?format=CSV"}) {
    const HttpResponse res = Get(target);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, "invalid format: must be json or csv\n") << target;
  }
}

TEST_F(CsvTest, BandBreakdownAndVinListingMatchTheirJson) {
  const HttpResponse bands = CheckReport(
      "series-bands", "/cost/fleet/series?from=2024-03-01&to=2024-03-02&step=hour&breakdown=band");
  EXPECT_THAT(bands.body,
              testing::StartsWith("start,cloud_cost_usd,onprem_cost_usd,savings_usd,"
                                  "vehicle_count,sample_count,bands.low.cloud_cost_usd,"));
  EXPECT_EQ(bands.Header("Content-Disposition"),
            "attachment; filename=\"cost-series-hour-2024-03-01-to-2024-03-02.csv\"");
  // Every vehicle, VINs with commas, quotation marks and line breaks among them.
  const HttpResponse all = CheckReport("vins", "/cost/vins?from=2024-03-01&to=2024-03-02&limit=50");
  EXPECT_THAT(all.body, HasSubstr("\"LINE\nBREAK\r\nVIN\","));
  EXPECT_EQ(all.Header("Content-Disposition"),
            "attachment; filename=\"cost-vins-2024-03-01-to-2024-03-02.csv\"");
  const HttpResponse some =
      CheckReport("vins", "/cost/vins?from=2024-03-01&to=2024-03-02&prefix=PLAIN&limit=3");
  EXPECT_EQ(std::count(some.body.begin(), some.body.end(), '\n'), 1 + 3) << some.body;
  EXPECT_EQ(some.Header("Content-Disposition"),
            "attachment; filename=\"cost-vins-PLAIN-2024-03-01-to-2024-03-02.csv\"");
  const HttpResponse none =
      CheckReport("vins", "/cost/vins?from=2024-03-01&to=2024-03-02&prefix=X");
  EXPECT_EQ(none.body, "vin,sample_count,total_cloud_cost_usd\r\n");
  EXPECT_EQ(Get("/cost/vins?format=xml").body, "invalid format: must be json or csv\n");
}

TEST_F(CsvTest, UnknownFormatIsRefusedAndErrorsStayText) {
  for (const std::string target :
       {"/cost/fleet?format=xml", "/cost/vin/X?format=CSV", "/cost/summary?format=csv,json",
        "/cost/comparison?format=%20csv"}) {
    const HttpResponse res = Get(target);
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body, "invalid format: must be json or csv\n") << target;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // An empty format counts as none.
  EXPECT_EQ(Get("/cost/fleet?from=2024-03-01&to=2024-03-02&format=").body,
            Get("/cost/fleet?from=2024-03-01&to=2024-03-02").body);
  // Failures keep their plain-text answers in the CSV form too.
  const HttpResponse missing = Get("/cost/vin/NO-SUCH-VIN?format=csv");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "Failed to get cost data\n");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Get("/cost/vin/?format=csv").status, 400);
  // A value the table cannot hold fails the whole table, as it fails the JSON.
  const HttpResponse nan = Get("/cost/vin/NAN1?from=2099-06-01&to=2099-06-02&format=csv");
  EXPECT_EQ(nan.status, 500);
  EXPECT_EQ(nan.body, "Failed to encode CSV response\n");
  EXPECT_EQ(nan.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(nan.Header("Content-Disposition").has_value());
}

}  // namespace
