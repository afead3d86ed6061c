// A deadline and a cancellation signal, as one value handed down the calls that do one
// piece of work (an HTTP request, the store statements that answer it).
//
// A Context says whether the work is still wanted. It is cancelled when someone says so (a
// client that closed its connection), and it has expired once its deadline, if it has one,
// has passed. No timer runs for the deadline: whoever waits on the work's behalf bounds the
// wait by it (a store connection's read, a wait for a pool slot) and, finding it passed,
// fails with ErrDeadlineExceeded(). Cancellation is a signal: OnCancel registers an observer
// that runs when it fires.
//
// Copies are cheap (one reference-counted pointer and a time point) and share the signal; a
// copy may carry an earlier deadline (WithDeadline). The signal is safe across threads and
// io_contexts: Cancel may be called from any thread and any number of times (the first call
// counts), and each observer runs exactly once, or never if its registration ends first. An
// observer runs on the thread that cancels, or at once on the registering thread when the
// context is cancelled already; one that is to act on an io_context posts its work there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "pkg/errors/errors.h"

namespace coro {

// The error of work whose context was cancelled: "context cancelled".
const errors::Error& ErrCancelled();
// The error of work whose context's deadline passed: "context deadline exceeded".
const errors::Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // An observer registered with OnCancel. Destroying it (or assigning over it) ends the
  // registration: once that returns, the observer is not running (the end waits for a run
  // on another thread to finish) and will never run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;

    // Whether an observer is registered (it may have run already).
    bool active() const { return callback_ != nullptr; }

   private:
    friend class Context;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
  };

  // The background context: never cancelled, no deadline. Holds nothing.
  Context() = default;
  // A context with a signal of its own and no deadline.
  static Context Cancellable();

  // This context (the same signal) with `deadline`, or with its own when that is earlier.
  Context WithDeadline(Clock::time_point deadline) const;
  // WithDeadline of now + `timeout` (the far future when that is beyond the clock).
  Context WithTimeout(Clock::duration timeout) const;

  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  bool Cancelled() const { return source_.stop_requested(); }
  // Whether the deadline has passed.
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool Done() const { return Cancelled() || Expired(); }
  // ErrCancelled() once cancelled, else ErrDeadlineExceeded() once expired, else absent.
  errors::Error Err() const;

  // Fires the signal; only the first call has an effect, and none on a context without one.
  void Cancel() const;

  // Registers `fn` to run once when the signal fires (see above). A context without a signal
  // never runs it and gives an inactive registration.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  std::stop_source source_{std::nostopstate};
  std::optional<Clock::time_point> deadline_;
};

}  // namespace coro
