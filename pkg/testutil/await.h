// Coroutines in tests: run a task and wait for it, wait for a condition, and an io_context
// with a thread of its own.
//
//   auto rows = testutil::Await(conn->Query("SELECT 1"));  // on the service's I/O threads
//   ASSERT_TRUE(testutil::Eventually([&] { return pool.Stats().idle == 1; }));
//
//   testutil::IoLoop loop;                                 // one thread, this test only
//   EXPECT_FALSE(loop.Run(registry->Register(config)));
//
// Every wait here is bounded, so that a fault shows as a failed test and never as a hang.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "pkg/coro/task.h"
#include "pkg/app/runtime.h"

namespace testutil {

// How long a test waits for a task or a condition before it counts as hanging.
inline constexpr std::chrono::seconds kHangTimeout{60};

// Fails the test and ends the process: a task that never ends would hold the suite up.
[[noreturn]] void AbortHangingTask();

// Waits (bounded by kHangTimeout) for `f`.
template <typename T>
T Get(std::future<T>& f) {
  if (f.wait_for(kHangTimeout) != std::future_status::ready) AbortHangingTask();
  return f.get();
}

// Runs `task` on I/O thread `thread` of the service's set (app::IoThreads) and waits for it.
template <typename T>
T Await(coro::Task<T> task, std::size_t thread = 0) {
  auto f = boost::asio::co_spawn(app::IoThreads::Get().At(thread), std::move(task),
                                 boost::asio::use_future);
  return Get(f);
}

// Polls `cond` every millisecond until it holds or `timeout` has passed; whether it held.
// For state that settles on other threads.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// An io_context run by a thread of its own for the length of a test. When it goes away
// without Drained(), tasks still suspended on it are dropped (their frames destroyed).
class IoLoop {
 public:
  IoLoop();
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::io_context& io() { return io_; }

  template <typename T>
  std::future<T> Spawn(coro::Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  // Runs `task` on the loop and waits for its result.
  template <typename T>
  T Run(coro::Task<T> task) {
    auto f = Spawn(std::move(task));
    return Get(f);
  }

  // Lets the thread end once every task has ended; false when one is still suspended
  // after kHangTimeout.
  bool Drained();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::promise<void> ended_;
  bool drained_ = false;
  std::thread thread_;
};

}  // namespace testutil
