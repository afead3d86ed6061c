// COLLECTOR_ENABLED end to end: "false" runs the API and the probes without the collector,
// which then neither logs its start line nor writes a sample; "true", unset or empty runs
// it. (Any other value stops the start-up: settings_e2e_test.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "services/cost/e2e/service.h"

namespace {

using e2e::IndexOf;
using e2e::LogLine;
using ::testing::HasSubstr;

class CollectorSwitchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testutil::ClickHouseServer("UTC");
    if (!server_->ok()) return;
    server_->Client("CREATE DATABASE fleet");
    server_->Client(
        "CREATE TABLE fleet.vehicle_signal (VIN String, timestamp DateTime) "
        "ENGINE = MergeTree() ORDER BY (VIN, timestamp)");
    // A minute before the end of the latest 15-minute window, which every start collects.
    server_->Client(
        "INSERT INTO fleet.vehicle_signal SELECT concat('VIN', toString(number % 5)), "
        "toDateTime(" +
        std::to_string(std::time(nullptr) / 900 * 900 - 60) + ") FROM system.numbers LIMIT 100");
  }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override { ASSERT_TRUE(server_->ok()); }

  // A database of its own per start, so that each one's samples can be counted alone.
  testutil::Env env(const std::string& db, const char* enabled) {
    server_->Client("CREATE DATABASE IF NOT EXISTS " + db);
    testutil::Env e = {{"CLICKHOUSE_HOST", "127.0.0.1"},
                       {"CLICKHOUSE_PORT", std::to_string(server_->tcp_port())},
                       {"CLICKHOUSE_DB", db},
                       {"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"},
                       {"REMOTE_CLICKHOUSE_PORT", std::to_string(server_->tcp_port())},
                       {"REMOTE_CLICKHOUSE_DB", "fleet"}};
    if (enabled) e.push_back({"COLLECTOR_ENABLED", enabled});
    return e;
  }

  static testutil::ClickHouseServer* server_;
};
testutil::ClickHouseServer* CollectorSwitchTest::server_ = nullptr;

TEST_F(CollectorSwitchTest, FalseServesTheApiAndProbesWithoutCollecting) {
  e2e::Service service(env("off", "false"));
  ASSERT_TRUE(service.Ready());
  int health = 0;
  for (const auto& [k, v] : service.env()) {
    if (k == "HEALTHCHECK_PORT") health = std::stoi(v);
  }

  EXPECT_EQ(service.Get("/cost/fleet").status, 200);
  testutil::HttpClient c(health);
  auto ready = c.RoundTrip(e2e::Request("GET", "/readiness"));
  ASSERT_TRUE(ready) << c.error();
  EXPECT_EQ(ready->status, 200);

  // The tables are still made at start-up; the collector would have stored the window that
  // holds the messages at once, so a few seconds of nothing is nothing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(server_->Client("SELECT count() FROM off.vin_cost_metrics"), "0\n");
  const auto lines = service.Lines();
  EXPECT_EQ(IndexOf(lines,
                    [](std::string_view l) {
                      return l.find("Starting metrics collector") != std::string_view::npos;
                    }),
            -1);
  EXPECT_EQ(IndexOf(lines,
                    [](std::string_view l) {
                      return l.find("Collected and stored") != std::string_view::npos;
                    }),
            -1);
}

TEST_F(CollectorSwitchTest, TrueUnsetOrEmptyRunsTheCollector) {
  const struct {
    const char* value;  // nullptr: unset
    const char* db;
  } cases[] = {{nullptr, "unset"}, {"true", "on"}, {"", "empty"}};
  for (const auto& c : cases) {
    e2e::Service service(env(c.db, c.value));
    ASSERT_TRUE(service.Ready()) << c.db;
    EXPECT_TRUE(service.process().WaitForLine(
        LogLine("info", "Collected and stored cost metrics for 5 VINs")))
        << c.db;
    EXPECT_EQ(server_->Client("SELECT count() FROM " + std::string(c.db) + ".vin_cost_metrics"),
              "5\n")
        << c.db;
  }
}

}  // namespace
