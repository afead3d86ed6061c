#include "services/cost/collector/collector.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/records/band.h"
#include "services/cost/records/records.h"
#include "services/cost/telemetry/telemetry.h"

namespace collector {

namespace asio = boost::asio;

namespace {

constexpr int64_t kNanosPerMinute = 60'000'000'000;
// The interval used when the configured one cannot drive the ticker.
constexpr absl::Duration kDefaultInterval = absl::Minutes(15);

// 2^63 ns, the first duration a signed 64-bit count of nanoseconds cannot hold.
absl::Duration TickerLimit() {
  static const absl::Duration kLimit =
      absl::Nanoseconds(std::numeric_limits<int64_t>::max()) + absl::Nanoseconds(1);
  return kLimit;
}

}  // namespace

std::optional<Interval> Interval::Of(absl::Duration d) {
  if (!internal::ValidCollectorInterval(d)) return std::nullopt;
  return Interval(d);
}

Interval Interval::FromMinutes(int64_t minutes) {
  if (std::optional<Interval> interval = Of(internal::CollectorIntervalOf(minutes))) {
    return *interval;
  }
  logger::Error().Msg("Invalid collector interval, using 15m0s");
  return Interval(kDefaultInterval);
}

namespace internal {

absl::Duration CollectorIntervalOf(int64_t minutes) {
  int64_t nanos = 0;
  if (__builtin_mul_overflow(minutes, kNanosPerMinute, &nanos)) {
    return minutes < 0 ? -absl::InfiniteDuration() : absl::InfiniteDuration();
  }
  return absl::Nanoseconds(nanos);
}

bool ValidCollectorInterval(absl::Duration interval) {
  return interval >= absl::Nanoseconds(1) && interval < TickerLimit();
}

int64_t NextTickOffset(int64_t taken, int64_t period) {
  const int64_t ticks = taken / period + 1;
  int64_t offset = 0;
  if (__builtin_mul_overflow(ticks, period, &offset)) return std::numeric_limits<int64_t>::max();
  return offset;
}

namespace {

// One cycle, whatever it throws: the collector runs detached, so an exception let through
// would end collection for the rest of the process without a word.
coro::Task<void> RunCycle(const std::function<coro::Task<void>()>& cycle) {
  std::optional<std::string> thrown;
  try {
    co_await cycle();
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  if (thrown) logger::Error().Str("exception", *thrown).Msg("Collection cycle failed");
}

}  // namespace

coro::Task<void> RunOnSchedule(Interval interval, std::function<coro::Task<void>()> cycle) {
  using Clock = std::chrono::steady_clock;
  co_await RunCycle(cycle);

  const int64_t period = interval.nanoseconds();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const Clock::time_point start = Clock::now();
  const int64_t start_nanos = start.time_since_epoch().count();
  int64_t next = period;  // offset of the next tick from `start`
  for (;;) {
    // A tick beyond the clock's range never comes.
    int64_t due = 0;
    if (__builtin_add_overflow(start_nanos, next, &due)) due = std::numeric_limits<int64_t>::max();
    timer.expires_at(Clock::time_point(Clock::duration(due)));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const int64_t taken = (Clock::now() - start).count();
    next = NextTickOffset(taken, period);
    co_await RunCycle(cycle);
  }
}

}  // namespace internal

coro::Task<void> StartMetricsCollector(store::Store store, Interval interval,
                                       costmodel::PriceList prices) {
  logger::Info().Msgf("Starting metrics collector with %v interval", interval.duration());
  co_await internal::RunOnSchedule(
      interval, [&store, interval, &prices] { return CollectMetrics(store, interval, prices); });
}

coro::Task<void> CollectMetrics(const store::Store& store, Interval interval,
                                const costmodel::PriceList& prices) {
  telemetry::CycleReport cycle;  // sent when the cycle ends, whichever way it ends
  logger::Debug().Msg("Collecting metrics from remote ClickHouse");

  // A local store that was down at start-up gets its tables from the first cycle that
  // finds it up. A failed attempt is logged and the cycle goes on: tables that exist but
  // cannot be created (a user without DDL rights) still take its samples. Such a cycle
  // counts as a table error unless it stored them; the mark is set as the cycle ends,
  // before its report goes out.
  struct TableOutcome {
    telemetry::CycleReport& cycle;
    bool failed = false;
    ~TableOutcome() {
      if (failed && cycle.outcome != telemetry::CycleOutcome::kSuccess) {
        cycle.outcome = telemetry::CycleOutcome::kTableError;
      }
    }
  } tables{cycle};
  if (store.TablesPending()) tables.failed = static_cast<bool>(co_await store.RetryTableCreation());

  const timeutil::Instant now = timeutil::Now();
  const timeutil::Instant from{now.time - costmodel::kCollectionWindow, now.zone};
  auto stream = co_await store.StreamActiveVins(from, now);
  if (!stream) {
    logger::Error().Err(stream.error()).Msg("Failed to fetch active VINs from remote ClickHouse");
    co_return;
  }

  // Each block of activity is priced and handed to the insert as it arrives, so a cycle
  // holds about one block of the fleet, however large the fleet. The insert starts with
  // the first row: a cycle without active VINs writes nothing.
  std::optional<store::CostRecordWriter> writer;
  std::vector<records::CostRecord> samples;
  // Once a cycle, when its stream has ended either way: rows that could not be read are
  // vehicles missing from the cycle, and a remote whose columns changed type would
  // otherwise look like a fleet at rest.
  const auto report_skipped = [&stream] {
    if (stream->Skipped() == 0) return;
    logger::Error()
        .Err(stream->FirstSkipError())
        .Int("rows_skipped", static_cast<int64_t>(stream->Skipped()))
        .Msg("Skipped active VIN rows that could not be read");
  };
  for (;;) {
    auto activities = co_await stream->Next();
    if (!activities) {
      report_skipped();
      // What was read before the failure is stored, and the line says how much.
      if (writer) (void)co_await writer->Close();
      cycle.rows_written = writer ? writer->Stored() : 0;
      logger::Error()
          .Err(activities.error())
          .Int("rows_stored", static_cast<int64_t>(writer ? writer->Stored() : 0))
          .Msg("Failed to fetch active VINs from remote ClickHouse");
      co_return;
    }
    if (activities->empty()) {
      report_skipped();
      break;
    }
    if (!writer) {
      auto opened = co_await store.OpenCostRecordWriter();
      if (!opened) {
        cycle.outcome = telemetry::CycleOutcome::kInsertError;
        report_skipped();
        logger::Error().Err(opened.error()).Msg("Failed to insert cost records");
        co_return;
      }
      writer.emplace(std::move(*opened));
    }
    samples.clear();
    cycle.vins_fetched += activities->size();
    for (records::VinActivity& activity : *activities) {
      const records::Band band = costmodel::BandOf(activity.message_count);
      const records::CostRecord& r = samples.emplace_back(
          costmodel::CostRecordOf(std::move(activity), now, interval.duration(), prices));
      const costmodel::Costs hourly =
          costmodel::CalculateCosts(r.cpu_cores, r.memory_gb, 1.0, prices);
      cycle.fleet().Add(band, hourly.cloud_cost, hourly.onprem_cost);
    }
    if (errors::Error err = co_await writer->Write(samples)) {
      cycle.outcome = telemetry::CycleOutcome::kInsertError;
      cycle.rows_written = writer->Stored();
      report_skipped();
      logger::Error()
          .Err(err)
          .Int("rows_stored", static_cast<int64_t>(writer->Stored()))
          .Msg("Failed to insert cost records");
      co_return;
    }
  }
  if (!writer) {
    cycle.outcome = telemetry::CycleOutcome::kEmpty;
    logger::Debug().Msg("No active VINs found");
    co_return;
  }
  if (errors::Error err = co_await writer->Close()) {
    cycle.outcome = telemetry::CycleOutcome::kInsertError;
    cycle.rows_written = writer->Stored();
    logger::Error()
        .Err(err)
        .Int("rows_stored", static_cast<int64_t>(writer->Stored()))
        .Msg("Failed to insert cost records");
    co_return;
  }
  cycle.outcome = telemetry::CycleOutcome::kSuccess;
  cycle.rows_written = writer->Written();
  logger::Info().Msgf("Collected and stored cost metrics for %d VINs",
                      static_cast<int64_t>(writer->Written()));
}

}  // namespace collector
