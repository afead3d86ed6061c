// Rows the simulator inserts: a vehicle message for whatever columns the remote table has,
// and a cost sample in the column order of vin_cost_metrics.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/utils/timeutil/instant.h"
#include "services/cost/services/clickhouse.h"
#include "tools/fleet-sim/fleet.h"

namespace fleetsim {

// What goes into one column of a message row.
enum class Fill {
  kVin,
  kTimestamp,
  kSpeedKmh,
  kBatterySocPct,
  kOdometerKm,
  kLatitude,
  kLongitude,
  kFirmware,
  // Columns the simulator knows nothing about get their type's empty value.
  kEmptyText,
  kNullText,
  kZeroFloat,
  kZeroUInt32,
  kZeroUInt64,
  kZeroInt32,
  kZeroInt64,
};

// How to fill each column of the message table, from the names and types the server gave
// for an INSERT. Names are matched without regard to case. The table must have a text VIN
// column and a date-time timestamp column; the error names a column the simulator cannot fill.
std::expected<std::vector<Fill>, std::string> PlanColumns(const std::vector<std::string>& names,
                                                          const std::vector<std::string>& types);

// One message of `v` sent at `at`.
std::vector<clickhouse::Value> MessageRow(const std::vector<Fill>& plan, const Vehicle& v,
                                          const timeutil::Instant& at);

// The columns the back-fill writes, in the order of the table the service creates.
const std::vector<std::string>& CostColumns();

// A cost sample as a row of vin_cost_metrics.
std::vector<clickhouse::Value> CostRow(const services::CostRecord& r);

}  // namespace fleetsim
