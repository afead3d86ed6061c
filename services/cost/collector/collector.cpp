#include "services/cost/collector/collector.h"

#include <absl/time/clock.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/coro/waker.h"
#include "pkg/logger/logger.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/records/band.h"
#include "services/cost/records/records.h"
#include "services/cost/telemetry/telemetry.h"

namespace collector {

namespace asio = boost::asio;

namespace {

// The longest single sleep of the loop: it looks at the clock again at least this often,
// so that a clock set forward does not leave it sleeping past a window.
constexpr absl::Duration kLongestSleep = absl::Minutes(1);

// A window's end as its lines say it: RFC 3339 in UTC.
std::string WindowText(absl::Time end) {
  return timeutil::FormatRFC3339(timeutil::Instant{end, timeutil::UTCZone()});
}

// Waits until `until` by the wall clock (at most kLongestSleep), or until `stop` is
// cancelled.
coro::Task<void> SleepUntil(absl::Time until, const coro::Context& stop) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  const absl::Duration d = std::clamp(until - absl::Now(), absl::ZeroDuration(), kLongestSleep);
  timer->expires_after(absl::ToChronoNanoseconds(d));
  // The signal fires on whichever thread cancels: the timer is cancelled on its own.
  const coro::Context::Registration registration =
      stop.OnCancel([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One cycle, whatever it throws: the collector runs detached, so an exception let through
// would end collection for the rest of the process without a word. A cycle that threw may
// have stored part of its window.
coro::Task<CycleResult> RunCycle(const internal::Loop& loop, const DueWindow& window) {
  std::optional<std::string> thrown;
  try {
    co_return co_await loop.cycle(window);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  logger::Error()
      .Str("window", WindowText(window.end))
      .Str("exception", *thrown)
      .Msg("Collection cycle failed");
  co_return CycleResult{.recorded = true, .unfinished = true};
}

// What the collected-windows table says, read as the collector starts.
coro::Task<std::expected<StartState, errors::Error>> ReadStartState(const store::Store& store,
                                                                    const Schedule& schedule,
                                                                    absl::Time now) {
  if (store.TablesPending()) (void)co_await store.RetryTableCreation();  // it logs its failure
  StartState state;
  // Every window that can still be due, and the one before for good measure.
  auto recorded =
      co_await store.LoadWindows(now - schedule.backfill - 2 * schedule.interval.duration());
  if (!recorded) co_return std::unexpected(recorded.error());
  state.recorded = std::move(*recorded);
  auto done = co_await store.LastDoneWindow();
  if (!done) co_return std::unexpected(done.error());
  if (*done) {
    state.last_done = (*done)->newest_end;
    co_return state;
  }
  auto newest = co_await store.NewestSample();
  if (!newest) co_return std::unexpected(newest.error());
  state.newest_sample = *newest;
  co_return state;
}

}  // namespace

coro::Task<void> internal::RunWindows(Schedule schedule, Loop loop, coro::Context stop) {
  Backlog backlog(schedule.interval, schedule.backfill);

  // Until the table has been read nothing is known to be due: a store that is down waits.
  for (int failures = 1;; ++failures) {
    if (stop.Cancelled()) co_return;
    const absl::Time now = absl::Now();
    auto state = co_await loop.read_state(now);
    if (state) {
      if (std::optional<Skipped> skipped = backlog.Start(*state, now)) {
        telemetry::WindowsCounted(telemetry::WindowOutcome::kExpired,
                                  static_cast<uint64_t>(skipped->count));
        logger::Error()
            .Str("window", WindowText(skipped->last))
            .Str("first_window", WindowText(skipped->first))
            .Int("windows", skipped->count)
            .Msg("Windows older than the back-fill horizon were not collected");
      }
      break;
    }
    logger::Error().Err(state.error()).Msg("Failed to read the collected windows");
    co_await SleepUntil(RetryAt(absl::Now(), failures, schedule.interval), stop);
  }
  if (backlog.last_done()) telemetry::LastDoneWindow(*backlog.last_done());
  if (loop.clear_given_up) {
    for (const DueWindow& stale : backlog.stale()) co_await loop.clear_given_up(stale);
  }

  for (bool first = true;; first = false) {
    if (stop.Cancelled()) co_return;
    const absl::Time now = absl::Now();
    for (const DueWindow& expired : backlog.Advance(now)) {
      telemetry::WindowsCounted(telemetry::WindowOutcome::kExpired, 1);
      logger::Error()
          .Unlimited()  // once a window
          .Str("window", WindowText(expired.end))
          .Int("attempts", expired.failures)
          .Msg("Gave up on a window that left the back-fill horizon");
      if (expired.unfinished && loop.clear_given_up) co_await loop.clear_given_up(expired);
    }
    telemetry::WindowsDue(backlog.size());
    if (first) {
      // Said once, so that an operator sees where a (re)started collector stands.
      logger::Event line = logger::Info();
      line.Int("windows_due", static_cast<int64_t>(backlog.size()));
      if (backlog.last_done()) line.Str("last_done_window", WindowText(*backlog.last_done()));
      line.Msg("Read the collected windows");
    }
    const std::optional<DueWindow> next = backlog.Next(now);
    if (!next) {
      co_await SleepUntil(backlog.WakeAt(now), stop);
      continue;
    }
    const CycleResult result = co_await RunCycle(loop, *next);
    if (result.done) {
      backlog.Done(next->end);
      telemetry::WindowsCounted(telemetry::WindowOutcome::kDone, 1);
      telemetry::LastDoneWindow(*backlog.last_done());
    } else {
      backlog.Failed(next->end, absl::Now(), result.recorded, result.unfinished);
      telemetry::WindowsCounted(telemetry::WindowOutcome::kFailed, 1);
    }
  }
}

namespace {

// Clears a window given up on of what an attempt stored, so that vin_cost_metrics keeps no
// samples of a window that is never done (the reports leave them out all the same).
coro::Task<void> ClearGivenUp(const store::Store& store, DueWindow window, Interval interval) {
  const std::string window_text = WindowText(window.end);
  auto cleared = co_await store.ClearWindow(window.end, interval.duration());
  if (!cleared) {
    logger::Error()
        .Str("window", window_text)
        .Err(cleared.error())
        .Msg("Failed to clear an unfinished window");
    co_return;
  }
  if (*cleared > 0) {
    logger::Info()
        .Str("window", window_text)
        .Int("rows_cleared", static_cast<int64_t>(*cleared))
        .Msg("Cleared the samples an unfinished attempt had stored");
  }
}

// The activity of a window asked for ahead of its cycle.
struct Ahead {
  absl::Time end;
  std::optional<std::expected<store::ActivityStream, errors::Error>> fetched;
  coro::Waker ready;
};

// Asks the remote store for the activity of `ahead->end`'s window. The store is a copy: the
// task may outlive the collector's loop.
coro::Task<void> FetchAhead(store::Store store, std::shared_ptr<Ahead> ahead) {
  const timeutil::Instant end{ahead->end, timeutil::LocalZone()};
  const timeutil::Instant from{ahead->end - costmodel::kCollectionWindow, end.zone};
  ahead->fetched = co_await store.StreamActiveVins(from, end);
  ahead->ready.Wake();
}

// A cycle that, while windows wait in a catch-up, asks for the next one's activity as it
// starts: the remote server works out that window's counts (a GROUP BY that every row waits
// for) while this one's rows are priced and inserted. The server holds the result until it
// is read, so the collector's memory still holds about one block.
coro::Task<CycleResult> CollectAhead(const store::Store& store, std::shared_ptr<Ahead>& next,
                                     const DueWindow& window, Interval interval,
                                     const costmodel::PriceList& prices) {
  std::optional<std::expected<store::ActivityStream, errors::Error>> fetched;
  if (std::shared_ptr<Ahead> mine = std::exchange(next, nullptr); mine && mine->end == window.end) {
    co_await mine->ready.Wait();
    fetched = std::move(mine->fetched);
  }
  const absl::Time following = window.end + interval.duration();
  if (following <= LatestWindowEnd(absl::Now(), interval)) {
    next = std::make_shared<Ahead>();
    next->end = following;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, FetchAhead(store, next),
                          boost::asio::detached);
  }
  co_return co_await CollectMetrics(store, window, interval, prices, std::move(fetched));
}

}  // namespace

coro::Task<void> StartMetricsCollector(store::Store store, Schedule schedule,
                                       costmodel::PriceList prices, coro::Context stop) {
  logger::Info().Msgf("Starting metrics collector with %v interval", schedule.interval.duration());
  std::shared_ptr<Ahead> ahead;
  internal::Loop loop{
      .read_state = [&store,
                     &schedule](absl::Time now) { return ReadStartState(store, schedule, now); },
      .cycle =
          [&store, &schedule, &prices, &ahead](const DueWindow& window) {
            return CollectAhead(store, ahead, window, schedule.interval, prices);
          },
      .clear_given_up =
          [&store, &schedule](DueWindow window) {
            return ClearGivenUp(store, window, schedule.interval);
          }};
  co_await internal::RunWindows(schedule, std::move(loop), std::move(stop));
}

coro::Task<CycleResult> CollectMetrics(
    const store::Store& store, const DueWindow& window, Interval interval,
    const costmodel::PriceList& prices,
    std::optional<std::expected<store::ActivityStream, errors::Error>> fetched) {
  telemetry::CycleReport cycle;  // sent when the cycle ends, whichever way it ends
  const std::string window_text = WindowText(window.end);
  logger::Debug().Str("window", window_text).Msg("Collecting metrics from remote ClickHouse");
  CycleResult result;
  // What an earlier attempt left stays until this one clears it.
  result.unfinished = window.unfinished;

  // A local store that was down at start-up gets its tables from the first cycle that
  // finds it up. A failed attempt is logged and the cycle goes on: tables that exist but
  // cannot be created (a user without DDL rights) still take its samples. Such a cycle
  // counts as a table error unless it stored them; the mark is set as the cycle ends,
  // before its report goes out.
  struct TableOutcome {
    telemetry::CycleReport& cycle;
    bool failed = false;
    ~TableOutcome() {
      if (failed && cycle.outcome != telemetry::CycleOutcome::kSuccess &&
          cycle.outcome != telemetry::CycleOutcome::kEmpty) {
        cycle.outcome = telemetry::CycleOutcome::kTableError;
      }
    }
  } tables{cycle};
  if (store.TablesPending()) tables.failed = static_cast<bool>(co_await store.RetryTableCreation());

  // Each insert error line, with what the local store holds of the window by then.
  const auto insert_failed = [&](const errors::Error& err, uint64_t stored) {
    cycle.outcome = telemetry::CycleOutcome::kInsertError;
    logger::Error()
        .Str("window", window_text)
        .Err(err)
        .Int("rows_stored", static_cast<int64_t>(stored))
        .Msg("Failed to insert cost records");
  };

  if (window.unfinished) {
    // Waits for the window's own interval at most: by then newer windows are due.
    auto cleared = co_await store.ClearWindow(window.end, interval.duration());
    if (!cleared) {
      cycle.outcome = telemetry::CycleOutcome::kInsertError;
      logger::Error()
          .Str("window", window_text)
          .Err(cleared.error())
          .Msg("Failed to clear an unfinished window");
      co_return result;
    }
    result.unfinished = false;
    if (*cleared > 0) {
      logger::Info()
          .Str("window", window_text)
          .Int("rows_cleared", static_cast<int64_t>(*cleared))
          .Msg("Cleared the samples an unfinished attempt had stored");
    }
  }

  // Recorded before anything of the window is written, so that whoever comes next knows to
  // clear what this attempt may leave.
  const absl::Time started = absl::Now();
  result.recorded = true;
  if (errors::Error err = co_await store.StartWindow(window.end, window.attempt, started)) {
    insert_failed(err, 0);
    co_return result;
  }

  const timeutil::Instant end{window.end, timeutil::LocalZone()};
  const timeutil::Instant from{window.end - costmodel::kCollectionWindow, end.zone};
  // Not a conditional expression: GCC 12 miscompiles a co_await inside one.
  if (!fetched) fetched = co_await store.StreamActiveVins(from, end);
  std::expected<store::ActivityStream, errors::Error>& stream = *fetched;
  if (!stream) {
    logger::Error()
        .Str("window", window_text)
        .Err(stream.error())
        .Msg("Failed to fetch active VINs from remote ClickHouse");
    co_return result;
  }

  // Each block of activity is priced and handed to the insert as it arrives, so a cycle
  // holds about one block of the fleet, however large the fleet. The insert starts with
  // the first row: a window without active VINs writes no sample.
  std::optional<store::CostRecordWriter> writer;
  std::vector<records::CostRecord> samples;
  // Once a cycle, when its stream has ended either way: rows that could not be read are
  // vehicles missing from the window, and a remote whose columns changed type would
  // otherwise look like a fleet at rest.
  const auto report_skipped = [&stream, &window_text] {
    if (stream->Skipped() == 0) return;
    const store::SkippedRows& why = stream->SkippedByReason();
    logger::Error()
        .Str("window", window_text)
        .Err(stream->FirstSkipError())
        .Int("rows_skipped", static_cast<int64_t>(stream->Skipped()))
        .Int("unreadable", static_cast<int64_t>(why.unreadable))
        .Int("empty", static_cast<int64_t>(why.empty))
        .Int("too_long", static_cast<int64_t>(why.too_long))
        .Int("invalid_utf8", static_cast<int64_t>(why.invalid_utf8))
        .Msg("Skipped active VIN rows that could not be read");
  };
  for (;;) {
    auto activities = co_await stream->Next();
    if (!activities) {
      report_skipped();
      // What was read before the failure is stored, and the line says how much; the next
      // attempt clears it.
      if (writer) (void)co_await writer->Close();
      cycle.rows_written = writer ? writer->Stored() : 0;
      logger::Error()
          .Str("window", window_text)
          .Err(activities.error())
          .Int("rows_stored", static_cast<int64_t>(writer ? writer->Stored() : 0))
          .Msg("Failed to fetch active VINs from remote ClickHouse");
      co_return result;
    }
    if (activities->empty()) {
      report_skipped();
      break;
    }
    if (!writer) {
      // From here on the server may keep rows of this attempt, whatever happens next.
      result.unfinished = true;
      auto opened = co_await store.OpenCostRecordWriter(window.end);
      if (!opened) {
        report_skipped();
        insert_failed(opened.error(), 0);
        co_return result;
      }
      writer.emplace(std::move(*opened));
    }
    samples.clear();
    cycle.vins_fetched += activities->size();
    for (records::VinActivity& activity : *activities) {
      const records::Band band = costmodel::BandOf(activity.message_count);
      const records::CostRecord& r = samples.emplace_back(
          costmodel::CostRecordOf(std::move(activity), end, interval.duration(), prices));
      const costmodel::Costs hourly =
          costmodel::CalculateCosts(r.cpu_cores, r.memory_gb, 1.0, prices);
      cycle.fleet().Add(band, hourly.cloud_cost, hourly.onprem_cost);
    }
    if (errors::Error err = co_await writer->Write(samples)) {
      cycle.rows_written = writer->Stored();
      report_skipped();
      insert_failed(err, writer->Stored());
      co_return result;
    }
  }
  if (writer) {
    if (errors::Error err = co_await writer->Close()) {
      cycle.rows_written = writer->Stored();
      insert_failed(err, writer->Stored());
      co_return result;
    }
  }
  const uint64_t stored = writer ? writer->Written() : 0;
  if (errors::Error err = co_await store.FinishWindow(window.end, window.attempt, started,
                                                      absl::Now(), cycle.vins_fetched, stored)) {
    // The samples are there, but nothing says they are whole: the next attempt clears them.
    cycle.rows_written = stored;
    insert_failed(err, stored);
    co_return result;
  }
  result.done = true;
  result.unfinished = false;
  if (!writer) {
    cycle.outcome = telemetry::CycleOutcome::kEmpty;
    logger::Debug().Unlimited().Str("window", window_text).Msg("No active VINs found");
    co_return result;
  }
  cycle.outcome = telemetry::CycleOutcome::kSuccess;
  cycle.rows_written = stored;
  // One line a window, also when a back-fill does many a second.
  logger::Info()
      .Unlimited()
      .Str("window", window_text)
      .Msgf("Collected and stored cost metrics for %d VINs", static_cast<int64_t>(stored));
  co_return result;
}

}  // namespace collector
