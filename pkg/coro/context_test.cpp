#include "pkg/coro/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace coro {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, ObserversRunOnceWhenCancelledAndAtOnceWhenAlreadyCancelled) {
  const Context ctx = Context::Cancellable();
  int before = 0, after = 0, dropped = 0;
  const Context::Registration watching = ctx.OnCancel([&] { ++before; });
  Context::Registration gone = ctx.OnCancel([&] { ++dropped; });
  gone = Context::Registration();  // ended before the signal: never runs
  EXPECT_TRUE(watching.active());
  EXPECT_FALSE(ctx.Cancelled());
  EXPECT_FALSE(ctx.Err());
  EXPECT_EQ(before, 0);

  const Context copy = ctx;
  copy.Cancel();  // a copy shares the signal
  ctx.Cancel();   // only the first call counts
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_TRUE(ctx.Err().Is(ErrCancelled()));
  EXPECT_EQ(before, 1);
  EXPECT_EQ(dropped, 0);

  const Context::Registration late = ctx.OnCancel([&] { ++after; });
  EXPECT_EQ(after, 1);
}

TEST(ContextTest, TheBackgroundContextNeverEnds) {
  const Context ctx;
  int ran = 0;
  const Context::Registration r = ctx.OnCancel([&] { ++ran; });
  ctx.Cancel();
  EXPECT_FALSE(r.active());
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.deadline().has_value());
}

TEST(ContextTest, ADeadlineOnlyEverMovesEarlierAndExpiresWithoutASignal) {
  const Context root = Context::Cancellable();
  const Clock::time_point soon = Clock::now() + 1h;
  const Context bounded = root.WithDeadline(soon);
  EXPECT_EQ(bounded.deadline(), soon);
  EXPECT_EQ(bounded.WithDeadline(soon + 1h).deadline(), soon);  // a later one changes nothing
  EXPECT_EQ(bounded.WithDeadline(soon - 1min).deadline(), soon - 1min);
  EXPECT_FALSE(root.deadline().has_value());  // the parent keeps its own
  EXPECT_FALSE(bounded.Done());

  const Context past = bounded.WithDeadline(Clock::now() - 1ms);
  EXPECT_TRUE(past.Expired());
  EXPECT_TRUE(past.Err().Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(past.Cancelled());  // a deadline fires no signal
  // Cancelled and expired: the cancellation is what is reported.
  past.Cancel();
  EXPECT_TRUE(bounded.Cancelled());
  EXPECT_TRUE(past.Err().Is(ErrCancelled()));

  // A time-out beyond the clock's range is the far future, not an overflow into the past.
  const Context forever = Context().WithTimeout(Clock::duration::max());
  EXPECT_EQ(forever.deadline(), Clock::time_point::max());
  EXPECT_FALSE(forever.Expired());
}

TEST(ContextTest, EveryObserverRegisteredFromManyThreadsRunsExactlyOnce) {
  const Context ctx = Context::Cancellable();
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::atomic<int> runs{0};
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  std::vector<std::vector<Context::Registration>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) kept[t].push_back(ctx.OnCancel([&] { ++runs; }));
    });
  }
  start.arrive_and_wait();
  // Cancelled while the others register: each observer runs on this thread or at once on
  // its own, never twice and never not at all.
  ctx.Cancel();
  ctx.Cancel();
  for (auto& th : threads) th.join();
  EXPECT_EQ(runs.load(), kThreads * kEach);
}

TEST(ContextTest, EndingARegistrationWaitsForItsObserverRunningOnAnotherThread) {
  const Context ctx = Context::Cancellable();
  std::latch running(1), release(1);
  std::atomic<bool> finished{false};
  auto r = std::make_unique<Context::Registration>(ctx.OnCancel([&] {
    running.count_down();
    release.wait();
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  std::thread canceller([&] { ctx.Cancel(); });
  running.wait();
  release.count_down();
  r.reset();  // returns only once the observer has finished
  EXPECT_TRUE(finished.load());
  canceller.join();
}

}  // namespace
}  // namespace coro
