/*
 * Test support that prepares ClickHouse databases, fills them, and checks that two stores answer
 * the same queries alike. A typical path goes from a fresh database, through a store pointed at it
 * and its local tables, to written samples, which the read and comparison helpers then query.
 * Store calls are asynchronous, so each is waited for through testutil::Await before its result is
 * looked at. Setup helpers hand failures back as an AssertionResult or an expected, while the
 * comparison helpers record non-fatal failures and carry on, so one run can show several
 * differences. No state is kept here between calls; what the helpers share lives in the server.
 */
#include "services/cost/store/store_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

#include "pkg/testutil/await.h"

namespace store::fixture {

// Anything already in a database of this name is lost, so each caller needs a name of its own. The
// name is joined into the SQL as it stands and must be a plain identifier. It is returned so that
// the call can be used directly where a database name is expected.
std::string FreshDatabase(testutil::ClickHouseServer& server, const std::string& name) {
  server.Client("DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name);
  return name;
}

::testing::AssertionResult CreateLocalTables(const Store& store, internal::TableCreation* created) {
  // Without a local store there is nothing to create tables on, and `created` is left untouched.
  if (store.local() == nullptr) return ::testing::AssertionFailure() << "no local store";
  internal::TableCreation done =
      testutil::Await(internal::CreateTables(*store.local(), store.cluster()));
  // The outcome and its text are taken before `done` is moved from, because its error can't be
  // relied on after that.
  const bool ok = !done.err;
  const std::string text = ok ? "" : done.err.Text();
  // The result is handed over on failure too, so a caller can inspect what table creation
  // reported; null means the caller doesn't want it.
  if (created != nullptr) *created = std::move(done);
  if (!ok) return ::testing::AssertionFailure() << text;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult StoreSamples(const Store& store,
                                        std::span<const records::CostRecord> samples) {
  auto writer = testutil::Await(store.OpenCostRecordWriter());
  if (!writer) return ::testing::AssertionFailure() << writer.error().Text();
  if (errors::Error err = testutil::Await(writer->Write(samples))) {
    return ::testing::AssertionFailure() << err.Text();
  }
  // Close reports an error of its own, so success here means that both the write and the close
  // went through.
  if (errors::Error err = testutil::Await(writer->Close())) {
    return ::testing::AssertionFailure() << err.Text();
  }
  return ::testing::AssertionSuccess();
}

// Drains the stream into one list of rows. An error part way returns only the error and drops the
// rows gathered so far.
std::expected<Activity, errors::Error> ReadActivity(const Store& store, timeutil::Instant from,
                                                    timeutil::Instant to) {
  auto stream = testutil::Await(store.StreamActiveVins(from, to));
  if (!stream) return std::unexpected(stream.error());
  Activity activity;
  for (;;) {
    auto block = testutil::Await(stream->Next());
    if (!block) return std::unexpected(block.error());
    // An empty block marks the end of the stream, not a gap in it.
    if (block->empty()) break;
    activity.rows.insert(activity.rows.end(), block->begin(), block->end());
  }
  // The skip figures are read only after the loop, when the stream has been drained, so they cover
  // the whole range.
  activity.skipped = stream->Skipped();
  activity.skipped_by_reason = stream->SkippedByReason();
  activity.first_skip_error = stream->FirstSkipError().Text();
  return activity;
}

void CreateSignalTable(testutil::ClickHouseServer& server, const std::string& table) {
  server.Client("CREATE TABLE " + table +
                " (VIN String, timestamp DateTime, signal_name String, value Float64) "
                "ENGINE = MergeTree() ORDER BY (VIN, timestamp)");
}

// Rows are generated on the server from a running number that starts at 0. With count 5, first 100
// and spread 2, the timestamps are 100, 101, 100, 101, 100 and the values 0 to 4. A count above
// spread therefore gives several rows the same second. `spread` must not be zero, as it is the
// divisor.
void SeedMessages(testutil::ClickHouseServer& server, const std::string& table,
                  const std::string& vin, int count, int64_t first, int spread) {
  server.Client("INSERT INTO " + table + " (VIN, timestamp, signal_name, value) SELECT '" + vin +
                "', toDateTime(" + std::to_string(first) + " + number % " + std::to_string(spread) +
                "), 'speed', number FROM system.numbers LIMIT " + std::to_string(count));
}

HandleConfig HandleOn(int port, const std::string& database) {
  return HandleConfig{.host = "127.0.0.1", .port = std::to_string(port), .database = database};
}

::testing::AssertionResult Near(double got, double want) {
  // The tolerance is relative to the larger magnitude: around 1000 a difference of up to about
  // 1e-6 passes. Against an expected 0 it shrinks with the value, so 1e-12 fails. NaN fails every
  // comparison, even against NaN.
  if (got == want || std::abs(got - want) <= 1e-9 * std::max(std::abs(got), std::abs(want))) {
    return ::testing::AssertionSuccess();
  }
  // Hexfloat prints the exact value, so two doubles that look the same in rounded decimal still
  // differ in the message.
  return ::testing::AssertionFailure() << std::hexfloat << got << " against " << want;
}

// Identity, times and counts must match exactly; costs and averages go through Near, since
// floating-point results can differ in their last digits when summed in another order.
void ExpectSameVin(const records::VinCostSummary& got, const records::VinCostSummary& want,
                   const std::string& what) {
  EXPECT_EQ(got.vin, want.vin) << what;
  EXPECT_EQ(got.start_time.time, want.start_time.time) << what;
  EXPECT_EQ(got.end_time.time, want.end_time.time) << what;
  EXPECT_EQ(got.sample_count, want.sample_count) << what;
  EXPECT_TRUE(Near(got.total_cloud_cost, want.total_cloud_cost)) << what;
  EXPECT_TRUE(Near(got.total_onprem_cost, want.total_onprem_cost)) << what;
  EXPECT_TRUE(Near(got.avg_cpu_cores, want.avg_cpu_cores)) << what;
  EXPECT_TRUE(Near(got.avg_memory_gb, want.avg_memory_gb)) << what;
  EXPECT_TRUE(Near(got.cost_savings, want.cost_savings)) << what;
  EXPECT_TRUE(Near(got.savings_percent, want.savings_percent)) << what;
}

// Every report of `a` over `from`..`to` the same as `b`'s, and how many samples they count.
uint64_t ExpectSameReports(const Store& a, const Store& b, timeutil::Instant from,
                           timeutil::Instant to, const std::vector<std::string>& vins) {
  const std::string range = timeutil::FormatRFC3339(from) + " .. " + timeutil::FormatRFC3339(to);
  auto fa = testutil::Await(a.GetFleetCostSummary(from, to, 1000));
  auto fb = testutil::Await(b.GetFleetCostSummary(from, to, 1000));
  // A failed summary on either side ends the whole comparison with 0, as later checks read `fb`.
  // If both fail, the text shown is that of `a`.
  if (!fa || !fb) {
    ADD_FAILURE() << range << ": " << (fa ? fb.error().Text() : fa.error().Text());
    return 0;
  }
  EXPECT_EQ(fa->vehicle_count, fb->vehicle_count) << range;
  EXPECT_TRUE(Near(fa->total_cloud_cost, fb->total_cloud_cost)) << range;
  EXPECT_TRUE(Near(fa->total_onprem_cost, fb->total_onprem_cost)) << range;
  EXPECT_TRUE(Near(fa->savings_percent, fb->savings_percent)) << range;
  EXPECT_EQ(fa->top_cost_vins.has_value(), fb->top_cost_vins.has_value()) << range;
  uint64_t samples = 0;
  if (fa->top_cost_vins && fb->top_cost_vins) {
    EXPECT_THAT(*fa->top_cost_vins, ::testing::SizeIs(fb->top_cost_vins->size())) << range;
    // A size mismatch above doesn't stop the test, so the shorter length bounds the index.
    for (std::size_t i = 0; i < std::min(fa->top_cost_vins->size(), fb->top_cost_vins->size());
         ++i) {
      ExpectSameVin((*fa->top_cost_vins)[i], (*fb->top_cost_vins)[i],
                    range + " rank " + std::to_string(i));
      // Counted from `b`'s ranking, so only vehicles within the 1000 asked for contribute. A
      // caller can use the total to tell that the range really held data.
      samples += (*fb->top_cost_vins)[i].sample_count;
    }
  }
  // A page of the ranking, and the ranking without a list.
  auto pa = testutil::Await(a.GetFleetCostSummary(from, to, 7, 11));
  auto pb = testutil::Await(b.GetFleetCostSummary(from, to, 7, 11));
  if (pa && pb && pa->top_cost_vins && pb->top_cost_vins) {
    for (std::size_t i = 0; i < std::min(pa->top_cost_vins->size(), pb->top_cost_vins->size());
         ++i) {
      EXPECT_EQ((*pa->top_cost_vins)[i].vin, (*pb->top_cost_vins)[i].vin) << range;
    }
  }
  auto za = testutil::Await(a.GetFleetCostSummary(from, to, 0));
  EXPECT_TRUE(za.has_value()) << range;
  if (za) {
    // Compared with the count from the full request: asking for no list must not change how many
    // vehicles are counted.
    EXPECT_EQ(za->vehicle_count, fb->vehicle_count) << range;
    EXPECT_FALSE(za->top_cost_vins.has_value()) << range;
  }

  for (const std::string& vin : vins) {
    auto va = testutil::Await(a.GetVinCostSummary(vin, from, to));
    auto vb = testutil::Await(b.GetVinCostSummary(vin, from, to));
    // A VIN may fail in both stores, but not in just one.
    EXPECT_EQ(va.has_value(), vb.has_value()) << range << " " << vin;
    if (va && vb) ExpectSameVin(*va, *vb, range + " " + vin);
  }

  // The empty optional asks for the whole fleet, the other for the first VIN, so `vins` must hold
  // at least one entry. With two steps each, that makes four series per range.
  for (const std::optional<std::string>& vin :
       {std::optional<std::string>(), std::optional(vins[0])}) {
    for (records::SeriesStep step : {records::SeriesStep::kDay, records::SeriesStep::kHour}) {
      auto sa =
          testutil::Await(a.GetCostSeries(from, to, step, vin, records::SeriesBreakdown::kBand));
      auto sb =
          testutil::Await(b.GetCostSeries(from, to, step, vin, records::SeriesBreakdown::kBand));
      if (!sa || !sb) {
        // A range of too many buckets is refused alike.
        EXPECT_TRUE(!sa && !sb && sa.error().Text() == sb.error().Text()) << range;
        continue;
      }
      EXPECT_THAT(sa->buckets, ::testing::SizeIs(sb->buckets.size())) << range;
      for (std::size_t i = 0; i < std::min(sa->buckets.size(), sb->buckets.size()); ++i) {
        const records::CostBucket &x = sa->buckets[i], &y = sb->buckets[i];
        const std::string what = range + " " + std::string(records::StepName(step)) + " " +
                                 timeutil::FormatRFC3339(y.start) + " " + vin.value_or("fleet");
        EXPECT_EQ(x.sample_count, y.sample_count) << what;
        EXPECT_EQ(x.vehicle_count, y.vehicle_count) << what;
        EXPECT_TRUE(Near(x.cloud_cost_usd, y.cloud_cost_usd)) << what;
        EXPECT_TRUE(Near(x.onprem_cost_usd, y.onprem_cost_usd)) << what;
        for (std::size_t band = 0; band < x.bands.size(); ++band) {
          EXPECT_EQ(x.bands[band].sample_count, y.bands[band].sample_count) << what;
          EXPECT_EQ(x.bands[band].vehicle_count, y.bands[band].vehicle_count) << what;
          EXPECT_TRUE(Near(x.bands[band].cloud_cost_usd, y.bands[band].cloud_cost_usd)) << what;
          EXPECT_TRUE(Near(x.bands[band].onprem_cost_usd, y.bands[band].onprem_cost_usd)) << what;
        }
      }
    }
  }

  // The last prefix contains a single quote, which would end a string literal in SQL if passed on
  // unescaped.
  for (const char* prefix : {"", "V0", "Q'"}) {
    auto la = testutil::Await(a.GetVins(from, to, prefix, 1000));
    auto lb = testutil::Await(b.GetVins(from, to, prefix, 1000));
    if (!la || !lb) {
      ADD_FAILURE() << range << ": " << (la ? lb.error().Text() : la.error().Text());
      continue;
    }
    EXPECT_THAT(*la, ::testing::SizeIs(lb->size())) << range << " " << prefix;
    for (std::size_t i = 0; i < std::min(la->size(), lb->size()); ++i) {
      EXPECT_EQ((*la)[i].vin, (*lb)[i].vin) << range;
      EXPECT_EQ((*la)[i].sample_count, (*lb)[i].sample_count) << range;
      EXPECT_TRUE(Near((*la)[i].total_cloud_cost, (*lb)[i].total_cloud_cost)) << range;
    }
  }
  auto ba = testutil::Await(a.GetLatestBands(from, to));
  auto bb = testutil::Await(b.GetLatestBands(from, to));
  EXPECT_TRUE(ba && bb) << range;
  // Bands are compared as a whole and exactly, with no tolerance.
  if (ba && bb) EXPECT_EQ(*ba, *bb) << range;
  return samples;
}

}  // namespace store::fixture
