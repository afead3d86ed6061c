// Runs a coroutine of the service to completion from a test's own thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

#include "pkg/coro/task.h"
#include "pkg/utils/app/runtime.h"

namespace testutil {

// Runs `task` on the service's first I/O thread, as start-up does, and waits for its result.
template <typename T>
T Await(coro::Task<T> task) {
  return boost::asio::co_spawn(app::IoThreads::Get().At(0), std::move(task),
                               boost::asio::use_future)
      .get();
}

}  // namespace testutil
