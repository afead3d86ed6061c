// What the logger tells an observer about its lines, for metrics.
#pragma once

#include <cstdint>

#include "pkg/logger/logger.h"

namespace logger {

class Observer {
 public:
  virtual ~Observer() = default;

  // A line at `level` was queued for writing. Called on the logging thread, from every
  // thread at once: it must be cheap, must not block and must not log.
  virtual void Line(Level level) = 0;
  // Why lines were not written.
  enum class DropReason {
    kRingOverflow,  // the writer fell a whole ring behind and the oldest unwritten were lost
    kRepeatLimit,   // more lines of one kind in a second than the repeat limit lets through
  };
  // `lines` lines were not written, for `reason`. Called on the writer's thread for a ring
  // overflow, on the logging thread for the repeat limit; must be cheap and must not log.
  virtual void Dropped(DropReason reason, uint64_t lines) = 0;
};

// Makes `observer` (which must live as long as the process) the one that is told; null
// tells nobody. Set it at start-up: lines sent before are not told.
void SetObserver(Observer* observer);

}  // namespace logger
