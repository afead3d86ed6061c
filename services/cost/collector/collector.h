// The metrics collector: prices every collection window of each active VIN exactly once and
// writes one cost sample per VIN and window into the local store.
//
// Windows lie on a fixed grid (grid.h). At start and after each cycle the collector works
// out the due windows from the collected-windows table (store.h) and collects them oldest
// first, each as a cycle of its own with its own log line; then it waits for the next grid
// instant. A restart inside a window therefore collects nothing new, a collector that was
// down collects the windows it missed, and an empty store is filled back as far as the
// horizon reaches.
//
// A cycle records its attempt as started, reads the per-VIN message counts of the window as
// they arrive, prices each block with the cost model, writes the samples with one insert
// that sends them block by block, and records the window done. While further windows are
// due (a catch-up), a cycle asks the remote store for the next window's counts as it starts,
// so that the remote works them out meanwhile; the result waits on the server until read. A cycle
// that fails (the fetch, the insert, the table's records) keeps the window due: it is tried again
// after 10 s, doubling, never later than the next grid instant, until it is done or leaves the
// horizon (said once, at error level). The newer windows do not wait for it. A window that
// an attempt may have stored part of (a failure part-way, or a process killed at any
// moment) is cleared of those samples before it is collected again, so none is stored
// twice; until it is done the reports leave it out.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "pkg/coro/context.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "services/cost/collector/grid.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/store/store.h"

namespace collector {

// When the collector collects.
struct Schedule {
  Interval interval = Interval::FromMinutes(15);
  // How far back windows stay due: those that end within it before now (and always the
  // latest one that has ended).
  absl::Duration backfill = absl::Hours(24);
};

// Runs the collector on `store` with `prices` for the rest of the process: the start line
// "Starting metrics collector with <interval> interval", then the windows as they come
// due. Returns only once `stop` is cancelled, after the cycle in hand has ended.
coro::Task<void> StartMetricsCollector(store::Store store, Schedule schedule,
                                       costmodel::PriceList prices, coro::Context stop = {});

// What one cycle did.
struct CycleResult {
  bool done = false;        // the window is done (its samples stored, or none was active)
  bool recorded = false;    // the attempt took its number: its start is recorded, or may be
  bool unfinished = false;  // samples of the window may be stored that no done record covers
};

// One collection cycle: attempt `window.attempt` at the window ending at `window.end`,
// first clearing it when `window.unfinished`, its samples priced at `prices` for
// `interval`. Every failure is logged with the window and ends the cycle. While the store's
// tables wait to be created (Store::TablesPending), the cycle first tries to create them; a
// failure is logged and the cycle goes on. `fetched`, when given, is the window's activity
// as Store::StreamActiveVins gave it (asked for ahead, while the window before was
// collected); otherwise the cycle asks for it after recording its start.
coro::Task<CycleResult> CollectMetrics(
    const store::Store& store, const DueWindow& window, Interval interval,
    const costmodel::PriceList& prices,
    std::optional<std::expected<store::ActivityStream, errors::Error>> fetched = std::nullopt);

// The loop itself, for tests: what StartMetricsCollector runs over the store.
namespace internal {

// How the loop reads where the collected windows stand, runs one window's cycle, and clears
// a window it will not collect again that an attempt may have stored part of (when set).
struct Loop {
  std::function<coro::Task<std::expected<StartState, errors::Error>>(absl::Time now)> read_state;
  std::function<coro::Task<CycleResult>(const DueWindow& window)> cycle;
  std::function<coro::Task<void>(DueWindow window)> clear_given_up;
};

// Reads the start state (again after 10 s, doubling, while that fails, with the error line
// "Failed to read the collected windows"), says what it found ("Read the collected
// windows", with "windows_due" and "last_done_window"), then runs the due windows' cycles
// oldest first and waits between them as StartMetricsCollector says. A window given up on
// (at start, or as it leaves the horizon) that may hold samples goes to clear_given_up. A
// cycle that throws
// is logged ("Collection cycle failed", with the window and the exception's text) and
// counts as a failed attempt that may have stored part of its window. Returns once `stop`
// is cancelled, after the cycle in hand.
coro::Task<void> RunWindows(Schedule schedule, Loop loop, coro::Context stop);

}  // namespace internal

}  // namespace collector
