// Rows the simulator inserts: a vehicle message for whatever columns the remote table has.
// Cost samples are rows of vin_cost_metrics as the store writes them (store::CostRow).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/timeutil/instant.h"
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
[[nodiscard]] std::expected<std::vector<Fill>, std::string> PlanColumns(
    const std::vector<std::string>& names, const std::vector<std::string>& types);

// One message of `v` sent at `at`.
std::vector<clickhouse::Value> MessageRow(const std::vector<Fill>& plan, const Vehicle& v,
                                          const timeutil::Instant& at);

}  // namespace fleetsim
