// The cost store: handles to the local and remote ClickHouse servers, the local schema, the
// record types and the four store operations.
//
// Store operations never log and never retry: they return their failure as a value and
// leave logging to their callers. Each statement takes its own connection from the
// handle's pool, so any number of coroutines may call them at once. Instants are sent at
// whole-second precision; instants read back carry the server's own zone.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/utils/timeutil/instant.h"

namespace services {

using timeutil::Instant;

// One cost sample for one VIN.
struct CostRecord {
  std::string VIN;
  Instant Timestamp;  // stored at whole seconds
  double CPUCores = 0;
  double MemoryGB = 0;
  double CloudCostUSD = 0;
  double OnpremCostUSD = 0;
  uint32_t PodCount = 0;
};

// One row of the remote activity query.
struct VinActivity {
  std::string VIN;
  uint64_t MessageCount = 0;
  Instant LastSeen;  // the VIN's newest message in the window
};

// Aggregate of one VIN's samples. JSON keys: vin, start_time, end_time,
// total_cloud_cost_usd, total_onprem_cost_usd, avg_cpu_cores, avg_memory_gb, sample_count,
// cost_savings_usd, savings_percent (in this order).
struct VinCostSummary {
  std::string VIN;
  Instant StartTime;  // earliest sample in the window
  Instant EndTime;    // latest sample in the window
  double TotalCloudCost = 0;
  double TotalOnpremCost = 0;
  double AvgCPUCores = 0;
  double AvgMemoryGB = 0;
  uint64_t SampleCount = 0;
  double CostSavings = 0;     // TotalCloudCost - TotalOnpremCost
  double SavingsPercent = 0;  // CostSavings / TotalCloudCost * 100 when TotalCloudCost > 0
};

// Aggregate of all samples in a window. JSON keys: start_time, end_time,
// total_cloud_cost_usd, total_onprem_cost_usd, total_savings_usd, savings_percent,
// vehicle_count, top_cost_vins (null when absent).
struct FleetCostSummary {
  Instant StartTime;  // the window as asked for, zone included
  Instant EndTime;
  double TotalCloudCost = 0;
  double TotalOnpremCost = 0;
  double TotalSavings = 0;
  double SavingsPercent = 0;
  uint64_t VehicleCount = 0;
  // The most expensive VINs, most expensive first; absent rather than empty.
  std::optional<std::vector<VinCostSummary>> TopCostVins;
};

// The process-wide handles, written once by InitClickhouse before any task uses them and
// only read afterwards. Null when absent.
extern std::shared_ptr<clickhouse::Conn> localConn;
extern std::shared_ptr<clickhouse::Conn> remoteConn;

// Opens the local handle from CLICKHOUSE_HOST/PORT/USER/PASS/DB and, when
// REMOTE_CLICKHOUSE_HOST is set, the remote one from the REMOTE_ variables; then creates
// the local tables. Logs its failures and never stops the process. Runs its statements on
// the calling coroutine's executor.
coro::Task<void> InitClickhouse();

// Writes all records into vin_cost_metrics as one block of one INSERT.
// Fails with "local clickhouse not connected" when there is no local handle.
coro::Task<errors::Error> InsertCostRecords(const std::vector<CostRecord>& records);

// Per-VIN message counts of vehicle_signal with `from` <= timestamp <= `to`. Rows that
// cannot be read (a null VIN) are left out. Fails with "remote clickhouse not connected"
// or "failed to query active VINs: <cause>".
coro::Task<std::expected<std::vector<VinActivity>, errors::Error>> FetchActiveVins(Instant from,
                                                                                   Instant to);

// One VIN's samples with `from` <= timestamp <= `to`. Fails with clickhouse::ErrNoRows()
// ("sql: no rows in result set") when the VIN has none there.
coro::Task<std::expected<VinCostSummary, errors::Error>> GetVinCostSummary(std::string vin,
                                                                           Instant from,
                                                                           Instant to);

// All samples with `from` <= timestamp <= `to`, and up to `limit` VINs by cloud cost. The
// limit is passed to the server as it is (0 gives no top list).
coro::Task<std::expected<FleetCostSummary, errors::Error>> GetFleetCostSummary(Instant from,
                                                                               Instant to,
                                                                               int64_t limit);

// Schema internals, visible for tests.

// Whether a server of this version accepts a table TTL clause (19.6 and later).
bool supportsTTL(const clickhouse::ServerInfo& server);

// The CREATE TABLE statements of vin_cost_metrics and vin_cost_hourly, with or without
// their TTL line.
std::string costMetricsTableStatement(bool withTTL);
std::string costHourlyTableStatement(bool withTTL);

// What createTables did.
struct TableCreation {
  errors::Error err;        // absent on success
  bool withoutTTL = false;  // the server is too old for TTL, so both tables were made without
};

// Creates both local tables if they are missing, on localConn (which must be present).
coro::Task<TableCreation> createTables();

}  // namespace services
