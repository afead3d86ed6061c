/*
 * Feeds the telemetry observers and cycle functions with made-up events, then scrapes the registry
 * as text and compares single sample lines. Types and Sample parse that text, so names, label
 * order and values are checked as a scraper would see them. The tests share one process-wide
 * registry whose counts carry over from test to test. The HTTP and store tests therefore use label
 * values of their own, and the report and logger tests compare counters with an earlier scrape.
 * The first test expects zeros and CycleAndFleetSeries expects exact totals, so both need to run
 * before other cycles are reported, as they do in definition order.
 */
#include "services/cost/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/prometheus_server.h"

namespace telemetry {
namespace {

using ::testing::Contains;

// name -> type, from the "# TYPE" lines of the exposition.
std::map<std::string, std::string> Types(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) != 0) continue;
    std::istringstream words(line.substr(7));
    std::string name, type;
    // Extraction splits at blanks, so "# TYPE cost_fleet_vehicles gauge" without its first seven
    // characters gives the name and then the type.
    words >> name >> type;
    out[name] = type;
  }
  return out;
}

// The value of the sample line that starts with `series` followed by a blank; -1 if none.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The length test comes first so that line[series.size()] is a valid index. The blank after
    // the match keeps a name from matching a longer one, or the same name with labels:
    // "cost_log_lines_total" does not match "cost_log_lines_total{level=...". Labels have to be
    // spelled in the order the exposition writes them.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // The quantities read in these tests are not negative, so -1 tells a missing series from one
  // that stands at 0.
  return -1;
}

// Every family the dashboards and alerts rely on is there from the start, with its type,
// and promtool finds nothing to say about the whole exposition.
TEST(TelemetryTest, EveryFamilyIsExposedWithItsTypeFromTheStart) {
  const std::string text = Registry().Exposition();
  const std::map<std::string, std::string> types = Types(text);
  const std::map<std::string, std::string> want = {
      {"cost_http_requests_total", "counter"},
      {"cost_http_request_duration_seconds", "histogram"},
      {"cost_http_connections_open", "gauge"},
      {"cost_collector_cycles_total", "counter"},
      {"cost_collector_cycle_duration_seconds", "histogram"},
      {"cost_collector_last_cycle_vins_fetched", "gauge"},
      {"cost_collector_last_cycle_rows_written", "gauge"},
      {"cost_collector_rows_written_total", "counter"},
      {"cost_collector_last_success_timestamp_seconds", "gauge"},
      {"cost_store_statements_total", "counter"},
      {"cost_store_statement_duration_seconds", "histogram"},
      {"cost_store_pool_connections_open", "gauge"},
      {"cost_store_pool_connections_idle", "gauge"},
      {"cost_store_pool_waits_total", "counter"},
      {"cost_store_pool_wait_timeouts_total", "counter"},
      {"cost_log_lines_total", "counter"},
      {"cost_log_lines_dropped_total", "counter"},
      {"cost_fleet_vehicles", "gauge"},
      {"cost_fleet_hourly_cost_usd", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"cost_build_info", "gauge"},
  };
  // Looks for each wanted pair on its own, so further families in the registry do not fail the
  // test.
  for (const auto& [name, type] : want) {
    EXPECT_THAT(types, Contains(std::pair{name, type})) << text;
  }
  // Expecting 0 and not -1 proves that each outcome's series exists before a cycle has ended that
  // way.
  for (const char* outcome : {"success", "empty", "fetch_error", "insert_error", "table_error"}) {
    EXPECT_EQ(Sample(text, std::string("cost_collector_cycles_total{outcome=\"") + outcome + "\"}"),
              0)
        << outcome;
  }
  for (const char* band : {"low", "medium", "high"}) {
    EXPECT_EQ(Sample(text, std::string("cost_fleet_vehicles{band=\"") + band + "\"}"), 0);
  }
  EXPECT_EQ(testutil::PromtoolCheckMetrics(text), "");
}

// Requests from many threads at once, over routes and statuses that appear while they run,
// all land in their own series.
TEST(TelemetryTest, HttpSeriesCountEveryRequestPerRouteAndStatus) {
  auto api = HttpObserver("api_test");
  // 8 threads with 2000 requests each make 16000. As 2000 is a multiple of 4, each thread takes
  // every case below 500 times, which gives 4000 requests per case. Other numbers have to keep
  // that divisibility or the quarter checks fail.
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while the threads run; the observer
    // is captured by reference and outlives them because of the join below.
    threads.emplace_back([&, t] {
      api->ConnectionOpened();
      for (int i = 0; i < kPerThread; ++i) {
        // Adding t makes neighbouring threads start on different cases, so new routes and statuses
        // turn up in several threads at about the same time.
        switch ((i + t) % 4) {
          case 0:
            api->RequestDone("/cost/vin/", 200, std::chrono::microseconds(300));
            break;
          case 1:
            api->RequestDone("/cost/vin/", 500, std::chrono::milliseconds(30));
            break;
          case 2:
            api->RequestDone("/cost/fleet", 200, std::chrono::seconds(20));
            break;
          case 3:
            // An empty route stands for a request that matched no pattern and is expected back
            // under the label "unmatched".
            api->RequestDone("", 404, std::chrono::microseconds(10));
            break;
        }
      }
      // Threads 0, 2, 4 and 6 close their connection and the other four leave theirs open, so the
      // gauge has to end at kThreads / 2 = 4.
      if (t % 2 == 0) api->ConnectionClosed();
    });
  }
  // The scrape has to wait for all threads, or it would catch the counters part way.
  for (auto& t : threads) t.join();

  const std::string text = Registry().Exposition();
  const double quarter = kThreads * kPerThread / 4;
  const std::string req = "cost_http_requests_total{listener=\"api_test\",route=";
  EXPECT_EQ(Sample(text, req + "\"/cost/vin/\",code=\"200\"}"), quarter) << text;
  EXPECT_EQ(Sample(text, req + "\"/cost/vin/\",code=\"500\"}"), quarter);
  EXPECT_EQ(Sample(text, req + "\"/cost/fleet\",code=\"200\"}"), quarter);
  EXPECT_EQ(Sample(text, req + "\"unmatched\",code=\"404\"}"), quarter);
  const std::string dur = "cost_http_request_duration_seconds";
  // The duration family has no status label, so the 200 and 500 requests of this route fall into
  // one histogram: 4000 + 4000.
  EXPECT_EQ(Sample(text, dur + "_count{listener=\"api_test\",route=\"/cost/vin/\"}"), 2 * quarter);
  // Buckets are cumulative. The 300 microsecond requests lie under the 0.0005 second bound and the
  // 30 millisecond ones above it, so only one quarter is counted here.
  EXPECT_EQ(Sample(text, dur + "_bucket{listener=\"api_test\",route=\"/cost/vin/\",le=\"0.0005\"}"),
            quarter);
  // Requests of 20 seconds exceed the 10 second bound, so they may show up only in the +Inf
  // bucket, which counts every observation.
  EXPECT_EQ(Sample(text, dur + "_bucket{listener=\"api_test\",route=\"/cost/fleet\",le=\"10\"}"),
            0);
  EXPECT_EQ(Sample(text, dur + "_bucket{listener=\"api_test\",route=\"/cost/fleet\",le=\"+Inf\"}"),
            quarter);
  EXPECT_EQ(Sample(text, "cost_http_connections_open{listener=\"api_test\"}"), kThreads / 2);
}

TEST(TelemetryTest, StoreSeriesPerKindAndOutcome) {
  auto local = StoreObserver("local_test");
  local->StatementDone(clickhouse::StatementKind::kQuery, true, std::chrono::milliseconds(2));
  local->StatementDone(clickhouse::StatementKind::kQuery, false, std::chrono::milliseconds(2));
  local->StatementDone(clickhouse::StatementKind::kInsert, true, std::chrono::milliseconds(2));
  local->SlotWait();
  local->SlotWait();
  local->SlotWaitTimedOut();
  // The pool gauges come from this callback at scrape time, so it needs no call to the observer.
  WatchPool("local_test", [] { return clickhouse::PoolStats{.open = 7, .idle = 3}; });

  const std::string text = Registry().Exposition();
  const std::string st = "cost_store_statements_total{handle=\"local_test\",kind=";
  EXPECT_EQ(Sample(text, st + "\"query\",outcome=\"success\"}"), 1) << text;
  EXPECT_EQ(Sample(text, st + "\"query\",outcome=\"error\"}"), 1);
  EXPECT_EQ(Sample(text, st + "\"insert\",outcome=\"success\"}"), 1);
  // No exec statement was reported, yet its series is there with 0, as making the observer creates
  // the series of a handle.
  EXPECT_EQ(Sample(text, st + "\"exec\",outcome=\"success\"}"), 0);
  // Durations are kept per kind without the outcome, so the successful and the failed query both
  // count.
  EXPECT_EQ(Sample(text,
                   "cost_store_statement_duration_seconds_count{handle=\"local_test\","
                   "kind=\"query\"}"),
            2);
  EXPECT_EQ(Sample(text, "cost_store_pool_waits_total{handle=\"local_test\"}"), 2);
  EXPECT_EQ(Sample(text, "cost_store_pool_wait_timeouts_total{handle=\"local_test\"}"), 1);
  EXPECT_EQ(Sample(text, "cost_store_pool_connections_open{handle=\"local_test\"}"), 7);
  EXPECT_EQ(Sample(text, "cost_store_pool_connections_idle{handle=\"local_test\"}"), 3);
}

// The last-cycle gauges follow every cycle, the success time and the fleet only a success.
TEST(TelemetryTest, CycleAndFleetSeries) {
  const absl::Time t = absl::FromUnixSeconds(1700000000);
  CycleDone(CycleOutcome::kSuccess, absl::Seconds(2), 10, 10, t);
  // The vehicles are in records::BandIndex order, so the 3 is the medium band. 0.5 and 0.125 are
  // exact in binary, which lets the checks compare doubles for equality.
  FleetSeen({.vehicles = {5, 3, 2}, .cloud_usd_per_hour = 0.5, .onprem_usd_per_hour = 0.125});
  CycleDone(CycleOutcome::kFetchError, absl::Milliseconds(5), 0, 0, t + absl::Minutes(1));
  CycleDone(CycleOutcome::kSuccess, absl::Seconds(1), 4, 4, t + absl::Minutes(2));
  // The failed insert comes last on purpose: the last-cycle gauges must show its 6 VINs and 0
  // rows, while the success time stays at that of the cycle before it.
  CycleDone(CycleOutcome::kInsertError, absl::Seconds(1), 6, 0, t + absl::Minutes(3));

  const std::string text = Registry().Exposition();
  EXPECT_EQ(Sample(text, "cost_collector_cycles_total{outcome=\"success\"}"), 2) << text;
  EXPECT_EQ(Sample(text, "cost_collector_cycles_total{outcome=\"fetch_error\"}"), 1);
  EXPECT_EQ(Sample(text, "cost_collector_cycles_total{outcome=\"insert_error\"}"), 1);
  // An exact total and not a difference, so it holds only if no cycle was reported earlier in the
  // process.
  EXPECT_EQ(Sample(text, "cost_collector_cycle_duration_seconds_count"), 4);
  EXPECT_EQ(Sample(text, "cost_collector_last_cycle_vins_fetched"), 6);
  EXPECT_EQ(Sample(text, "cost_collector_last_cycle_rows_written"), 0);
  // The counter adds up over all four cycles: 10 + 0 + 4 + 0.
  EXPECT_EQ(Sample(text, "cost_collector_rows_written_total"), 14);
  // The last success finished two minutes after t: 1700000000 + 120.
  EXPECT_EQ(Sample(text, "cost_collector_last_success_timestamp_seconds"), 1700000120);
  EXPECT_EQ(Sample(text, "cost_fleet_vehicles{band=\"medium\"}"), 3);
  EXPECT_EQ(Sample(text, "cost_fleet_hourly_cost_usd{model=\"onprem\"}"), 0.125);
}

// A cycle reported as it goes out of scope: the fleet only with a success.
TEST(TelemetryTest, CycleReportSendsTheFleetOfASuccessOnly) {
  const std::string before = Registry().Exposition();
  const std::string insert_errors = "cost_collector_cycles_total{outcome=\"insert_error\"}";
  const std::string successes = "cost_collector_cycles_total{outcome=\"success\"}";
  const std::string low = "cost_fleet_vehicles{band=\"low\"}";
  {
    // The inner scope matters: the report is sent by the destructor, so the scrape has to come
    // after the closing brace.
    CycleReport cycle;
    cycle.outcome = CycleOutcome::kInsertError;
    cycle.vins_fetched = 3;
    cycle.fleet().Add(records::Band::kLow, 1, 0.25);
  }
  std::string text = Registry().Exposition();
  EXPECT_EQ(Sample(text, insert_errors) - Sample(before, insert_errors), 1) << text;
  EXPECT_EQ(Sample(text, "cost_collector_last_cycle_vins_fetched"), 3);
  // The vehicle added above belongs to a failed cycle, so the gauge must keep whatever value it
  // had before.
  EXPECT_EQ(Sample(text, low), Sample(before, low));
  {
    CycleReport cycle;
    cycle.outcome = CycleOutcome::kSuccess;
    cycle.vins_fetched = cycle.rows_written = 3;
    cycle.fleet().Add(records::Band::kLow, 1, 0.25);
    cycle.fleet().Add(records::Band::kHigh, 2, 0.5);
    cycle.fleet().Add(records::Band::kHigh, 2, 0.5);
  }
  text = Registry().Exposition();
  EXPECT_EQ(Sample(text, successes) - Sample(before, successes), 1);
  EXPECT_EQ(Sample(text, low), 1);
  // A successful cycle without medium vehicles must set that band to 0, not leave an earlier
  // cycle's number in place.
  EXPECT_EQ(Sample(text, "cost_fleet_vehicles{band=\"medium\"}"), 0);
  EXPECT_EQ(Sample(text, "cost_fleet_vehicles{band=\"high\"}"), 2);
  // Sums of the three vehicles added: 1 + 2 + 2 for the cloud and 0.25 + 0.5 + 0.5 on premises.
  EXPECT_EQ(Sample(text, "cost_fleet_hourly_cost_usd{model=\"cloud\"}"), 5);
  EXPECT_EQ(Sample(text, "cost_fleet_hourly_cost_usd{model=\"onprem\"}"), 1.25);
  EXPECT_GT(Sample(text, "cost_collector_last_success_timestamp_seconds"),
            Sample(before, "cost_collector_last_success_timestamp_seconds"));
}

TEST(TelemetryTest, LogLinesPerLevelAndDropped) {
  logger::Observer& log = LogObserver();
  const std::string before = Registry().Exposition();
  log.Line(logger::Level::kError);
  log.Line(logger::Level::kError);
  log.Line(logger::Level::kWarn);
  log.Dropped(logger::Observer::DropReason::kRingOverflow, 5);
  log.Dropped(logger::Observer::DropReason::kRepeatLimit, 7);
  log.Dropped(logger::Observer::DropReason::kRepeatLimit, 1);
  const std::string text = Registry().Exposition();
  auto delta = [&](const std::string& s) {
    // Sample gives -1 for a series that was not there yet. Taken as it is, that would turn a rise
    // to 2 into 3, so a missing series counts as 0.
    return Sample(text, s) - std::max(0.0, Sample(before, s));
  };
  EXPECT_EQ(delta("cost_log_lines_total{level=\"error\"}"), 2) << text;
  EXPECT_EQ(delta("cost_log_lines_total{level=\"warn\"}"), 1);
  EXPECT_EQ(delta("cost_log_lines_dropped_total{reason=\"ring_overflow\"}"), 5);
  // Dropped takes a number of lines, not one event per call: 7 + 1.
  EXPECT_EQ(delta("cost_log_lines_dropped_total{reason=\"repeat_limit\"}"), 8);
  EXPECT_EQ(Sample(before, "cost_log_lines_total{level=\"info\"}"), 0);
}

}  // namespace
}  // namespace telemetry
