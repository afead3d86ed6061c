// An asynchronous mutual-exclusion lock for coroutines.
//
// A task that finds the lock taken is suspended, not its thread: the waiter's completion is
// queued and resumed, on the waiter's own executor, when the lock is released. The lock may
// be shared by tasks on different io_contexts.
//
// Waiters queue in arrival order. Releasing the lock frees it and wakes the first waiter,
// which then takes it unless a running task took it first; a woken waiter that lost keeps
// its place at the head of the queue. Letting running tasks take a free lock keeps it busy
// while a woken waiter's thread is still being scheduled, instead of leaving it idle for
// that long on every release. A waiter that has waited longer than kStarvation is not
// overtaken again: from then on the lock passes straight from each holder to the first
// waiter, until the queue is empty.
#pragma once

#include <boost/asio/any_completion_handler.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

#include "pkg/coro/task.h"

namespace coro {

class AsyncMutex {
 public:
  // How long a waiter may be overtaken before the lock is handed to waiters in turn.
  static constexpr std::chrono::milliseconds kStarvation{1};

  // Holds the lock until destroyed (or moved from).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mu_(other.mu_) { other.mu_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }

    bool OwnsLock() const { return mu_ != nullptr; }
    // Releases the lock early; a no-op for a guard that holds none.
    void Release();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mu) : mu_(mu) {}
    AsyncMutex* mu_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits, suspended, until it holds the lock.
  coro::Task<Guard> Lock();
  // Takes the lock when it is free and no starving waiter is owed it; an empty guard
  // otherwise.
  Guard TryLock();

  // Number of tasks waiting for the lock right now.
  std::size_t Waiters() const;

 private:
  // One suspended Lock call; lives in that call's coroutine frame.
  struct WaitState {
    std::chrono::steady_clock::time_point since;
    bool handed = false;  // the lock was passed to this waiter with its wake-up
  };
  struct Waiter {
    boost::asio::any_completion_handler<void()> handler;
    WaitState* state;
  };

  // Takes the lock when it is free and no starving waiter is owed it; caller holds mu_.
  bool TakeLocked();
  void Unlock();

  mutable std::mutex mu_;
  bool locked_ = false;
  // A waiter starved: the lock goes to the queue's head on every release until it is empty.
  bool starving_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace coro
