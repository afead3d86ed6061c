// The window grid, the back-fill horizon, the retry schedule and the backlog, without a
// store; and the collector's loop over stand-in cycles, on the real clock at one-second
// windows.
#include "services/cost/collector/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/log_capture.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/telemetry/telemetry.h"

namespace collector {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testutil::LogCapture;

const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

absl::Time T(int64_t unix_seconds) { return absl::FromUnixSeconds(unix_seconds); }

const Interval kQuarter = Interval::FromMinutes(15);
// 2024-03-01 00:00:00 UTC, a grid instant at every interval that divides a day.
constexpr int64_t kDay = 1709251200;

TEST(CollectorInterval, FromMinutes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t minutes;
    bool valid;
  } cases[] = {
      {15, true},           {1, true},     {60, true},  {153'722'867, true},  // largest that fits
      {153'722'868, false}, {0, false},    {-1, false}, {-15, false},        {-153'722'868, false},
      {kMax, false},        {kMin, false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const Interval interval = Interval::FromMinutes(c.minutes);
    const auto fallback = log.Find("error", "Invalid collector interval, using 15m0s");
    if (c.valid) {
      EXPECT_EQ(interval.duration(), absl::Minutes(c.minutes)) << c.minutes;
      EXPECT_THAT(fallback, IsEmpty()) << c.minutes;
    } else {
      EXPECT_EQ(interval.duration(), absl::Minutes(15)) << c.minutes;
      EXPECT_THAT(fallback, SizeIs(1)) << c.minutes;
    }
    EXPECT_THAT(log.Lines(), SizeIs(c.valid ? 0 : 1)) << c.minutes;
  }
  EXPECT_EQ(timeutil::FormatDuration(Interval::FromMinutes(90).duration()), "1h30m0s");
}

// Window ends are the samples' timestamps, which the store keeps at whole seconds.
TEST(CollectorInterval, WholeSecondsOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    absl::Duration d;
    bool valid;
  } cases[] = {
      {absl::Seconds(1), true},
      {absl::Seconds(2), true},
      {absl::Seconds(kMax / 1'000'000'000), true},
      {absl::Seconds(kMax / 1'000'000'000 + 1), false},
      {absl::Milliseconds(1500), false},
      {absl::Milliseconds(999), false},
      {absl::Nanoseconds(1), false},
      {absl::ZeroDuration(), false},
      {-absl::Seconds(1), false},
      {absl::InfiniteDuration(), false},
      {-absl::InfiniteDuration(), false},
  };
  for (const auto& c : cases) {
    const std::optional<Interval> interval = Interval::Of(c.d);
    ASSERT_EQ(interval.has_value(), c.valid) << c.d;
    if (interval) {
      EXPECT_EQ(interval->duration(), c.d);
    }
  }
}

TEST(WindowGrid, LatestEndIsTheGridInstantAtOrBeforeNow) {
  const struct {
    absl::Time now;
    Interval interval;
    absl::Time latest;
  } cases[] = {
      {T(kDay), kQuarter, T(kDay)},              // on the grid: that instant
      {T(kDay + 1), kQuarter, T(kDay)},          // just after
      {T(kDay + 899), kQuarter, T(kDay)},        // just before the next
      {T(kDay + 900), kQuarter, T(kDay + 900)},  // :15
      {T(kDay) + absl::Nanoseconds(1), kQuarter, T(kDay)},
      {T(kDay) - absl::Nanoseconds(1), kQuarter, T(kDay - 900)},
      // Multiples of the interval since the epoch, whatever the interval.
      {T(kDay + 100), Interval::FromMinutes(7), T((kDay + 100) / 420 * 420)},
      {T(kDay + 5), *Interval::Of(absl::Seconds(2)), T(kDay + 4)},
      // Before the epoch, the lower instant.
      {T(-1), kQuarter, T(-900)},
      {T(-900), kQuarter, T(-900)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LatestWindowEnd(c.now, c.interval), c.latest) << c.now;
  }
}

TEST(WindowGrid, HorizonCountsBackFromNowAndAlwaysHoldsTheLatestEnd) {
  const absl::Time now = T(kDay + 600);  // the latest end is kDay
  const struct {
    absl::Time end;
    absl::Duration horizon;
    bool within;
  } cases[] = {
      {T(kDay), absl::ZeroDuration(), true},  // 0: the latest end only
      {T(kDay - 900), absl::ZeroDuration(), false},
      {T(kDay - 900), absl::Hours(1), true},
      {T(kDay + 600 - 3600 + 1), absl::Hours(1), true},
      {T(kDay + 600 - 3600), absl::Hours(1), false},  // ends exactly an hour before now
      {T(kDay - 86400 + 900), absl::Hours(24), true},
      {T(kDay - 86400), absl::Hours(24), false},
      {T(kDay), absl::Minutes(5), true},  // a horizon shorter than the interval
      {T(kDay - 900), absl::Minutes(5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithinHorizon(c.end, now, kQuarter, c.horizon), c.within)
        << c.end << " with " << c.horizon;
  }
}

TEST(WindowGrid, RetriesAfterTenSecondsDoublingAndNeverPastTheNextInstant) {
  EXPECT_EQ(RetryDelay(1), absl::Seconds(10));
  EXPECT_EQ(RetryDelay(2), absl::Seconds(20));
  EXPECT_EQ(RetryDelay(3), absl::Seconds(40));
  EXPECT_EQ(RetryDelay(6), absl::Seconds(320));
  EXPECT_GE(RetryDelay(1000), absl::Hours(24 * 365));  // saturates, never wraps
  EXPECT_LT(RetryDelay(1000), absl::InfiniteDuration());

  const absl::Time now = T(kDay + 100);
  EXPECT_EQ(RetryAt(now, 1, kQuarter), now + absl::Seconds(10));
  EXPECT_EQ(RetryAt(now, 6, kQuarter), now + absl::Seconds(320));
  EXPECT_EQ(RetryAt(now, 7, kQuarter), now + absl::Seconds(640));
  EXPECT_EQ(RetryAt(now, 8, kQuarter), T(kDay + 900));  // 1280 s would pass :15
  EXPECT_EQ(RetryAt(T(kDay + 895), 1, kQuarter), T(kDay + 900));
  EXPECT_EQ(RetryAt(now, 1, *Interval::Of(absl::Seconds(2))), T(kDay + 102));
}

// The windows Advance makes due, oldest first, taking each as done.
std::vector<absl::Time> DrainAt(Backlog& backlog, absl::Time now) {
  EXPECT_THAT(backlog.Advance(now), IsEmpty());
  std::vector<absl::Time> ends;
  while (std::optional<DueWindow> w = backlog.Next(now)) {
    ends.push_back(w->end);
    backlog.Done(w->end);
  }
  return ends;
}

std::vector<absl::Time> Grid(int64_t first, int64_t last, int64_t step = 900) {
  std::vector<absl::Time> out;
  for (int64_t t = first; t <= last; t += step) out.push_back(T(t));
  return out;
}

TEST(Backlog, WhatIsDueAtStart) {
  const absl::Time now = T(kDay + 60);  // the latest end is kDay
  const struct {
    const char* name;
    absl::Duration horizon;
    StartState state;
    std::vector<absl::Time> due;
    std::optional<Skipped> skipped;
  } cases[] = {
      {"an empty store: the whole horizon",
       absl::Hours(24),
       {},
       Grid(kDay - 86400 + 900, kDay),
       std::nullopt},
      {"restarted inside the window it did last: nothing",
       absl::Hours(24),
       {.last_done = T(kDay)},
       {},
       std::nullopt},
      {"down for an hour: the four windows missed",
       absl::Hours(24),
       {.last_done = T(kDay - 3600)},
       Grid(kDay - 2700, kDay),
       std::nullopt},
      {"a horizon of 0: the latest end only", absl::ZeroDuration(), {}, {T(kDay)}, std::nullopt},
      {"a horizon of 0, down for an hour",
       absl::ZeroDuration(),
       {.last_done = T(kDay - 3600)},
       {T(kDay)},
       Skipped{T(kDay - 2700), T(kDay - 900), 3}},
      {"down for longer than the horizon: the rest left out",
       absl::Hours(1),
       {.last_done = T(kDay - 7200)},
       Grid(kDay - 2700, kDay),
       Skipped{T(kDay - 6300), T(kDay - 3600), 4}},
      {"samples of an earlier version: after the newest one's window",
       absl::Hours(24),
       {.newest_sample = T(kDay - 1800 + 37)},
       Grid(kDay - 900, kDay),
       std::nullopt},
      {"recorded and not done: due again, also before the last done",
       absl::Hours(24),
       {.recorded = {{T(kDay - 5400), false, 2},
                     {T(kDay - 4500), true, 1},
                     {T(kDay - 86400 - 900), false, 1}},
        .last_done = T(kDay - 1800)},
       {T(kDay - 5400), T(kDay - 900), T(kDay)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backlog backlog(kQuarter, c.horizon);
    const std::optional<Skipped> skipped = backlog.Start(c.state, now);
    ASSERT_EQ(skipped.has_value(), c.skipped.has_value());
    if (skipped) {
      EXPECT_EQ(skipped->first, c.skipped->first);
      EXPECT_EQ(skipped->last, c.skipped->last);
      EXPECT_EQ(skipped->count, c.skipped->count);
    }
    EXPECT_EQ(DrainAt(backlog, now), c.due);
  }
}

TEST(Backlog, ARecordedWindowComesBackUnfinishedWithItsNextAttempt) {
  const absl::Time now = T(kDay + 60);
  Backlog backlog(kQuarter, absl::Hours(24));
  (void)backlog.Start({.recorded = {{T(kDay - 900), false, 3}}, .last_done = T(kDay - 900)}, now);
  EXPECT_THAT(backlog.Advance(now), IsEmpty());
  const std::optional<DueWindow> first = backlog.Next(now);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->end, T(kDay - 900));
  EXPECT_EQ(first->attempt, 3u);
  EXPECT_TRUE(first->unfinished);
  backlog.Done(first->end);
  const std::optional<DueWindow> fresh = backlog.Next(now);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->end, T(kDay));
  EXPECT_EQ(fresh->attempt, 0u);
  EXPECT_FALSE(fresh->unfinished);
  EXPECT_EQ(backlog.last_done(), T(kDay - 900));
  EXPECT_THAT(backlog.stale(), IsEmpty());
}

// Windows recorded and not done that the horizon already leaves out are not due, but are
// handed back to be cleared; done ones are neither.
TEST(Backlog, RecordedWindowsOutOfTheHorizonAreStale) {
  const absl::Time now = T(kDay + 60);
  Backlog backlog(kQuarter, absl::Hours(1));
  (void)backlog.Start({.recorded = {{T(kDay - 7200), false, 2},
                                    {T(kDay - 6300), true, 1},
                                    {T(kDay - 900), false, 1}},
                       .last_done = T(kDay - 6300)},
                      now);
  ASSERT_THAT(backlog.stale(), SizeIs(1));
  EXPECT_EQ(backlog.stale()[0].end, T(kDay - 7200));
  EXPECT_EQ(backlog.stale()[0].attempt, 2u);
  EXPECT_TRUE(backlog.stale()[0].unfinished);
  (void)backlog.Advance(now);
  const std::optional<DueWindow> first = backlog.Next(now);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->end, T(kDay - 2700));
}

// A failed window waits for its retry without holding up the newer ones, comes first again
// once its retry is due, and leaves when the horizon passes it, once.
TEST(Backlog, AFailedWindowWaitsForItsRetryAndLeavesWithTheHorizon) {
  Backlog backlog(kQuarter, absl::Hours(1));
  absl::Time now = T(kDay + 60);
  (void)backlog.Start({.last_done = T(kDay - 1800)}, now);
  EXPECT_THAT(backlog.Advance(now), IsEmpty());
  ASSERT_EQ(backlog.Next(now)->end, T(kDay - 900));
  backlog.Failed(T(kDay - 900), now, /*recorded=*/true, /*unfinished=*/true);
  EXPECT_EQ(backlog.Next(now)->end, T(kDay));  // the newer one goes on
  backlog.Done(T(kDay));
  EXPECT_EQ(backlog.WakeAt(now), now + absl::Seconds(10));
  EXPECT_FALSE(backlog.Next(now).has_value());
  EXPECT_EQ(backlog.size(), 1u);

  now += absl::Seconds(10);
  std::optional<DueWindow> retry = backlog.Next(now);
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->attempt, 1u);
  EXPECT_TRUE(retry->unfinished);
  EXPECT_EQ(retry->failures, 1);
  // Failed again, before it wrote anything: 20 s, and nothing left to clear.
  backlog.Failed(T(kDay - 900), now, /*recorded=*/true, /*unfinished=*/false);
  EXPECT_EQ(backlog.WakeAt(now), now + absl::Seconds(20));
  // A failure that took no attempt number keeps it.
  now += absl::Seconds(20);
  backlog.Failed(T(kDay - 900), now, /*recorded=*/false, /*unfinished=*/false);
  EXPECT_EQ(backlog.Next(now + absl::Seconds(40))->attempt, 2u);
  EXPECT_FALSE(backlog.Next(now + absl::Seconds(40))->unfinished);

  // Past the next grid instant the new window is due and the failed one comes first.
  now = T(kDay + 900);
  EXPECT_THAT(backlog.Advance(now), IsEmpty());
  EXPECT_EQ(backlog.Next(now)->end, T(kDay - 900));
  // An hour after its end it has left the horizon: taken out, once.
  now = T(kDay + 2700);
  const std::vector<DueWindow> expired = backlog.Advance(now);
  ASSERT_THAT(expired, SizeIs(1));
  EXPECT_EQ(expired[0].end, T(kDay - 900));
  EXPECT_EQ(expired[0].failures, 3);
  EXPECT_THAT(backlog.Advance(now), IsEmpty());
  EXPECT_EQ(DrainAt(backlog, now), Grid(kDay + 900, kDay + 2700));
}

// ---- the loop, on the real clock ----

// One cycle as the stand-ins saw it.
struct Ran {
  absl::Time end;
  uint32_t attempt;
  bool unfinished;
  absl::Time at;
};

// Runs RunWindows on a context of its own over `cycle` (and a start state of `state`),
// until `enough` holds for the cycles run, or 30 s have passed.
class LoopRun {
 public:
  using Cycle = std::function<CycleResult(const DueWindow&)>;

  LoopRun(Schedule schedule, std::function<std::expected<StartState, errors::Error>()> state,
          Cycle cycle)
      : state_(std::move(state)), cycle_(std::move(cycle)), stop_(coro::Context::Cancellable()) {
    internal::Loop loop{
        .read_state = [this](absl::Time) -> coro::Task<std::expected<StartState, errors::Error>> {
          co_return state_();
        },
        .cycle = [this](const DueWindow& w) -> coro::Task<CycleResult> {
          {
            std::lock_guard lock(mu_);
            ran_.push_back({w.end, w.attempt, w.unfinished, absl::Now()});
          }
          co_return cycle_(w);
        },
        .clear_given_up = [this](DueWindow w) -> coro::Task<void> {
          std::lock_guard lock(mu_);
          cleared_.push_back(w.end);
          co_return;
        }};
    boost::asio::co_spawn(ctx_, internal::RunWindows(schedule, std::move(loop), stop_),
                          [this](std::exception_ptr) { ended_ = true; });
    runner_ = std::thread([this] { ctx_.run(); });
  }
  ~LoopRun() { Stop(); }

  // Waits until `enough` holds for the cycles so far, or 30 s.
  bool Until(const std::function<bool(const std::vector<Ran>&)>& enough) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (enough(Cycles())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::vector<Ran> Cycles() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  // The windows handed to be cleared as they were given up on.
  std::vector<absl::Time> Cleared() {
    std::lock_guard lock(mu_);
    return cleared_;
  }
  // Stops the loop and waits for it to return.
  bool Stop() {
    stop_.Cancel();
    if (runner_.joinable()) runner_.join();
    return ended_;
  }

 private:
  std::function<std::expected<StartState, errors::Error>()> state_;
  Cycle cycle_;
  coro::Context stop_;
  boost::asio::io_context ctx_;
  std::thread runner_;
  std::mutex mu_;
  std::vector<Ran> ran_;
  std::vector<absl::Time> cleared_;
  bool ended_ = false;
};

const Schedule kSeconds{.interval = *Interval::Of(absl::Seconds(1)), .backfill = absl::Seconds(3)};

std::expected<StartState, errors::Error> EmptyStore() { return StartState{}; }

// A counter of the service's metrics, as a scrape shows it.
double Scraped(const std::string& series) {
  const std::string text = telemetry::Registry().Exposition();
  const std::size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

TEST(CollectorLoop, CatchesUpOldestFirstThenCollectsEachWindowAsItEnds) {
  LogCapture log;
  const double done_before = Scraped("cost_collector_windows_total{outcome=\"done\"}");
  const absl::Time started = absl::Now();
  LoopRun run(kSeconds, EmptyStore, [](const DueWindow&) { return CycleResult{.done = true}; });
  ASSERT_TRUE(run.Until([](const std::vector<Ran>& r) { return r.size() >= 6; }));
  ASSERT_TRUE(run.Stop());
  const std::vector<Ran> ran = run.Cycles();
  // The horizon's three windows at once, then one a second, each once its end has passed.
  const absl::Time first = ran[0].end;
  EXPECT_GE(first, LatestWindowEnd(started, kSeconds.interval) - absl::Seconds(2));
  EXPECT_LE(first, LatestWindowEnd(started, kSeconds.interval) - absl::Seconds(1));
  for (size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].end, first + absl::Seconds(static_cast<int64_t>(i))) << i;
    EXPECT_GE(ran[i].at, ran[i].end) << i;
    EXPECT_EQ(ran[i].attempt, 0u);
    EXPECT_FALSE(ran[i].unfinished);
  }
  EXPECT_LT(ran[2].at - started, absl::Seconds(1));
  EXPECT_LT(ran[4].at - ran[4].end, absl::Milliseconds(500));
  const auto read = log.Find("info", "Read the collected windows");
  ASSERT_THAT(read, SizeIs(1));
  EXPECT_THAT(read[0], HasSubstr("\"windows_due\":3,"));
  EXPECT_GE(Scraped("cost_collector_windows_total{outcome=\"done\"}") - done_before, ran.size());
  EXPECT_LT(Scraped("cost_collector_lag_seconds"), 2);
}

// The oldest window fails every time: it is tried again at each grid instant (the cap on
// its retries at one-second windows), before the window that just ended, which is never
// held up; once the horizon passes it, it is given up on with one error line.
TEST(CollectorLoop, AFailingWindowIsRetriedWithoutHoldingUpNewerOnesUntilItLeaves) {
  LogCapture log;
  const absl::Time started = absl::Now();
  // The newest window at start: it stays in the horizon for three more seconds.
  const absl::Time failing = LatestWindowEnd(started, kSeconds.interval);
  const double failed_before = Scraped("cost_collector_windows_total{outcome=\"failed\"}");
  const double expired_before = Scraped("cost_collector_windows_total{outcome=\"expired\"}");
  LoopRun run(kSeconds, EmptyStore, [failing](const DueWindow& w) {
    if (w.end == failing) return CycleResult{.recorded = true, .unfinished = w.attempt % 2 == 0};
    return CycleResult{.done = true};
  });
  ASSERT_TRUE(run.Until([&](const std::vector<Ran>& r) {
    return !log.Find("error", "Gave up on a window that left the back-fill horizon").empty() &&
           r.size() >= 8;
  }));
  ASSERT_TRUE(run.Stop());
  const std::vector<Ran> ran = run.Cycles();
  std::vector<const Ran*> retries;
  std::set<absl::Time> done;
  for (const Ran& r : ran) {
    if (r.end == failing) {
      retries.push_back(&r);
    } else {
      EXPECT_TRUE(done.insert(r.end).second) << "a done window ran again";
    }
  }
  // Tried when due, then at each grid instant until the horizon has passed it.
  ASSERT_GE(retries.size(), 2u);
  for (size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i]->attempt, i) << i;
    // What each failure said about its rows reaches the next attempt.
    EXPECT_EQ(retries[i]->unfinished, i > 0 && (i - 1) % 2 == 0) << i;
  }
  for (size_t i = 1; i < retries.size(); ++i) {
    // Each retry is the first cycle of its second: the new window comes after it.
    const Ran* retry = retries[i];
    const Ran* after = retry + 1;
    if (after < ran.data() + ran.size()) {
      EXPECT_GT(after->end, failing);
      EXPECT_GE(after->at, retry->at);
    }
  }
  EXPECT_LE(retries.size(), 4u);
  const auto gave_up = log.Find("error", "Gave up on a window that left the back-fill horizon");
  ASSERT_THAT(gave_up, SizeIs(1));
  EXPECT_THAT(
      gave_up[0],
      HasSubstr("\"window\":\"" + timeutil::FormatRFC3339({failing, timeutil::UTCZone()}) + "\""));
  EXPECT_EQ(Scraped("cost_collector_windows_total{outcome=\"failed\"}") - failed_before,
            retries.size());
  EXPECT_EQ(Scraped("cost_collector_windows_total{outcome=\"expired\"}") - expired_before, 1);
  // Cleared as it left only when its last attempt said it may have stored rows.
  const bool last_unfinished = retries.back()->attempt % 2 == 0;
  EXPECT_EQ(run.Cleared(),
            last_unfinished ? std::vector<absl::Time>{failing} : std::vector<absl::Time>{});
  // Every other window was done: the older ones at start, the newer ones as they ended.
  ASSERT_FALSE(done.empty());
  EXPECT_LT(*done.begin(), failing);
  EXPECT_GT(*done.rbegin(), failing);
  EXPECT_EQ(static_cast<int64_t>(done.size()) + 1,
            (*done.rbegin() - *done.begin()) / absl::Seconds(1) + 1);
}

// A cycle that throws is one failed attempt, not the end of collection: logged with its
// window and text, and the window is tried again as one that may have stored rows.
TEST(CollectorLoop, ACycleThatThrowsIsLoggedAndTheWindowIsTriedAgain) {
  LogCapture log;
  int calls = 0;
  LoopRun run(kSeconds, EmptyStore, [&calls](const DueWindow&) -> CycleResult {
    ++calls;
    if (calls == 1) throw std::runtime_error("first cycle broke");
    if (calls == 2) throw 42;
    return CycleResult{.done = true};
  });
  ASSERT_TRUE(run.Until([](const std::vector<Ran>& r) { return r.size() >= 5; }));
  ASSERT_TRUE(run.Stop());
  const auto failed = log.Find("error", "Collection cycle failed");
  ASSERT_THAT(failed, SizeIs(2)) << ::testing::PrintToString(log.Lines());
  EXPECT_THAT(failed[0], HasSubstr("\"exception\":\"first cycle broke\""));
  EXPECT_THAT(failed[1], HasSubstr("\"exception\":\"unknown exception\""));
  EXPECT_THAT(failed[0], HasSubstr("\"window\":\""));
  const std::vector<Ran> ran = run.Cycles();
  // The second window threw too (the first one leaves the horizon before its retry); its
  // retry comes unfinished, with the next attempt number.
  bool retried = false;
  for (size_t i = 2; i < ran.size(); ++i) {
    if (ran[i].end == ran[1].end) {
      retried = true;
      EXPECT_TRUE(ran[i].unfinished);
      EXPECT_EQ(ran[i].attempt, 1u);
    }
  }
  EXPECT_TRUE(retried);
}

// A store that cannot say where the windows stand holds the loop back (nothing is known to
// be due) and is asked again; once it answers, the windows after its last done one run.
TEST(CollectorLoop, TheStartStateIsReadAgainUntilTheStoreAnswers) {
  LogCapture log;
  int asked = 0;
  const absl::Time last_done = LatestWindowEnd(absl::Now(), kSeconds.interval);
  LoopRun run(
      kSeconds,
      [&]() -> std::expected<StartState, errors::Error> {
        if (++asked < 3) return std::unexpected(errors::New("local store down"));
        return StartState{.last_done = last_done};
      },
      [](const DueWindow&) { return CycleResult{.done = true}; });
  ASSERT_TRUE(run.Until([](const std::vector<Ran>& r) { return !r.empty(); }));
  ASSERT_TRUE(run.Stop());
  const auto failed = log.Find("error", "Failed to read the collected windows");
  ASSERT_THAT(failed, SizeIs(2));
  EXPECT_EQ(LogCapture::ErrorText(failed[0]), "local store down");
  EXPECT_GT(run.Cycles()[0].end, last_done);
  const auto read = log.Find("info", "Read the collected windows");
  ASSERT_THAT(read, SizeIs(1));
  EXPECT_THAT(read[0], HasSubstr("\"last_done_window\":\"" +
                                 timeutil::FormatRFC3339({last_done, timeutil::UTCZone()}) + "\""));
}

}  // namespace
}  // namespace collector
