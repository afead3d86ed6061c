/*
 * Checks that wake-ups with nobody waiting collapse into one, and that a waiter resumes on neither
 * the waking thread nor the test's own.
 */
#include "pkg/coro/waker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pkg/testutil/await.h"

namespace coro {
namespace {

namespace asio = boost::asio;
using testutil::IoLoop;

TEST(WakerTest, AWakeWithNobodyWaitingIsKeptForTheNextWaitOnly) {
  IoLoop loop;
  Waker waker;
  waker.Wake();
  waker.Wake();  // kept once, not counted
  loop.Run(waker.Wait());
  // The first Wait used up the kept wake-up, so this one must still be pending after 50 ms.
  std::future<void> second = loop.Spawn(waker.Wait());
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  waker.Wake();
  testutil::Get(second);
  EXPECT_TRUE(loop.Drained());
}

TEST(WakerTest, AWakeFromAnotherThreadResumesTheWaiterOnItsOwnThread) {
  IoLoop loop;
  Waker waker;
  std::atomic<bool> waiting{false};
  auto task = [&]() -> Task<std::thread::id> {
    waiting = true;
    co_await waker.Wait();
    co_return std::this_thread::get_id();
  };
  std::future<std::thread::id> resumed_on = loop.Spawn(task());
  // waiting is set before the co_await, so Wake may run before or after the suspension; a kept
  // wake-up makes both orders end the same way.
  ASSERT_TRUE(testutil::Eventually([&] { return waiting.load(); }));
  std::thread::id waker_thread;
  std::thread other([&] {
    waker_thread = std::this_thread::get_id();
    waker.Wake();
  });
  other.join();
  const std::thread::id id = testutil::Get(resumed_on);
  EXPECT_NE(id, waker_thread);
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(loop.Drained());
}

}  // namespace
}  // namespace coro
