// The store's time-bucketed reports: the cost series and the latest footprint per vehicle.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/cost/costmodel/costmodel.h"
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

const std::string kFleetSeries = kSeriesColumns + "WHERE timestamp BETWEEN ? AND ?\n" +
                                 std::string(internal::kDoneWindowsOnly) +
                                 "\n"
                                 "GROUP BY bucket\n"
                                 "ORDER BY bucket";

const std::string kVinSeries = kSeriesColumns + "WHERE vin = ? AND timestamp BETWEEN ? AND ?\n" +
                               std::string(internal::kDoneWindowsOnly) +
                               "\n"
                               "GROUP BY bucket\n"
                               "ORDER BY bucket";

// `v` as a literal the server reads back as the same double: the shortest text that does.
std::string DoubleLiteral(double v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

// The band of `cpu` as costmodel::BandOfCPUCores decides it, 0 low to 2 high: the same
// distances to the same footprints, compared the same way. Each footprint is the product
// the cost model makes, of operands short enough that the server reads them exactly, so
// the server's doubles are the process's to the last bit.
std::string BandOfCPUCoresSql(std::string_view cpu) {
  std::array<std::string, records::kBands.size()> distance;
  for (records::Band band : records::kBands) {
    distance[records::BandIndex(band)] = "abs(" + std::string(cpu) + " - " +
                                         DoubleLiteral(costmodel::Multiplier(band)) + " * " +
                                         DoubleLiteral(costmodel::kCPUCoresPerUnit) + ")";
  }
  static_assert(records::kBands.size() == 3);
  return "if(" + distance[1] + " < " + distance[0] + ", if(" + distance[2] + " < " + distance[1] +
         ", 2, 1), if(" + distance[2] + " < " + distance[0] + ", 2, 0))";
}

// The series with each bucket's sums also per band: one row a bucket, the totals first as
// in kSeriesColumns, then cloud, on-premises, vehicles and samples of each band in turn.
std::string BandSeriesStatement(bool one_vin) {
  std::string s =
      "SELECT\n"
      "intDiv(toUInt32(timestamp), ?) * ? AS bucket,\n"
      "sum(cloud_cost_usd),\n"
      "sum(onprem_cost_usd),\n"
      "uniqExact(vin),\n"
      "count()";
  for (records::Band band : records::kBands) {
    const std::string is = "band = " + std::to_string(records::BandIndex(band));
    s += ",\nsumIf(cloud_cost_usd, " + is + "),\nsumIf(onprem_cost_usd, " + is +
         "),\nuniqExactIf(vin, " + is + "),\ncountIf(" + is + ")";
  }
  s += "\nFROM (\nSELECT vin, timestamp, cloud_cost_usd, onprem_cost_usd, " +
       BandOfCPUCoresSql("cpu_cores") + " AS band\nFROM vin_cost_metrics\nWHERE " +
       (one_vin ? "vin = ? AND " : "") + "timestamp BETWEEN ? AND ?\n" +
       std::string(internal::kDoneWindowsOnly) +
       "\n)\n"
       "GROUP BY bucket\n"
       "ORDER BY bucket";
  return s;
}

const std::string kFleetBandSeries = BandSeriesStatement(false);
const std::string kVinBandSeries = BandSeriesStatement(true);

// Each vehicle's footprint at its latest sample in the range, counted per footprint.
const std::string kLatestFootprints = std::string(
                                          "SELECT\n"
                                          "cpu,\n"
                                          "count()\n"
                                          "FROM (\n"
                                          "SELECT\n"
                                          "vin,\n"
                                          "argMax(cpu_cores, timestamp) AS cpu\n"
                                          "FROM vin_cost_metrics\n"
                                          "WHERE timestamp BETWEEN ? AND ?\n") +
                                      std::string(internal::kDoneWindowsOnly) +
                                      "\n"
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
    records::SeriesBreakdown breakdown, coro::Context ctx) const {
  if (errors::Error err = CheckSeriesRange(from, to, step)) co_return std::unexpected(err);
  const SeriesBuckets buckets = SeriesBucketsOf(from, to, step);
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());

  std::vector<Param> args{Param(buckets.step_seconds), Param(buckets.step_seconds)};
  if (vin) args.emplace_back(*vin);
  for (int i = 0; i < 2; ++i) {  // the range, then the range of the windows left out
    args.emplace_back(from);
    args.emplace_back(to);
  }
  const bool by_band = breakdown == records::SeriesBreakdown::kBand;
  const std::string& statement =
      by_band ? (vin ? kVinBandSeries : kFleetBandSeries) : (vin ? kVinSeries : kFleetSeries);
  auto rows = co_await local_->Query(ctx, statement, std::move(args));
  if (!rows) co_return std::unexpected(rows.error());

  CostSeries s;
  s.start_time = from;
  s.end_time = to;
  s.step = step;
  s.breakdown = breakdown;
  s.vin = std::move(vin);
  s.buckets.resize(buckets.count);
  for (int64_t i = 0; i < buckets.count; ++i) {
    s.buckets[i].start = Instant{
        absl::FromUnixSeconds(buckets.first_start + i * buckets.step_seconds), timeutil::UTCZone()};
  }
  while (co_await rows->Next()) {
    uint64_t start = 0;
    CostBucket b;
    std::vector<clickhouse::Target> targets{&start, &b.cloud_cost_usd, &b.onprem_cost_usd,
                                            &b.vehicle_count, &b.sample_count};
    if (by_band) {
      for (records::BandCost& band : b.bands) {
        targets.insert(targets.end(), {&band.cloud_cost_usd, &band.onprem_cost_usd,
                                       &band.vehicle_count, &band.sample_count});
      }
    }
    if (auto err = rows->Scan(targets)) {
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
  std::vector<Param> args{Param(from), Param(to), Param(from), Param(to)};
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
