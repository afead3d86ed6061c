/*
 * Bounds the waits of coroutine tests and runs an io_context on a thread owned by its IoLoop.
 */
#include "pkg/testutil/await.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testutil {

void AbortHangingTask() {
  ADD_FAILURE() << "a task did not end within " << kHangTimeout.count() << " s";
  std::abort();
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A last look, for a condition that came true during the final sleep.
  return cond();
}

IoLoop::IoLoop()
    : guard_(boost::asio::make_work_guard(io_)), thread_([this] {
        io_.run();
        ended_.set_value();
      }) {}

IoLoop::~IoLoop() {
  // Undrained, the guard or a suspended task can keep run() going, and join() would then block.
  if (!drained_) io_.stop();
  thread_.join();
}

bool IoLoop::Drained() {
  // Call once: a second get_future() on the promise throws.
  guard_.reset();
  drained_ = ended_.get_future().wait_for(kHangTimeout) == std::future_status::ready;
  return drained_;
}

}  // namespace testutil
