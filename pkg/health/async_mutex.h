// An asynchronous mutual-exclusion lock for coroutines.
//
// A task that finds the lock taken is suspended, not its thread: the waiter's completion is
// queued and resumed, on the waiter's own executor, when the holder releases the lock. The
// lock may be shared by tasks on different io_contexts. Waiters are served first come,
// first served, and the lock passes straight from the holder to the next waiter, so a task
// arriving later cannot overtake one already waiting.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>

namespace health {

class AsyncMutex {
 public:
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

  // Waits, suspended, until the lock is free and takes it.
  boost::asio::awaitable<Guard> Lock();
  // Takes the lock when it is free at once; an empty guard otherwise.
  Guard TryLock();

  // Number of tasks waiting for the lock right now.
  std::size_t Waiters() const;

 private:
  void Unlock();

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<boost::asio::any_completion_handler<void()>> waiters_;
};

}  // namespace health
