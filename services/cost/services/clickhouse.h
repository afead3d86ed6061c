// The cost store: handles to the local and remote ClickHouse servers, the local schema, the
// record types and the four store operations. Store operations never log; they return
// their failure as a value and leave logging to their callers.
//
// CONTRACT NOTE (to be replaced by the module's own header comment): this file fixes the
// public shape that the collector, the handlers and the tests code against.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/errors/errors.h"
#include "pkg/utils/timeutil/instant.h"

namespace services {

using timeutil::Instant;

// One cost sample for one VIN.
struct CostRecord {
  std::string VIN;
  Instant Timestamp;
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
  Instant LastSeen;
};

// Aggregate of one VIN's samples. JSON keys: vin, start_time, end_time,
// total_cloud_cost_usd, total_onprem_cost_usd, avg_cpu_cores, avg_memory_gb, sample_count,
// cost_savings_usd, savings_percent (in this order).
struct VinCostSummary {
  std::string VIN;
  Instant StartTime;
  Instant EndTime;
  double TotalCloudCost = 0;
  double TotalOnpremCost = 0;
  double AvgCPUCores = 0;
  double AvgMemoryGB = 0;
  uint64_t SampleCount = 0;
  double CostSavings = 0;
  double SavingsPercent = 0;
};

// Aggregate of all samples in a window. JSON keys: start_time, end_time,
// total_cloud_cost_usd, total_onprem_cost_usd, total_savings_usd, savings_percent,
// vehicle_count, top_cost_vins (null when absent).
struct FleetCostSummary {
  Instant StartTime;
  Instant EndTime;
  double TotalCloudCost = 0;
  double TotalOnpremCost = 0;
  double TotalSavings = 0;
  double SavingsPercent = 0;
  uint64_t VehicleCount = 0;
  std::optional<std::vector<VinCostSummary>> TopCostVins;
};

template <typename T>
using Task = boost::asio::awaitable<T>;

// The process-wide handles, written once by InitClickhouse before any task uses them.
// Null when absent.
extern std::shared_ptr<clickhouse::Conn> localConn;
extern std::shared_ptr<clickhouse::Conn> remoteConn;

// Opens both handles from the environment and creates the local tables; logs its failures
// and never stops the process. Runs its statements on the calling coroutine's executor.
Task<void> InitClickhouse();

Task<errors::Error> InsertCostRecords(const std::vector<CostRecord>& records);
Task<std::expected<std::vector<VinActivity>, errors::Error>> FetchActiveVins(Instant from,
                                                                            Instant to);
Task<std::expected<VinCostSummary, errors::Error>> GetVinCostSummary(std::string vin,
                                                                     Instant from, Instant to);
Task<std::expected<FleetCostSummary, errors::Error>> GetFleetCostSummary(Instant from,
                                                                         Instant to,
                                                                         int64_t limit);

}  // namespace services
