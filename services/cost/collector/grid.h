// The collection windows: the fixed grid their ends lie on, the horizon that makes them due,
// when a failed one is tried again, and the backlog of the windows due, oldest first.
//
// A window ends at an instant k x interval since the Unix epoch (UTC): at the default 15
// minutes, :00, :15, :30 and :45 of every hour. Its samples carry that instant, count each
// VIN's messages in the 15 minutes up to it (open at the start, closed at the end) and are
// priced for one interval. A window is due once its end has passed, until it is done or
// leaves the back-fill horizon: it must end within the horizon before now, or be the latest
// end that has passed (so that a horizon of zero still collects that one).
//
// Nothing here reads a clock or a store: the collector hands in the instants and what the
// collected-windows table holds, and asks what to collect next.
#pragma once

#include <absl/time/time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "services/cost/store/store.h"

namespace collector {

// The collection interval: a whole number of seconds, at least one, and less than 2^63 ns,
// so that window ends fall on whole seconds as the samples' timestamps store them.
class Interval {
 public:
  // `minutes` whole minutes. A number of minutes that gives no such period (zero, negative,
  // or too many nanoseconds for 64 bits) gives 15 minutes instead and logs the error line
  // "Invalid collector interval, using 15m0s".
  static Interval FromMinutes(int64_t minutes);
  // `d`, when it is such a period.
  [[nodiscard]] static std::optional<Interval> Of(absl::Duration d);

  absl::Duration duration() const { return duration_; }

 private:
  explicit Interval(absl::Duration d) : duration_(d) {}
  absl::Duration duration_;
};

// The end of the latest window that has ended at `now`: the grid instant at or before it.
absl::Time LatestWindowEnd(absl::Time now, Interval interval);

// Whether the window ending at `end` is within the horizon at `now`: it ends after
// now - `horizon`, or it is the latest window that has ended.
bool WithinHorizon(absl::Time end, absl::Time now, Interval interval, absl::Duration horizon);

// The pause after a window's `failures`th failed attempt in a row: 10 s, doubling with each
// failure (saturating).
absl::Duration RetryDelay(int failures);
// When a window that failed for the `failures`th time at `now` is tried again: after
// RetryDelay, but never later than the next grid instant, when newer windows come due.
absl::Time RetryAt(absl::Time now, int failures, Interval interval);

// A window that is due, and what its next attempt needs to know.
struct DueWindow {
  absl::Time end;
  uint32_t attempt = 0;     // the number the next attempt records
  bool unfinished = false;  // an earlier attempt may have stored rows: clear them first
  int failures = 0;         // failed attempts in a row in this process
  absl::Time retry_at = absl::InfinitePast();  // not tried before then
};

// What the collected-windows table says when the collector starts.
struct StartState {
  // The windows recorded with an end after the horizon's start, oldest first.
  std::vector<store::WindowRecord> recorded;
  // The end of the newest done window, however old.
  std::optional<absl::Time> last_done;
  // Without a done window: the newest sample the store holds (written before the table
  // existed, by an earlier version or another tool), so that the collector goes on after it
  // instead of pricing again what it covers.
  std::optional<absl::Time> newest_sample;
};

// The windows the horizon left out when the collector started: the grid instants after
// the last done window (or the newest sample) that were out of the horizon already.
struct Skipped {
  absl::Time first;
  absl::Time last;
  int64_t count = 0;
};

// The windows that are due, oldest first, and the grid instant up to which every one has
// been looked at.
class Backlog {
 public:
  Backlog(Interval interval, absl::Duration horizon) : interval_(interval), horizon_(horizon) {}

  // Starts from what the table says at `now`: the windows recorded and not done that are
  // within the horizon are due, marked unfinished; the grid instants after the last done
  // window (or the newest sample) are due from Advance on. Returns the windows after that
  // which the horizon leaves out.
  std::optional<Skipped> Start(const StartState& state, absl::Time now);
  // The windows recorded and not done that Start found already out of the horizon, marked
  // unfinished: never collected again, but what an attempt stored of them is to be cleared.
  const std::vector<DueWindow>& stale() const { return stale_; }

  // Adds the windows that have ended by `now` and takes out those that left the horizon,
  // which it returns, oldest first.
  std::vector<DueWindow> Advance(absl::Time now);

  // The oldest window whose attempt may run at `now`.
  std::optional<DueWindow> Next(absl::Time now) const;
  // When something may next be ready: the next grid instant, or an earlier retry.
  absl::Time WakeAt(absl::Time now) const;

  // The attempt at `end` succeeded: the window is no longer due.
  void Done(absl::Time end);
  // The attempt at `end` failed at `now`. `recorded`: it took its attempt number (it
  // recorded its start, or may have); `unfinished`: rows of the window may be stored.
  void Failed(absl::Time end, absl::Time now, bool recorded, bool unfinished);

  std::size_t size() const { return due_.size(); }
  // The end of the newest window done, from the table or since.
  std::optional<absl::Time> last_done() const { return last_done_; }

 private:
  Interval interval_;
  absl::Duration horizon_;
  std::map<absl::Time, DueWindow> due_;
  std::vector<DueWindow> stale_;
  absl::Time frontier_ = absl::InfinitePast();  // every grid instant up to it is looked at
  std::optional<absl::Time> last_done_;
};

}  // namespace collector
