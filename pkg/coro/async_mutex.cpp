#include "pkg/coro/async_mutex.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "pkg/coro/waker.h"

namespace coro {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Release();
    mu_ = other.mu_;
    other.mu_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::Release() {
  if (mu_ != nullptr) {
    std::exchange(mu_, nullptr)->Unlock();
  }
}

bool AsyncMutex::TakeLocked() {
  if (locked_ || starving_) return false;
  locked_ = true;
  return true;
}

AsyncMutex::Guard AsyncMutex::TryLock() {
  std::lock_guard lock(mu_);
  return TakeLocked() ? Guard(this) : Guard();
}

coro::Task<AsyncMutex::Guard> AsyncMutex::Lock() {
  if (Guard g = TryLock(); g.OwnsLock()) co_return g;
  WaitState state{Clock::now()};
  bool at_front = false;  // a woken waiter that lost keeps its place
  for (;;) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &state, at_front](auto handler) {
          std::unique_lock lock(mu_);
          if (TakeLocked()) {
            // Released while this waiter was on its way into the queue.
            state.handed = true;
            lock.unlock();
            ResumeOnItsExecutor(std::move(handler));
            return;
          }
          Waiter w{std::move(handler), &state};
          if (at_front) {
            waiters_.push_front(std::move(w));
          } else {
            waiters_.push_back(std::move(w));
          }
        },
        asio::use_awaitable);
    if (state.handed) co_return Guard(this);
    // Woken by a release: take the lock unless a running task was first.
    {
      std::lock_guard lock(mu_);
      if (TakeLocked()) co_return Guard(this);
      if (Clock::now() - state.since >= kStarvation) starving_ = true;
    }
    at_front = true;
  }
}

void AsyncMutex::Unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    starving_ = false;
    return;
  }
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  if (starving_) {
    // The lock stays taken and passes to the first waiter.
    next.state->handed = true;
  } else {
    locked_ = false;
  }
  lock.unlock();
  ResumeOnItsExecutor(std::move(next.handler));
}

std::size_t AsyncMutex::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace coro
