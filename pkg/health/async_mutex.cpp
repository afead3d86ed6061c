#include "pkg/health/async_mutex.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace health {

namespace asio = boost::asio;

namespace {

// Resumes a waiter on its own executor, never inside the caller.
void resume(asio::any_completion_handler<void()> handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::prefer(ex, asio::execution::blocking.never).execute(std::move(handler));
}

}  // namespace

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

AsyncMutex::Guard AsyncMutex::TryLock() {
  std::lock_guard lock(mu_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  if (Guard g = TryLock(); g.OwnsLock()) co_return g;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock lock(mu_);
        if (!locked_) {
          // Released between TryLock and here: take it, and resume through the executor
          // rather than inside the initiation.
          locked_ = true;
          lock.unlock();
          resume(std::move(handler));
          return;
        }
        waiters_.emplace_back(std::move(handler));
      },
      asio::use_awaitable);
  // Unlock handed the lock over to this waiter before resuming it.
  co_return Guard(this);
}

void AsyncMutex::Unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock stays taken and passes to the first waiter.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  resume(std::move(next));
}

std::size_t AsyncMutex::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace health
