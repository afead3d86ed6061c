// The interval rule and the ticker's schedule, without a store.
#include "services/cost/collector/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/testutil/log_capture.h"
#include "pkg/timeutil/instant.h"

namespace collector {
namespace {

namespace asio = boost::asio;

using ::testing::IsEmpty;
using ::testing::SizeIs;
using testutil::LogCapture;

const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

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
      EXPECT_EQ(interval.nanoseconds(), c.minutes * 60'000'000'000) << c.minutes;
      EXPECT_THAT(fallback, IsEmpty()) << c.minutes;
    } else {
      EXPECT_EQ(interval.duration(), absl::Minutes(15)) << c.minutes;
      EXPECT_THAT(fallback, SizeIs(1)) << c.minutes;
    }
    EXPECT_THAT(log.Lines(), SizeIs(c.valid ? 0 : 1)) << c.minutes;
    EXPECT_EQ(Interval::Of(internal::CollectorIntervalOf(c.minutes)).has_value(), c.valid)
        << c.minutes;
  }
  EXPECT_EQ(timeutil::FormatDuration(Interval::FromMinutes(90).duration()), "1h30m0s");
}

TEST(CollectorInterval, DurationLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    absl::Duration d;
    bool valid;
  } cases[] = {
      {absl::Nanoseconds(1), true},
      {absl::Nanoseconds(kMax), true},
      {absl::Nanoseconds(kMax) + absl::Nanoseconds(1), false},
      {absl::Nanoseconds(1) / 4, false},
      {absl::ZeroDuration(), false},
      {-absl::Nanoseconds(1), false},
      {absl::InfiniteDuration(), false},
      {-absl::InfiniteDuration(), false},
      {absl::Minutes(kMax), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ValidCollectorInterval(c.d), c.valid) << c.d;
    const std::optional<Interval> interval = Interval::Of(c.d);
    ASSERT_EQ(interval.has_value(), c.valid) << c.d;
    if (interval) {
      EXPECT_EQ(interval->duration(), c.d);
    }
  }
  EXPECT_EQ(Interval::Of(absl::Nanoseconds(kMax))->nanoseconds(), kMax);
}

TEST(CollectorSchedule, NextTickOffset) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t taken, period, next;
  } cases[] = {
      {10, 10, 20},  // taken on time: the following tick
      {0, 10, 10},
      {11, 10, 20},  // a little late: still the following tick
      {19, 10, 20},
      {20, 10, 30},
      {35, 10, 40},  // ticks at 20 and 30 were missed: not made up, schedule kept
      {kMax - 1, kMax, kMax},
      {kMax - 1, kMax / 2 + 1, kMax},  // the tick beyond the range saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::NextTickOffset(c.taken, c.period), c.next) << c.taken << " " << c.period;
  }
}

// The loop with a short interval and cycles of chosen lengths, on a context of its own.
// Times are in units of the interval and measured from the first cycle's start.
TEST(CollectorSchedule, FixedScheduleWithoutCatchUpOfMissedTicks) {
  using Clock = std::chrono::steady_clock;
  const Interval interval = *Interval::Of(absl::Seconds(1));
  const std::chrono::milliseconds unit(1000);
  // Cycle lengths: the first one delays the ticker's start; the third outlasts two ticks.
  const std::vector<double> lengths = {0.5, 0, 2.5, 0, 0, 0};

  asio::io_context ctx;
  std::vector<double> starts, ends;
  Clock::time_point t0;
  auto cycle = [&]() -> coro::Task<void> {
    const Clock::time_point now = Clock::now();
    if (starts.empty()) t0 = now;
    starts.push_back(std::chrono::duration<double>(now - t0) / unit);
    if (starts.size() == lengths.size()) {
      ctx.stop();
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(
        std::chrono::duration_cast<Clock::duration>(unit * lengths[starts.size() - 1]));
    co_await timer.async_wait(asio::use_awaitable);
    ends.push_back(std::chrono::duration<double>(Clock::now() - t0) / unit);
  };
  asio::co_spawn(ctx, internal::RunOnSchedule(interval, cycle), asio::detached);
  ctx.run();

  // Ticker started at 0.5: ticks at 1.5, 2.5, 3.5, 4.5, 5.5, ... The cycle from 2.5 to 5.0
  // misses 3.5 and 4.5: one cycle follows at once (5.0), then 5.5 on schedule, not 6.0.
  const std::vector<double> expected = {0, 1.5, 2.5, 5.0, 5.5, 6.5};
  ASSERT_EQ(starts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_GE(starts[i], expected[i] - 0.01) << "cycle " << i;
    EXPECT_LT(starts[i], expected[i] + 0.25) << "cycle " << i;
  }
  for (size_t i = 0; i + 1 < starts.size() && i < ends.size(); ++i) {
    EXPECT_GE(starts[i + 1], ends[i]) << "cycle " << i + 1 << " overlaps its predecessor";
  }
}

// A cycle that throws is one failed cycle, not the end of collection: each exception is
// logged with its text and the next tick's cycle runs.
TEST(CollectorSchedule, ACycleThatThrowsIsLoggedAndTheScheduleGoesOn) {
  asio::io_context ctx;
  int cycles = 0;
  auto cycle = [&]() -> coro::Task<void> {
    switch (++cycles) {
      case 1:
        throw std::runtime_error("first cycle broke");
      case 3: {
        // After a suspension, as a cycle that fails while waiting for a store would.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        throw 42;
      }
      case 5:
        ctx.stop();
        break;
    }
    co_return;
  };
  LogCapture log;
  asio::co_spawn(ctx, internal::RunOnSchedule(*Interval::Of(absl::Milliseconds(20)), cycle),
                 asio::detached);
  ctx.run();
  EXPECT_EQ(cycles, 5);
  const auto failed = log.Find("error", "Collection cycle failed");
  ASSERT_THAT(failed, SizeIs(2)) << ::testing::PrintToString(log.Lines());
  EXPECT_THAT(failed[0], ::testing::HasSubstr("\"exception\":\"first cycle broke\""));
  EXPECT_THAT(failed[1], ::testing::HasSubstr("\"exception\":\"unknown exception\""));
}

}  // namespace
}  // namespace collector
