// COST_PRICE_LIST against the built binary: a bad file ends start-up with one line naming
// the file and the fault, status 1, before any socket is opened; a good one prices the
// first cycle's samples in the store and is the price list the reports publish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/process.h"
#include "services/cost/e2e/service.h"

namespace {

using e2e::IndexOf;
using e2e::LogLine;
using testing::HasSubstr;
using testutil::StoredFloat64Hex;

// A folder of its own for a test's files, removed with what is in it.
class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/pricelist_e2e_XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    path_ = dir;
  }
  ~TempDir() {
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& contents) {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << contents;
    files_.push_back(file);
    return file;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

struct BadFile {
  const char* name;
  std::optional<std::string> contents;  // absent: no such file (or the FIFO)
  const char* fault;
  bool fifo = false;  // a FIFO that nobody writes to: start-up must not wait for a writer
};

TEST(PriceListFile, EveryBadFileEndsStartUpBeforeAnythingListens) {
  const std::vector<BadFile> cases = {
      {"missing", std::nullopt, "cannot be opened: No such file or directory"},
      {"a FIFO", std::nullopt, "cannot be opened: not a regular file", true},
      {"a directory", std::nullopt, "cannot be opened: not a regular file"},
      {"not JSON", "cloud: 0.08\n", "not JSON: syntax error at line 1, column 1"},
      {"lacks a rate",
       R"({"cloud":{"cpu_per_core_hour":0.08,"memory_per_gb_hour":0.015},"onprem":{"cpu_per_core_hour":0.02}})",
       "onprem.memory_per_gb_hour is missing"},
      {"negative rate",
       R"({"cloud":{"cpu_per_core_hour":-0.08,"memory_per_gb_hour":0.015},"onprem":{"cpu_per_core_hour":0.02,"memory_per_gb_hour":0.004}})",
       "cloud.cpu_per_core_hour is negative (-0.08)"},
      {"non-finite rate",
       R"({"cloud":{"cpu_per_core_hour":0.08,"memory_per_gb_hour":1e400},"onprem":{"cpu_per_core_hour":0.02,"memory_per_gb_hour":0.004}})",
       "cloud.memory_per_gb_hour is not finite"},
      {"absurd rate",
       R"({"cloud":{"cpu_per_core_hour":0.08,"memory_per_gb_hour":0.015},"onprem":{"cpu_per_core_hour":2500,"memory_per_gb_hour":0.004}})",
       "onprem.cpu_per_core_hour is above 1000 per hour (2500)"},
      {"unknown key",
       R"({"cloud":{"cpu_per_core_hour":0.08,"memory_per_gb_hour":0.015,"gpu_per_hour":3},"onprem":{"cpu_per_core_hour":0.02,"memory_per_gb_hour":0.004}})",
       "unknown key cloud.gpu_per_hour"},
  };
  TempDir dir;
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.contents ? dir.Write(std::string(c.name) + ".json", *c.contents)
                                  : dir.path() + "/absent.json";
    if (c.fifo) {
      path = dir.path() + "/fifo.json";
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    if (std::string_view(c.name) == "a directory") path = dir.path();
    // A store that cannot be reached: the price list must be refused before the store is
    // even tried.
    e2e::Service service({{"CLICKHOUSE_HOST", "127.0.0.1"},
                          {"CLICKHOUSE_PORT", std::to_string(testutil::FreePort())},
                          {"COST_PRICE_LIST", path}});
    const e2e::GaveUp ended = e2e::WaitWatchingSockets(service.process());
    EXPECT_EQ(ended.status, 1);
    EXPECT_FALSE(ended.had_socket);

    const std::vector<std::string> lines = service.Lines();
    std::vector<std::string> failures;
    for (const std::string& line : lines) {
      if (!line.starts_with("{\"level\":\"info\"")) failures.push_back(line);
      EXPECT_THAT(line, testing::Not(HasSubstr(e2e::kListening)));
      EXPECT_THAT(line, testing::Not(HasSubstr("ClickHouse")));
    }
    ASSERT_EQ(failures.size(), 1u) << testing::PrintToString(lines);
    EXPECT_THAT(failures[0], HasSubstr("\"level\":\"fatal\""));
    EXPECT_THAT(failures[0], HasSubstr("\"error\":\"price list " + path + ": " + c.fault + "\""));
    EXPECT_THAT(failures[0], HasSubstr("\"message\":\"Failed to load the price list\""));
    if (c.fifo) unlink(path.c_str());
  }
}

// What a quarter of an hour of a footprint costs at two rates: fma(cpu * rate, 0.25,
// mem * rate * 0.25), the one fused step the cost model makes.
double Cost(double cpu, double mem, double cpu_rate, double mem_rate) {
  return std::fma(cpu * cpu_rate, 0.25, mem * mem_rate * 0.25);
}

TEST(PriceListFile, RatesInForcePriceNewSamplesAndAreTheOnesPublished) {
  testutil::ClickHouseServer server("UTC");
  ASSERT_TRUE(server.ok());
  server.Client("CREATE DATABASE svc_local; CREATE DATABASE svc_remote");
  server.Client(
      "CREATE TABLE svc_remote.vehicle_signal (VIN String, timestamp DateTime) "
      "ENGINE = MergeTree() ORDER BY (VIN, timestamp)");
  // The latest 15-minute window that has ended, which the collector prices at start.
  const int64_t end = std::time(nullptr) / 900 * 900;
  const struct {
    const char* vin;
    int count;
    double multiplier;
  } active[] = {{"PRICED0000000LOW1", 40, 1.0}, {"PRICED000000HIGH1", 2000, 2.0}};
  for (const auto& a : active) {
    server.Client("INSERT INTO svc_remote.vehicle_signal SELECT '" + std::string(a.vin) +
                  "', toDateTime(" + std::to_string(end - 600) +
                  " + number % 500) "
                  "FROM system.numbers LIMIT " +
                  std::to_string(a.count));
  }
  TempDir dir;
  const std::string path = dir.Write("prices.json", R"({
  "cloud":  {"name": "Cloud VMs, on demand", "cpu_per_core_hour": 0.0416, "memory_per_gb_hour": 0.0056},
  "onprem": {"cpu_per_core_hour": 0.0123, "memory_per_gb_hour": 0.0031}
})");

  e2e::Service service({{"CLICKHOUSE_HOST", "127.0.0.1"},
                        {"CLICKHOUSE_PORT", std::to_string(server.tcp_port())},
                        {"CLICKHOUSE_DB", "svc_local"},
                        {"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"},
                        {"REMOTE_CLICKHOUSE_PORT", std::to_string(server.tcp_port())},
                        {"REMOTE_CLICKHOUSE_DB", "svc_remote"},
                        {"COST_PRICE_LIST", path}});
  ASSERT_TRUE(service.Ready());
  ASSERT_TRUE(service.process().WaitForLine(
      LogLine("info", "Collected and stored cost metrics for 2 VINs")));
  EXPECT_GE(IndexOf(service.Lines(), LogLine("info", "Using the price list " + path)), 0);

  std::string want;
  for (const auto& a : active) {
    const double cpu = a.multiplier * 0.05, mem = 0.1 * a.multiplier;
    want += std::string(a.vin) + "\t" + StoredFloat64Hex(Cost(cpu, mem, 0.0416, 0.0056)) + "\t" +
            StoredFloat64Hex(Cost(cpu, mem, 0.0123, 0.0031)) + "\n";
  }
  EXPECT_EQ(server.Client("SELECT vin, hex(reinterpretAsString(cloud_cost_usd)), "
                          "hex(reinterpretAsString(onprem_cost_usd)) "
                          "FROM svc_local.vin_cost_metrics ORDER BY vin"),
            want);

  const testutil::HttpResponse summary = service.Get("/cost/summary");
  EXPECT_EQ(summary.status, 200);
  EXPECT_THAT(summary.body,
              testing::StartsWith(R"({"cost_rates":{"cloud":{"cpu_per_core_hour":0.0416,)"
                                  R"("memory_per_gb_hour":0.0056},"onprem":{)"
                                  R"("cpu_per_core_hour":0.0123,"memory_per_gb_hour":0.0031}},)"));
  const testutil::HttpResponse comparison = service.Get("/cost/comparison");
  EXPECT_EQ(comparison.status, 200);
  // The name given replaces the built-in one; the one left out keeps it.
  EXPECT_THAT(comparison.body, HasSubstr(R"("description":"Cloud VMs, on demand")"));
  EXPECT_THAT(comparison.body,
              HasSubstr(R"x("description":"Self-hosted on owned hardware (amortized)")x"));
}

}  // namespace
