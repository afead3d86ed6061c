// A wake-up for one waiting task, and the resumption that every suspension of this folder
// ends with.
//
// A Waker lets one task wait until some other party, on any thread, says that something
// changed: Wait suspends the task (never its thread) until Wake is called. A Wake with
// nobody waiting is kept for the next Wait, so no wake-up is lost between checking a
// condition and waiting for it. The waiter is resumed on its own executor, never inside the
// caller of Wake.
#pragma once

#include <boost/asio/any_completion_handler.hpp>

#include <mutex>
#include <optional>

#include "pkg/coro/task.h"

namespace coro {

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Returns at once when a Wake is kept, consuming it; otherwise suspends until the next
  // Wake. One task at a time may wait.
  Task<void> Wait();
  // Resumes the waiting task, or keeps the wake-up for the next Wait.
  void Wake();

 private:
  std::mutex mu_;
  bool woken_ = false;
  std::optional<boost::asio::any_completion_handler<void()>> waiter_;
};

// Runs a suspended task's completion on the executor associated with it, never inside the
// caller: whoever releases a waiter, from whatever thread, does not run the waiter's code on
// its own stack.
void ResumeOnItsExecutor(boost::asio::any_completion_handler<void()> handler);

}  // namespace coro
