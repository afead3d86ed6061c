/*
 * Derives contexts by copying, so each copy shares the stop state and only its deadline differs;
 * cancellation reaches observers through that state, while expiry is found by reading the clock
 * when asked.
 */
#include "pkg/coro/context.h"

#include <utility>

namespace coro {

const errors::Error& ErrCancelled() {
  // Never deleted, so the reference stays valid even during static destruction.
  static const errors::Error* err = new errors::Error(errors::New("context cancelled"));
  return *err;
}

const errors::Error& ErrDeadlineExceeded() {
  static const errors::Error* err = new errors::Error(errors::New("context deadline exceeded"));
  return *err;
}

Context Context::Cancellable() {
  Context c;
  c.source_ = std::stop_source();
  return c;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  const Clock::time_point now = Clock::now();
  // Compares with the room left on the clock, since now + timeout could itself overflow.
  if (timeout >= Clock::time_point::max() - now) return WithDeadline(Clock::time_point::max());
  return WithDeadline(now + timeout);
}

errors::Error Context::Err() const {
  if (Cancelled()) return ErrCancelled();
  if (Expired()) return ErrDeadlineExceeded();
  return {};
}

void Context::Cancel() const {
  std::stop_source source = source_;  // request_stop is not const; the copy shares the signal
  source.request_stop();
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  if (!source_.stop_possible()) return r;
  // Heap-allocated because a stop_callback cannot move but a Registration can; construction runs
  // fn right here if already cancelled.
  r.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(source_.get_token(),
                                                                            std::move(fn));
  return r;
}

}  // namespace coro
