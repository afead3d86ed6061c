/*
 * Hands one wake-up from Wake to Wait through a flag and a stored completion handler, both guarded
 * by mu_. woken_ and waiter_ are never both set, and handlers are resumed with the mutex released.
 */
#include "pkg/coro/waker.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace coro {

namespace asio = boost::asio;

void ResumeOnItsExecutor(asio::any_completion_handler<void()> handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::prefer(ex, asio::execution::blocking.never).execute(std::move(handler));
}

Task<void> Waker::Wait() {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(woken_, false)) co_return;
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lock(mu_);
        // A Wake may have come after the check above dropped the lock; without this second look
        // the task would suspend beside a kept wake-up.
        if (std::exchange(woken_, false)) {
          lock.unlock();
          ResumeOnItsExecutor(std::move(handler));
          return;
        }
        waiter_.emplace(std::move(handler));
      },
      asio::use_awaitable);
}

void Waker::Wake() {
  std::unique_lock lock(mu_);
  if (!waiter_) {
    woken_ = true;
    return;
  }
  asio::any_completion_handler<void()> waiter = std::move(*waiter_);
  waiter_.reset();
  lock.unlock();
  ResumeOnItsExecutor(std::move(waiter));
}

}  // namespace coro
