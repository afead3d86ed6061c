// Cost samples written straight into a store for the report tests, with values a collector
// would never write (NaN, infinities, any bytes in a VIN).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// One row of vin_cost_metrics; pod_count is always 1.
struct Sample {
  std::string vin;
  int64_t unix;
  double cpu, mem, cloud, onprem;
};

// A ClickHouse string literal for any bytes.
std::string Literal(std::string_view s);

// A Float64 as a statement writes it, NaN and infinities included, to the last bit.
std::string Number(double v);

// One INSERT of all `samples` into vin_cost_metrics, for clickhouse-client.
std::string InsertStatement(const std::vector<Sample>& samples);

}  // namespace e2e
