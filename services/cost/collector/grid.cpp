#include "services/cost/collector/grid.h"

#include <algorithm>
#include <limits>

#include "pkg/logger/logger.h"

namespace collector {

namespace {

// The interval used when the configured one gives no period.
constexpr absl::Duration kDefaultInterval = absl::Minutes(15);
constexpr absl::Duration kFirstRetry = absl::Seconds(10);

// 2^63 ns: the first duration a signed 64-bit count of nanoseconds cannot hold.
absl::Duration NanosecondLimit() {
  static const absl::Duration kLimit =
      absl::Nanoseconds(std::numeric_limits<int64_t>::max()) + absl::Nanoseconds(1);
  return kLimit;
}

}  // namespace

std::optional<Interval> Interval::Of(absl::Duration d) {
  if (d < absl::Seconds(1) || d >= NanosecondLimit()) return std::nullopt;
  if (d % absl::Seconds(1) != absl::ZeroDuration()) return std::nullopt;
  return Interval(d);
}

Interval Interval::FromMinutes(int64_t minutes) {
  // Beyond what a duration of nanoseconds holds, absl saturates to an infinite duration,
  // which Of refuses like any other period out of range.
  if (minutes > 0 && minutes <= std::numeric_limits<int64_t>::max() / 60) {
    if (std::optional<Interval> interval = Of(absl::Minutes(minutes))) return *interval;
  }
  logger::Error().Msg("Invalid collector interval, using 15m0s");
  return Interval(kDefaultInterval);
}

absl::Time LatestWindowEnd(absl::Time now, Interval interval) {
  const absl::Duration since = now - absl::UnixEpoch();
  absl::Duration rest;
  const int64_t k = absl::IDivDuration(since, interval.duration(), &rest);
  // Division truncates towards zero; before the epoch the grid instant is the lower one.
  const int64_t floor = rest < absl::ZeroDuration() ? k - 1 : k;
  return absl::UnixEpoch() + floor * interval.duration();
}

bool WithinHorizon(absl::Time end, absl::Time now, Interval interval, absl::Duration horizon) {
  return end > now - horizon || end == LatestWindowEnd(now, interval);
}

absl::Duration RetryDelay(int failures) {
  absl::Duration d = kFirstRetry;
  for (int i = 1; i < failures && d < absl::Hours(24 * 365); ++i) d *= 2;
  return d;
}

absl::Time RetryAt(absl::Time now, int failures, Interval interval) {
  return std::min(now + RetryDelay(failures), LatestWindowEnd(now, interval) + interval.duration());
}

std::optional<Skipped> Backlog::Start(const StartState& state, absl::Time now) {
  const absl::Duration step = interval_.duration();
  const absl::Time latest = LatestWindowEnd(now, interval_);
  last_done_ = state.last_done;
  stale_.clear();
  for (const store::WindowRecord& r : state.recorded) {
    if (r.done) continue;
    const DueWindow w{.end = r.end, .attempt = r.attempts, .unfinished = true};
    if (!WithinHorizon(r.end, now, interval_, horizon_)) {
      stale_.push_back(w);
      continue;
    }
    if (r.end > latest) continue;  // not yet ended by this clock: Advance adds it in time
    due_[r.end] = w;
  }
  // The newest grid instant that the horizon leaves out; the latest end never is.
  const absl::Time before_horizon =
      std::min(LatestWindowEnd(now - horizon_, interval_), latest - step);
  const std::optional<absl::Time> floor = state.last_done ? state.last_done : state.newest_sample;
  frontier_ = before_horizon;
  if (!floor) return std::nullopt;
  // A floor between grid instants (a sample of an earlier version) leaves out the window
  // that holds it: its grid instant is the one at or before it.
  const absl::Time after = LatestWindowEnd(*floor, interval_);
  frontier_ = std::max(before_horizon, after);
  if (after >= before_horizon) return std::nullopt;
  return Skipped{
      .first = after + step, .last = before_horizon, .count = (before_horizon - after) / step};
}

std::vector<DueWindow> Backlog::Advance(absl::Time now) {
  const absl::Time latest = LatestWindowEnd(now, interval_);
  for (absl::Time end = frontier_ + interval_.duration(); end <= latest;
       end += interval_.duration()) {
    due_.try_emplace(end, DueWindow{.end = end});
  }
  frontier_ = std::max(frontier_, latest);
  std::vector<DueWindow> expired;
  for (auto it = due_.begin(); it != due_.end();) {
    if (WithinHorizon(it->first, now, interval_, horizon_)) {
      ++it;
      continue;
    }
    expired.push_back(it->second);
    it = due_.erase(it);
  }
  return expired;
}

std::optional<DueWindow> Backlog::Next(absl::Time now) const {
  for (const auto& [end, w] : due_) {
    if (w.retry_at <= now) return w;
  }
  return std::nullopt;
}

absl::Time Backlog::WakeAt(absl::Time now) const {
  absl::Time wake = LatestWindowEnd(now, interval_) + interval_.duration();
  for (const auto& [end, w] : due_) wake = std::min(wake, w.retry_at);
  return wake;
}

void Backlog::Done(absl::Time end) {
  due_.erase(end);
  if (!last_done_ || end > *last_done_) last_done_ = end;
}

void Backlog::Failed(absl::Time end, absl::Time now, bool recorded, bool unfinished) {
  auto it = due_.find(end);
  if (it == due_.end()) return;
  DueWindow& w = it->second;
  ++w.failures;
  if (recorded) ++w.attempt;
  w.unfinished = unfinished;
  w.retry_at = RetryAt(now, w.failures, interval_);
}

}  // namespace collector
