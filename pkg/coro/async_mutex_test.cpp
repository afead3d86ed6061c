#include "pkg/coro/async_mutex.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/testutil/await.h"

namespace coro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::IoLoop;

TEST(AsyncMutexTest, ExcludesTasksOnManyContextsWithoutBlockingTheirThreads) {
  AsyncMutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> entries{0};
  constexpr int kContexts = 4;
  constexpr int kTasksPerContext = 25;
  std::vector<std::unique_ptr<IoLoop>> loops;
  for (int i = 0; i < kContexts; ++i) loops.push_back(std::make_unique<IoLoop>());

  // Every task sleeps while it holds the lock, so the others pile up as waiters; the
  // timer of a holder can only fire if a waiting task did not block its thread.
  auto task = [&]() -> coro::Task<void> {
    AsyncMutex::Guard g = co_await mu.Lock();
    int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    co_await t.async_wait(asio::use_awaitable);
    --inside;
    ++entries;
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasksPerContext; ++i) {
    for (auto& l : loops) done.push_back(asio::co_spawn(l->io(), task(), asio::use_future));
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    f.get();
  }
  EXPECT_EQ(entries.load(), kContexts * kTasksPerContext);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(mu.Waiters(), 0u);
  EXPECT_TRUE(mu.TryLock().OwnsLock());
}

TEST(AsyncMutexTest, WaitersAreServedInArrivalOrder) {
  AsyncMutex mu;
  IoLoop a, b;
  AsyncMutex::Guard held = mu.TryLock();
  ASSERT_TRUE(held.OwnsLock());

  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    auto& loop = i % 2 == 0 ? a : b;
    done.push_back(asio::co_spawn(
        loop.io(),
        [&, i]() -> coro::Task<void> {
          AsyncMutex::Guard g = co_await mu.Lock();
          std::lock_guard l(order_mu);
          order.push_back(i);
        },
        asio::use_future));
    // The next task starts only once this one is queued.
    ASSERT_TRUE(Eventually([&] { return mu.Waiters() == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(mu.TryLock().OwnsLock());
  held.Release();
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(mu.TryLock().OwnsLock());
}

// Pauses a loop's only thread until released, so that a woken waiter cannot run yet.
class Pause {
 public:
  explicit Pause(asio::io_context& io) {
    asio::post(io, [this] {
      paused_.count_down();
      go_.wait();
    });
    paused_.wait();
  }
  void Resume() { go_.count_down(); }

 private:
  std::latch paused_{1};
  std::latch go_{1};
};

TEST(AsyncMutexTest, ARunningTaskMayTakeAFreedLockButAStarvedWaiterIsHandedIt) {
  AsyncMutex mu;
  IoLoop loop;
  AsyncMutex::Guard held = mu.TryLock();
  std::promise<void> got;
  // The waiter keeps the lock, once it has it, until the test lets it go.
  asio::steady_timer keep(loop.io(), std::chrono::steady_clock::time_point::max());
  asio::co_spawn(
      loop.io(),
      [&]() -> coro::Task<void> {
        AsyncMutex::Guard g = co_await mu.Lock();
        got.set_value();
        boost::system::error_code ec;
        co_await keep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::detached);
  ASSERT_TRUE(Eventually([&] { return mu.Waiters() == 1; }));
  std::this_thread::sleep_for(AsyncMutex::kStarvation * 3);  // the waiter now starves

  // Released while the woken waiter's thread cannot run: this thread takes the free lock.
  auto pause = std::make_unique<Pause>(loop.io());
  held.Release();
  EXPECT_EQ(mu.Waiters(), 0u);
  AsyncMutex::Guard barged = mu.TryLock();
  ASSERT_TRUE(barged.OwnsLock());

  // The waiter finds the lock taken, returns to the head of the queue and is owed it now.
  pause->Resume();
  ASSERT_TRUE(Eventually([&] { return mu.Waiters() == 1; }));
  barged.Release();
  EXPECT_FALSE(mu.TryLock().OwnsLock());  // handed over, not freed
  auto f = got.get_future();
  EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(mu.TryLock().OwnsLock());
  // With nobody waiting the lock is free again, for anyone.
  asio::post(loop.io(), [&] { keep.cancel(); });
  ASSERT_TRUE(Eventually([&] { return mu.TryLock().OwnsLock(); }));
}

TEST(AsyncMutexTest, AWaiterLeavesItsThreadFreeForOtherWork) {
  AsyncMutex mu;
  IoLoop loop;  // one thread
  AsyncMutex::Guard held = mu.TryLock();
  std::promise<void> got_lock;
  asio::co_spawn(
      loop.io(),
      [&]() -> coro::Task<void> {
        AsyncMutex::Guard g = co_await mu.Lock();
        got_lock.set_value();
      },
      asio::detached);
  ASSERT_TRUE(Eventually([&] { return mu.Waiters() == 1; }));

  // The same single thread still runs other handlers while the task waits.
  std::promise<void> ran;
  asio::post(loop.io(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);

  auto lock_future = got_lock.get_future();
  held.Release();
  EXPECT_EQ(lock_future.wait_for(60s), std::future_status::ready);
}

TEST(AsyncMutexTest, GuardReleasesOnDestructionAndMove) {
  AsyncMutex mu;
  {
    AsyncMutex::Guard g = mu.TryLock();
    ASSERT_TRUE(g.OwnsLock());
    AsyncMutex::Guard moved = std::move(g);
    EXPECT_FALSE(g.OwnsLock());
    EXPECT_TRUE(moved.OwnsLock());
    EXPECT_FALSE(mu.TryLock().OwnsLock());
  }
  AsyncMutex::Guard again = mu.TryLock();
  EXPECT_TRUE(again.OwnsLock());
  again = AsyncMutex::Guard();
  EXPECT_TRUE(mu.TryLock().OwnsLock());
}

}  // namespace
}  // namespace coro
