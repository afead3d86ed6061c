// The store's time-bucketed reports: the cost series and the latest footprint per vehicle.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/cost/store/store.h"

namespace store {

namespace {

using clickhouse::Param;
using records::CostBucket;
using records::CostSeries;
using records::FootprintCount;
using records::SeriesStep;
using timeutil::Instant;

// Buckets are whole multiples of the step in Unix time, which are whole UTC hours and days
// (Unix time has no leap seconds), so the server's and the process's zones play no part.
const std::string kSeriesColumns =
    "SELECT\n"
    "intDiv(toUInt32(timestamp), ?) * ? AS bucket,\n"
    "sum(cloud_cost_usd),\n"
    "sum(onprem_cost_usd),\n"
    "uniqExact(vin),\n"
    "count()\n"
    "FROM vin_cost_metrics\n";

const std::string kFleetSeries = kSeriesColumns +
                                 "WHERE timestamp BETWEEN ? AND ?\n"
                                 "GROUP BY bucket\n"
                                 "ORDER BY bucket";

const std::string kVinSeries = kSeriesColumns +
                               "WHERE vin = ? AND timestamp BETWEEN ? AND ?\n"
                               "GROUP BY bucket\n"
                               "ORDER BY bucket";

// Each vehicle's footprint at its latest sample in the range, counted per footprint.
const std::string kLatestFootprints =
    "SELECT\n"
    "cpu,\n"
    "count()\n"
    "FROM (\n"
    "SELECT\n"
    "vin,\n"
    "argMax(cpu_cores, timestamp) AS cpu\n"
    "FROM vin_cost_metrics\n"
    "WHERE timestamp BETWEEN ? AND ?\n"
    "GROUP BY vin\n"
    ")\n"
    "GROUP BY cpu\n"
    "ORDER BY cpu";

int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

SeriesBuckets SeriesBucketsOf(const Instant& from, const Instant& to, SeriesStep step) {
  const int64_t seconds = records::StepSeconds(step);
  const int64_t first = FloorDiv(from.UnixSeconds(), seconds);
  const int64_t last = FloorDiv(to.UnixSeconds(), seconds);
  return SeriesBuckets{first * seconds, std::max<int64_t>(0, last - first + 1), seconds};
}

errors::Error CheckSeriesRange(const Instant& from, const Instant& to, SeriesStep step) {
  const SeriesBuckets b = SeriesBucketsOf(from, to, step);
  if (b.count <= kMaxSeriesBuckets) return {};
  return errors::New("range too long: " + std::to_string(b.count) + " buckets of one " +
                     std::string(records::StepName(step)) + ", at most " +
                     std::to_string(kMaxSeriesBuckets) + " a request (choose a shorter range" +
                     (step == SeriesStep::kHour ? " or step=day)" : ")"));
}

coro::Task<std::expected<CostSeries, errors::Error>> Store::GetCostSeries(
    Instant from, Instant to, SeriesStep step, std::optional<std::string> vin,
    coro::Context ctx) const {
  if (errors::Error err = CheckSeriesRange(from, to, step)) co_return std::unexpected(err);
  const SeriesBuckets buckets = SeriesBucketsOf(from, to, step);
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());

  std::vector<Param> args{Param(buckets.step_seconds), Param(buckets.step_seconds)};
  if (vin) args.emplace_back(*vin);
  args.emplace_back(from);
  args.emplace_back(to);
  auto rows = co_await local_->Query(ctx, vin ? kVinSeries : kFleetSeries, std::move(args));
  if (!rows) co_return std::unexpected(rows.error());

  CostSeries s;
  s.start_time = from;
  s.end_time = to;
  s.step = step;
  s.vin = std::move(vin);
  s.buckets.resize(buckets.count);
  for (int64_t i = 0; i < buckets.count; ++i) {
    s.buckets[i].start = Instant{
        absl::FromUnixSeconds(buckets.first_start + i * buckets.step_seconds), timeutil::UTCZone()};
  }
  while (co_await rows->Next()) {
    uint64_t start = 0;
    CostBucket b;
    if (auto err = rows->Scan(
            {&start, &b.cloud_cost_usd, &b.onprem_cost_usd, &b.vehicle_count, &b.sample_count})) {
      rows->Close();
      co_return std::unexpected(err);
    }
    const int64_t i = (static_cast<int64_t>(start) - buckets.first_start) / buckets.step_seconds;
    if (i < 0 || i >= buckets.count) continue;  // only rows of a clamped range fall outside
    b.start = s.buckets[i].start;
    b.savings_usd = b.cloud_cost_usd - b.onprem_cost_usd;
    s.buckets[i] = b;
  }
  // A stream cut short would leave buckets looking empty that are not: that is a failure.
  errors::Error err = rows->Err();
  rows->Close();
  if (err) co_return std::unexpected(err);
  co_return s;
}

coro::Task<std::expected<std::vector<FootprintCount>, errors::Error>> Store::GetLatestFootprints(
    Instant from, Instant to, coro::Context ctx) const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());
  std::vector<Param> args{Param(from), Param(to)};
  auto rows = co_await local_->Query(ctx, kLatestFootprints, std::move(args));
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<FootprintCount> out;
  while (co_await rows->Next()) {
    FootprintCount f;
    if (auto err = rows->Scan({&f.cpu_cores, &f.vehicle_count})) {
      rows->Close();
      co_return std::unexpected(err);
    }
    out.push_back(f);
  }
  errors::Error err = rows->Err();
  rows->Close();
  if (err) co_return std::unexpected(err);
  co_return out;
}

}  // namespace store
