// The service's Prometheus metrics: every cost_* family, the process_* series and the build
// information, in the process-wide registry, and the observers that feed them from the
// HTTP servers, the store handles and the logger.
//
// HTTP, per listener ("api", "health"), route pattern ("unmatched" when no route matched)
// and status:
//   cost_http_requests_total{listener,route,code}, cost_http_request_duration_seconds
//   {listener,route}, cost_http_connections_open{listener}
// Collector: cost_collector_cycles_total{outcome}, cost_collector_cycle_duration_seconds,
//   cost_collector_last_cycle_vins_fetched, cost_collector_last_cycle_rows_written,
//   cost_collector_rows_written_total, cost_collector_last_success_timestamp_seconds,
//   cost_collector_windows_total{outcome}, cost_collector_lag_seconds (now minus the end of
//   the last done window, as scraped), cost_collector_windows_due
// Store, per handle ("local", "remote") and statement kind ("query", "exec", "insert",
// "ping"): cost_store_statements_total{handle,kind,outcome}, cost_store_statement_duration_
//   seconds{handle,kind}, cost_store_pool_connections_open{handle}, cost_store_pool_
//   connections_idle{handle}, cost_store_pool_waits_total{handle}, cost_store_pool_wait_
//   timeouts_total{handle}
// Logger: cost_log_lines_total{level}, cost_log_lines_dropped_total{reason} (ring_overflow,
//   repeat_limit)
// Fleet, from the last successful cycle: cost_fleet_vehicles{band}, cost_fleet_hourly_cost_usd
//   {model}
// Process: process_cpu_seconds_total, process_resident_memory_bytes,
//   process_virtual_memory_bytes, process_open_fds, process_max_fds,
//   process_start_time_seconds; cost_build_info{version,revision} = 1.
//
// Every family exists from the first call into this module, and with it every series whose
// labels are known in advance (the cycle outcomes, the bands, the models, the levels the
// service logs at), so a scrape shows them with zeros before anything happened; a store
// handle's series appear when its observer is made, an HTTP route's or status's with its
// first request. The observers look each series up once and then only add, without a lock:
// only the first request of a new route or status takes one.
#pragma once

#include <absl/time/time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/clickhouse/observer.h"
#include "pkg/clickhouse/clickhouse.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/httpserver/observer.h"
#include "pkg/logger/observer.h"
#include "pkg/metrics/metrics.h"
#include "services/cost/records/band.h"

namespace telemetry {

// The registry with every family of the service in it.
metrics::Registry& Registry();

// The observer of one listener: "api" or "health".
std::shared_ptr<httpserver::Observer> HttpObserver(std::string_view listener);

// The observer of one store handle, "local" or "remote".
std::shared_ptr<clickhouse::Observer> StoreObserver(std::string_view handle);
// Reads the pool gauges of `handle` from `stats` when scraped. A handle registered twice
// reads from the later `stats`.
void WatchPool(std::string_view handle, std::function<clickhouse::PoolStats()> stats);

// The logger's observer; the entry makes it the logger's at start-up.
logger::Observer& LogObserver();

// How a collection cycle ended.
enum class CycleOutcome { kSuccess, kEmpty, kFetchError, kInsertError, kTableError };

// One collection cycle: its outcome, how long it took, the VINs it fetched and the rows it
// wrote. A successful cycle also sets the time of the last success to `finished`.
void CycleDone(CycleOutcome outcome, absl::Duration took, uint64_t vins_fetched,
               uint64_t rows_written, absl::Time finished);

// How a collection window ended: done, one attempt failed, or given up on as it left the
// back-fill horizon.
enum class WindowOutcome { kDone, kFailed, kExpired };
// Counts `n` windows (or attempts) of `outcome`.
void WindowsCounted(WindowOutcome outcome, uint64_t n);
// The windows due now.
void WindowsDue(uint64_t n);
// The end of the newest window done; the lag a scrape shows runs from it.
void LastDoneWindow(absl::Time end);

// Times one collection cycle from its making and reports it with CycleDone when it goes
// away, with the outcome and counts set meanwhile (a cycle that sets nothing counts as a
// fetch error), and the fleet with FleetSeen when the outcome is a success.
struct FleetFigures;
class CycleReport {
 public:
  CycleReport();
  ~CycleReport();
  CycleReport(const CycleReport&) = delete;
  CycleReport& operator=(const CycleReport&) = delete;

  CycleOutcome outcome = CycleOutcome::kFetchError;
  uint64_t vins_fetched = 0;
  uint64_t rows_written = 0;
  FleetFigures& fleet() { return *fleet_; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<FleetFigures> fleet_;
};

// The fleet as the last successful cycle saw it: vehicles per activity band and the hourly
// cost of their footprint for each hosting model.
struct FleetFigures {
  std::array<uint64_t, records::kBands.size()> vehicles{};  // indexed by records::BandIndex
  double cloud_usd_per_hour = 0;
  double onprem_usd_per_hour = 0;

  // Counts one vehicle of `band` with its hourly costs.
  void Add(records::Band band, double cloud_per_hour, double onprem_per_hour);
};
void FleetSeen(const FleetFigures& fleet);

// The /metrics handler: the registry's exposition as Prometheus' text format.
httpserver::Handler MetricsHandler();

}  // namespace telemetry
