// The reports: each one statement over the parts of its range (rollups.h), the roll-ups'
// whole days and hours and the samples' edges, or the samples alone until the roll-ups are
// ready.
#include <absl/time/clock.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "services/cost/store/rollups.h"
#include "services/cost/store/store.h"

namespace store {

namespace {

using clickhouse::Param;
using internal::PlanOptions;
using internal::RangePlan;
using internal::SourceShape;
using internal::Statement;
using records::CostBucket;
using records::CostSeries;
using records::FleetCostSummary;
using records::SeriesStep;
using records::VinCostSummary;
using timeutil::Instant;

// Divide first, then multiply; a total that is zero, negative or NaN gives 0.
double SavingsPercent(double savings, double total) {
  if (total > 0) return savings / total * 100;
  return 0;
}

void DeriveSavings(VinCostSummary& s) {
  s.cost_savings = s.total_cloud_cost - s.total_onprem_cost;
  s.savings_percent = SavingsPercent(s.cost_savings, s.total_cloud_cost);
}

// The columns of a vehicle's summary over the parts, per VIN, in VinCostSummary's order;
// the averages are the sums over the sample count, as avg() makes them.
constexpr std::string_view kVinSummaryColumns =
    "vin, min(t_first), max(t_last), sum(cloud), sum(onprem), sum(cpu) / sum(n), "
    "sum(memory) / sum(n), toUInt64(sum(n))";

SourceShape SummaryShape() {
  return SourceShape{.by_vin = true, .first = true, .last = true, .costs = true, .usage = true};
}

errors::Error ScanVinCostSummary(auto& source, VinCostSummary& s) {
  return source.Scan({&s.vin, &s.start_time, &s.end_time, &s.total_cloud_cost, &s.total_onprem_cost,
                      &s.avg_cpu_cores, &s.avg_memory_gb, &s.sample_count});
}

// The day that starts the samples' last kSamplesKeptDays: from here on they are all kept.
int64_t SamplesKeptFrom() {
  constexpr int64_t kDay = 86400;
  const int64_t since = absl::ToUnixSeconds(absl::Now()) - int64_t{Store::kSamplesKeptDays} * kDay;
  return (since + kDay - 1) / kDay * kDay;
}

// Reads the rest of `rows` into `out` with `scan`; a stream cut short fails, as it would
// leave rows out without saying so.
template <typename T, typename Scan>
coro::Task<errors::Error> ReadAll(clickhouse::Rows& rows, std::vector<T>& out, Scan scan) {
  while (co_await rows.Next()) {
    T v{};
    if (errors::Error err = scan(rows, v)) {
      rows.Close();
      co_return err;
    }
    out.push_back(std::move(v));
  }
  errors::Error err = rows.Err();
  rows.Close();
  co_return err;
}

// Where a report's range is read from: every part from the samples until the roll-ups
// are ready; a vehicle's own report reads the samples of their last kSamplesKeptDays, whose
// rows it finds by the samples' order; a series by hour has no whole days.
PlanOptions ReportPlan(const Store& store, bool one_vin, bool days) {
  PlanOptions o{.rollups = store.RollupsReady(), .days = days};
  if (one_vin) o.samples_from = SamplesKeptFrom();
  return o;
}

RangePlan PlanOf(const Store& store, const Instant& from, const Instant& to, bool one_vin,
                 bool days) {
  return internal::PlanRange(internal::StatementSeconds(from), internal::StatementSeconds(to),
                             ReportPlan(store, one_vin, days));
}

}  // namespace

coro::Task<std::expected<VinCostSummary, errors::Error>> Store::GetVinCostSummary(
    std::string vin, Instant from, Instant to, coro::Context ctx) const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());
  const RangePlan plan = PlanOf(*this, from, to, true, true);
  if (plan.Empty()) co_return std::unexpected(clickhouse::ErrNoRows());
  SourceShape shape = SummaryShape();
  shape.vin_condition = "vin = ?";
  shape.vin_argument = std::move(vin);
  Statement st = internal::SourcesUnion(plan, shape);
  const std::string text = "SELECT " + std::string(kVinSummaryColumns) + "\nFROM " + st.text +
                           "\nGROUP BY vin\nHAVING sum(n) > 0";
  clickhouse::Row row = co_await local_->QueryRow(ctx, text, std::move(st.args));
  VinCostSummary s;
  if (auto err = ScanVinCostSummary(row, s)) co_return std::unexpected(err);
  DeriveSavings(s);
  co_return s;
}

// Ranked by cloud cost, most expensive first, ties by VIN. The rank is the cost summed in
// whole units of 1e-10 USD, which integer addition sums exactly: vehicles with the same
// samples tie whatever order the server adds them in (a floating-point sum's last bits
// follow how the server splits the rows between its threads and parts), so a page of the
// ranking is the same at every request. The totals row holds the fleet's sums and its
// vehicle count, over every vehicle whatever the limit.
coro::Task<std::expected<FleetCostSummary, errors::Error>> Store::GetFleetCostSummary(
    Instant from, Instant to, int64_t limit, int64_t offset, coro::Context ctx) const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());

  FleetCostSummary s;
  s.start_time = from;
  s.end_time = to;
  const RangePlan plan = PlanOf(*this, from, to, false, true);
  if (plan.Empty()) co_return s;

  SourceShape shape = SummaryShape();
  shape.rank = true;
  Statement st = internal::SourcesUnion(plan, shape);
  std::string text = "SELECT " + std::string(kVinSummaryColumns) + ", uniqExact(vin)\nFROM " +
                     st.text + "\nGROUP BY vin WITH TOTALS\nHAVING sum(n) > 0";
  // The server makes no totals under LIMIT 0, so no list is one row not listed; and it
  // fails an offset and a limit whose sum is past 64 bits, which together mean "all".
  const bool listed = limit != 0;
  if (listed) {
    text += "\nORDER BY sum(rank) DESC, vin\nLIMIT ?, ?";
    st.args.emplace_back(offset);
    st.args.emplace_back(offset >= 0 && limit > 0 ? std::min(limit, INT64_MAX - offset) : limit);
  } else {
    text += "\nLIMIT 1";
  }
  auto rows = co_await local_->Query(ctx, text, std::move(st.args));
  if (!rows) co_return std::unexpected(rows.error());
  uint64_t one = 0;
  while (co_await rows->Next()) {
    if (!listed) continue;
    VinCostSummary v;
    if (rows->Scan({&v.vin, &v.start_time, &v.end_time, &v.total_cloud_cost, &v.total_onprem_cost,
                    &v.avg_cpu_cores, &v.avg_memory_gb, &v.sample_count, &one})) {
      continue;
    }
    DeriveSavings(v);
    if (!s.top_cost_vins) s.top_cost_vins.emplace();
    s.top_cost_vins->push_back(std::move(v));
  }
  // A top list cut short would rank a fleet the server never finished listing.
  if (const errors::Error& err = rows->Err()) co_return std::unexpected(err);
  VinCostSummary totals;
  uint64_t samples = 0;
  if (auto err = rows->ScanTotals({&totals.vin, &totals.start_time, &totals.end_time,
                                   &s.total_cloud_cost, &s.total_onprem_cost, &totals.avg_cpu_cores,
                                   &totals.avg_memory_gb, &samples, &s.vehicle_count})) {
    co_return std::unexpected(err);
  }
  rows->Close();
  s.total_savings = s.total_cloud_cost - s.total_onprem_cost;
  s.savings_percent = SavingsPercent(s.total_savings, s.total_cloud_cost);
  co_return s;
}

coro::Task<std::expected<std::vector<records::VinListing>, errors::Error>> Store::GetVins(
    Instant from, Instant to, std::string prefix, int64_t limit, coro::Context ctx) const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());
  std::vector<records::VinListing> out;
  const RangePlan plan = PlanOf(*this, from, to, false, true);
  if (plan.Empty()) co_return out;
  Statement st = internal::SourcesUnion(plan, SourceShape{.by_vin = true,
                                                          .costs = true,
                                                          .vin_condition = "startsWith(vin, ?)",
                                                          .vin_argument = std::move(prefix)});
  const std::string text = "SELECT vin, toUInt64(sum(n)), sum(cloud)\nFROM " + st.text +
                           "\nGROUP BY vin\nHAVING sum(n) > 0\nORDER BY vin\nLIMIT ?";
  st.args.emplace_back(limit);
  auto rows = co_await local_->Query(ctx, text, std::move(st.args));
  if (!rows) co_return std::unexpected(rows.error());
  if (errors::Error err = co_await ReadAll(*rows, out, [](auto& r, records::VinListing& v) {
        return r.Scan({&v.vin, &v.sample_count, &v.total_cloud_cost});
      })) {
    co_return std::unexpected(err);
  }
  co_return out;
}

// The parts grouped by bucket and VIN (and band), then per bucket: a VIN counts in a
// bucket, or a band of it, when one of its parts there holds a sample.
coro::Task<std::expected<CostSeries, errors::Error>> Store::GetCostSeries(
    Instant from, Instant to, SeriesStep step, std::optional<std::string> vin,
    records::SeriesBreakdown breakdown, coro::Context ctx) const {
  if (errors::Error err = CheckSeriesRange(from, to, step)) co_return std::unexpected(err);
  const SeriesBuckets buckets = SeriesBucketsOf(from, to, step);
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());

  CostSeries s;
  s.start_time = from;
  s.end_time = to;
  s.step = step;
  s.breakdown = breakdown;
  s.buckets.resize(buckets.count);
  for (int64_t i = 0; i < buckets.count; ++i) {
    s.buckets[i].start = Instant{
        absl::FromUnixSeconds(buckets.first_start + i * buckets.step_seconds), timeutil::UTCZone()};
  }
  const RangePlan plan = PlanOf(*this, from, to, vin.has_value(), step == SeriesStep::kDay);
  if (plan.Empty()) {
    s.vin = std::move(vin);
    co_return s;
  }

  const bool by_band = breakdown == records::SeriesBreakdown::kBand;
  SourceShape shape{
      .by_vin = true, .by_band = by_band, .bucket_seconds = buckets.step_seconds, .costs = true};
  if (vin) {
    shape.vin_condition = "vin = ?";
    shape.vin_argument = *vin;
  }
  s.vin = std::move(vin);
  Statement st = internal::SourcesUnion(plan, shape);
  std::string text =
      "SELECT bucket, sum(cloud), sum(onprem), uniqExactIf(vin, n > 0), toUInt64(sum(n))";
  if (by_band) {
    for (records::Band band : records::kBands) {
      const std::string is = "band = " + std::to_string(records::BandIndex(band));
      text += ",\nsumIf(cloud, " + is + "), sumIf(onprem, " + is +
              "), uniqExactIf(vin, n > 0 AND " + is + "), toUInt64(sumIf(n, " + is + "))";
    }
  }
  text += "\nFROM " + st.text + "\nGROUP BY bucket\nORDER BY bucket";
  auto rows = co_await local_->Query(ctx, text, std::move(st.args));
  if (!rows) co_return std::unexpected(rows.error());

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

// Per VIN, the band of the part holding its latest sample; then VINs per band.
coro::Task<std::expected<std::array<uint64_t, records::kBands.size()>, errors::Error>>
Store::GetLatestBands(Instant from, Instant to, coro::Context ctx) const {
  if (!local_) co_return std::unexpected(internal::LocalNotConnected());
  std::array<uint64_t, records::kBands.size()> out{};
  const RangePlan plan = PlanOf(*this, from, to, false, true);
  if (plan.Empty()) co_return out;
  Statement st =
      internal::SourcesUnion(plan, SourceShape{.by_vin = true, .by_band = true, .last = true});
  const std::string text =
      "SELECT latest, count()\nFROM (\nSELECT vin, argMaxIf(band, t_last, n > 0) AS latest\nFROM " +
      st.text + "\nGROUP BY vin\nHAVING sum(n) > 0\n)\nGROUP BY latest";
  auto rows = co_await local_->Query(ctx, text, std::move(st.args));
  if (!rows) co_return std::unexpected(rows.error());
  while (co_await rows->Next()) {
    uint64_t band = 0, vehicles = 0;
    if (auto err = rows->Scan({&band, &vehicles})) {
      rows->Close();
      co_return std::unexpected(err);
    }
    if (band < out.size()) out[band] = vehicles;
  }
  errors::Error err = rows->Err();
  rows->Close();
  if (err) co_return std::unexpected(err);
  co_return out;
}

}  // namespace store
