// The service's /metrics scraped by a real Prometheus every second: the series follow what
// the service did (requests answered, collections run, statements sent, lines logged) and
// promtool finds nothing to say about a scrape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/prometheus_server.h"
#include "services/cost/e2e/service.h"
#include "services/cost/store/store_fixture.h"

namespace {

using e2e::LogLine;
using testutil::FreePort;
using testutil::PrometheusServer;
using testutil::PromSample;

// The value of the one sample `promql` gives now; NaN when there is not exactly one.
double One(PrometheusServer& prom, const std::string& promql) {
  auto v = prom.Query(promql);
  if (!v || v->size() != 1) return std::nan("");
  return (*v)[0].value;
}

// Waits until `promql` gives one sample equal to `value`.
bool WaitValue(PrometheusServer& prom, const std::string& promql, double value,
               std::chrono::seconds timeout = std::chrono::seconds(30)) {
  return prom
      .WaitFor(promql, PrometheusServer::One([value](double v) { return v == value; }), timeout)
      .has_value();
}

void AddActivity(testutil::ClickHouseServer& server, const std::string& vin, int messages) {
  store::fixture::SeedMessages(server, "svc_remote.vehicle_signal", vin, messages,
                               std::time(nullptr) - 300, 200);
}

TEST(MetricsE2E, PrometheusSeesRequestsCollectionsStatementsAndLogLines) {
  testutil::ClickHouseServer server("UTC");
  ASSERT_TRUE(server.ok());
  server.Client("CREATE DATABASE svc_local; CREATE DATABASE svc_remote");
  store::fixture::CreateSignalTable(server, "svc_remote.vehicle_signal");
  // Two vehicles in the low band, one in the medium, one in the high.
  AddActivity(server, "1HGCM82633A000001", 40);
  AddActivity(server, "1HGCM82633A000002", 90);
  AddActivity(server, "1HGCM82633A000003", 150);
  AddActivity(server, "1HGCM82633A000004", 2000);

  // The checks of the first collection need the next whole minute, which collects the next
  // window, to stay away until Prometheus has scraped: start early in a minute.
  while (std::time(nullptr) % 60 > 15) std::this_thread::sleep_for(std::chrono::seconds(1));
  const double started = static_cast<double>(std::time(nullptr));
  const int health = FreePort();
  e2e::Service service({{"HEALTHCHECK_PORT", std::to_string(health)},
                        {"COLLECTOR_INTERVAL_MINUTES", "1"},
                        // The latest window only, which holds every message seeded.
                        {"COLLECTOR_BACKFILL_HOURS", "0"},
                        {"CLICKHOUSE_HOST", "127.0.0.1"},
                        {"CLICKHOUSE_PORT", std::to_string(server.tcp_port())},
                        {"CLICKHOUSE_DB", "svc_local"},
                        {"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"},
                        {"REMOTE_CLICKHOUSE_PORT", std::to_string(server.tcp_port())},
                        {"REMOTE_CLICKHOUSE_DB", "svc_remote"}});
  ASSERT_TRUE(service.Ready());
  ASSERT_TRUE(service.process().WaitForLine(
      LogLine("info", "Collected and stored cost metrics for 4 VINs")));

  PrometheusServer prom("127.0.0.1:" + std::to_string(health));
  ASSERT_TRUE(prom.ok()) << prom.error();
  ASSERT_TRUE(prom.WaitFor("up{job=\"cost\"}", PrometheusServer::AnyEquals(1))) << prom.error();

  // The first collection, run at start-up.
  EXPECT_TRUE(WaitValue(prom, "cost_collector_cycles_total{outcome=\"success\"}", 1))
      << prom.error();
  EXPECT_EQ(One(prom, "cost_collector_cycles_total{outcome=\"fetch_error\"}"), 0);
  EXPECT_EQ(One(prom, "cost_collector_rows_written_total"), 4);
  EXPECT_EQ(One(prom, "cost_collector_last_cycle_vins_fetched"), 4);
  EXPECT_EQ(One(prom, "cost_collector_last_cycle_rows_written"), 4);
  EXPECT_EQ(One(prom, "cost_collector_cycle_duration_seconds_count"), 1);
  const double last_success = One(prom, "cost_collector_last_success_timestamp_seconds");
  EXPECT_GE(last_success, started - 1);
  EXPECT_LE(last_success, static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_EQ(One(prom, "cost_fleet_vehicles{band=\"low\"}"), 2);
  EXPECT_EQ(One(prom, "cost_fleet_vehicles{band=\"medium\"}"), 1);
  EXPECT_EQ(One(prom, "cost_fleet_vehicles{band=\"high\"}"), 1);
  // Per hour: low 0.08*0.05 + 0.015*0.1, medium 1.5 and high 2 times that; on-premises alike.
  EXPECT_NEAR(One(prom, "cost_fleet_hourly_cost_usd{model=\"cloud\"}"), (2 + 1.5 + 2) * 0.0055,
              1e-12);
  EXPECT_NEAR(One(prom, "cost_fleet_hourly_cost_usd{model=\"onprem\"}"), (2 + 1.5 + 2) * 0.0014,
              1e-12);
  EXPECT_EQ(One(prom,
                "cost_store_statements_total{handle=\"remote\",kind=\"query\","
                "outcome=\"success\"}"),
            1);
  // The samples, and the window's start and done records.
  EXPECT_EQ(One(prom,
                "cost_store_statements_total{handle=\"local\",kind=\"insert\","
                "outcome=\"success\"}"),
            3);
  EXPECT_EQ(One(prom, "cost_collector_windows_total{outcome=\"done\"}"), 1);
  EXPECT_EQ(One(prom, "cost_collector_windows_total{outcome=\"failed\"}"), 0);
  EXPECT_EQ(One(prom, "cost_collector_windows_total{outcome=\"expired\"}"), 0);
  EXPECT_EQ(One(prom, "cost_collector_windows_due"), 0);
  // From the end of the window done to the scrape: under a minute and a little.
  const double lag = One(prom, "cost_collector_lag_seconds");
  EXPECT_GT(lag, 0);
  EXPECT_LT(lag, 90);
  EXPECT_GE(One(prom,
                "cost_store_statements_total{handle=\"local\",kind=\"exec\","
                "outcome=\"success\"}"),
            3);  // the three tables
  EXPECT_GE(One(prom, "cost_store_pool_connections_open{handle=\"local\"}"), 1);

  // Requests, each on a connection of its own.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(service.Get("/cost/vin/1HGCM82633A000001").status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(service.Get("/cost/fleet").status, 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(service.Get("/no/such/route").status, 404);
  ASSERT_EQ(service.Get("/cost/vin").status, 301);
  ASSERT_TRUE(prom.WaitForNextScrape()) << prom.error();
  const std::string api = "{listener=\"api\",route=";
  EXPECT_EQ(One(prom, "cost_http_requests_total" + api + "\"/cost/vin/\",code=\"200\"}"), 25);
  EXPECT_EQ(One(prom, "cost_http_requests_total" + api + "\"/cost/vin/\",code=\"301\"}"), 1);
  EXPECT_EQ(One(prom, "cost_http_requests_total" + api + "\"/cost/fleet\",code=\"200\"}"), 3);
  EXPECT_EQ(One(prom, "cost_http_requests_total" + api + "\"unmatched\",code=\"404\"}"), 5);
  EXPECT_EQ(One(prom, "cost_http_request_duration_seconds_count" + api + "\"/cost/vin/\"}"), 26);
  EXPECT_EQ(
      One(prom, "cost_http_request_duration_seconds_bucket" + api + "\"/cost/vin/\",le=\"+Inf\"}"),
      26);
  // Every request came on a connection of its own, closed after its answer.
  EXPECT_TRUE(WaitValue(prom, "cost_http_connections_open{listener=\"api\"}", 0)) << prom.error();
  EXPECT_GE(One(prom,
                "cost_store_statements_total{handle=\"local\",kind=\"query\","
                "outcome=\"success\"}"),
            28);
  // Prometheus's own scrapes are requests on the health listener.
  const double scrapes =
      One(prom, "cost_http_requests_total{listener=\"health\",route=\"/metrics\",code=\"200\"}");
  EXPECT_GE(scrapes, 1);

  // The next window, at the next whole minute, with one vehicle more.
  AddActivity(server, "1HGCM82633A000005", 500);
  ASSERT_TRUE(service.process().WaitForLine(
      LogLine("info", "Collected and stored cost metrics for 5 VINs"), std::chrono::seconds(90)));
  EXPECT_TRUE(WaitValue(prom, "cost_collector_cycles_total{outcome=\"success\"}", 2))
      << prom.error();
  EXPECT_EQ(One(prom, "cost_collector_rows_written_total"), 9);
  EXPECT_EQ(One(prom, "cost_collector_last_cycle_vins_fetched"), 5);
  EXPECT_EQ(One(prom, "cost_fleet_vehicles{band=\"medium\"}"), 2);
  EXPECT_EQ(One(prom, "cost_collector_cycle_duration_seconds_count"), 2);
  EXPECT_EQ(One(prom, "cost_collector_windows_total{outcome=\"done\"}"), 2);
  EXPECT_GT(One(prom,
                "cost_http_requests_total{listener=\"health\",route=\"/metrics\","
                "code=\"200\"}"),
            scrapes);

  // The logger counted at least the lines the service has written.
  int info = 0;
  for (const std::string& line : service.Lines()) info += line.starts_with("{\"level\":\"info\"");
  ASSERT_TRUE(prom.WaitForNextScrape()) << prom.error();
  EXPECT_GE(One(prom, "cost_log_lines_total{level=\"info\"}"), info);
  EXPECT_EQ(One(prom, "cost_log_lines_dropped_total{reason=\"ring_overflow\"}"), 0);
  EXPECT_EQ(One(prom, "cost_log_lines_dropped_total{reason=\"repeat_limit\"}"), 0);

  // The process and the build.
  EXPECT_GT(One(prom, "process_open_fds"), 0);
  EXPECT_GT(One(prom, "process_max_fds"), One(prom, "process_open_fds"));
  EXPECT_GT(One(prom, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(One(prom, "process_cpu_seconds_total"), 0);
  const double start_time = One(prom, "process_start_time_seconds");
  EXPECT_GE(start_time, started - 2);
  EXPECT_LE(start_time, started + 30);
  auto build = prom.Query("cost_build_info");
  ASSERT_TRUE(build) << prom.error();
  ASSERT_EQ(build->size(), 1u);
  EXPECT_EQ((*build)[0].value, 1);
  EXPECT_FALSE((*build)[0].labels["version"].empty());
  EXPECT_FALSE((*build)[0].labels["revision"].empty());

  // One scrape by hand: its type, promtool's verdict, and /metrics on the health port only.
  testutil::HttpClient c(health);
  auto scrape = c.RoundTrip("GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(scrape) << c.error();
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(testutil::PromtoolCheckMetrics(scrape->body), "") << scrape->body;
  EXPECT_EQ(service.Get("/metrics").status, 404);
}

}  // namespace
