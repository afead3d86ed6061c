// The records the parts of the service hand each other: a cost sample and the remote
// activity it is priced from, the reports' summaries, the cost series with its band
// breakdown and the VIN listing. Plain values: the store reads and
// writes them, the cost model makes samples, the collector moves them, the handlers and the
// telemetry report them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/timeutil/instant.h"
#include "services/cost/records/band.h"

namespace records {

// One cost sample for one VIN: a row of vin_cost_metrics.
struct CostRecord {
  std::string vin;
  timeutil::Instant timestamp;  // stored at whole seconds
  double cpu_cores = 0;
  double memory_gb = 0;
  double cloud_cost_usd = 0;
  double onprem_cost_usd = 0;
  uint32_t pod_count = 0;
};

// The longest VIN the service takes, in bytes: a VIN is 17 characters; room is left for
// other schemes, not for a payload.
inline constexpr std::size_t kMaxVinBytes = 64;

// Why a VIN is not one the service takes.
enum class VinFault {
  kNone,
  kEmpty,
  kTooLong,      // more than kMaxVinBytes
  kInvalidUTF8,  // not well-formed UTF-8
};

// The fault of `vin`, checked in that order.
VinFault CheckVin(std::string_view vin);

// "empty", "too_long", "invalid_utf8" ("" for kNone): the name a count is logged under.
std::string_view VinFaultName(VinFault fault);

// One row of the remote activity query.
struct VinActivity {
  std::string vin;
  uint64_t message_count = 0;
  timeutil::Instant last_seen;  // the VIN's newest message in the window
};

// Aggregate of one VIN's samples.
struct VinCostSummary {
  std::string vin;
  timeutil::Instant start_time;  // earliest sample in the window
  timeutil::Instant end_time;    // latest sample in the window
  double total_cloud_cost = 0;
  double total_onprem_cost = 0;
  double avg_cpu_cores = 0;
  double avg_memory_gb = 0;
  uint64_t sample_count = 0;
  double cost_savings = 0;     // total_cloud_cost - total_onprem_cost
  double savings_percent = 0;  // cost_savings / total_cloud_cost * 100 when total_cloud_cost > 0
};

// Aggregate of all samples in a window.
struct FleetCostSummary {
  timeutil::Instant start_time;  // the window as asked for, zone included
  timeutil::Instant end_time;
  double total_cloud_cost = 0;
  double total_onprem_cost = 0;
  double total_savings = 0;
  double savings_percent = 0;
  uint64_t vehicle_count = 0;
  // The most expensive VINs, most expensive first; absent rather than empty.
  std::optional<std::vector<VinCostSummary>> top_cost_vins;
};

// How long one bucket of a cost series lasts. Buckets start on whole UTC hours or days.
enum class SeriesStep { kHour, kDay };

// The length of a step in seconds, and its name in requests and answers ("hour", "day").
int64_t StepSeconds(SeriesStep step);
std::string_view StepName(SeriesStep step);

// What a cost series breaks each bucket down by, beside its totals.
enum class SeriesBreakdown { kNone, kBand };

// The samples of one activity band in a bucket (a sample's band is its footprint's,
// costmodel::BandOfCPUCores).
struct BandCost {
  double cloud_cost_usd = 0;
  double onprem_cost_usd = 0;
  uint64_t vehicle_count = 0;  // distinct VINs with samples of the band in the bucket
  uint64_t sample_count = 0;
};

// One bucket of a cost series: the samples with start <= timestamp < start + step (and
// within the series' range).
struct CostBucket {
  timeutil::Instant start;  // in UTC
  double cloud_cost_usd = 0;
  double onprem_cost_usd = 0;
  double savings_usd = 0;  // cloud_cost_usd - onprem_cost_usd
  uint64_t vehicle_count = 0;
  uint64_t sample_count = 0;
  // Indexed by BandIndex; filled only for SeriesBreakdown::kBand, zeros otherwise.
  std::array<BandCost, kBands.size()> bands{};
};

// The fleet's, or one VIN's, cost over time.
struct CostSeries {
  timeutil::Instant start_time;  // the range as asked for, zone included
  timeutil::Instant end_time;
  SeriesStep step = SeriesStep::kDay;
  SeriesBreakdown breakdown = SeriesBreakdown::kNone;
  std::optional<std::string> vin;   // absent for the fleet
  std::vector<CostBucket> buckets;  // every bucket of the range, the empty ones as zeros
};

// One VIN of a listing of the vehicles with samples in a range.
struct VinListing {
  std::string vin;
  uint64_t sample_count = 0;
  double total_cloud_cost = 0;
};

}  // namespace records
