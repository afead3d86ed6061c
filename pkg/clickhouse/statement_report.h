// Statements as the handle's observer sees them: one report a statement, from its request
// for a connection to its end.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "pkg/clickhouse/observer.h"

namespace clickhouse {

// Tells the handle's observer of one statement, once: explicitly with its outcome, or when
// dropped with `dropped_ok` (a result abandoned midway is no failure; a batch never sent is).
class StatementReport {
 public:
  StatementReport() = default;
  StatementReport(std::shared_ptr<Observer> observer, StatementKind kind, bool dropped_ok)
      : observer_(std::move(observer)),
        kind_(kind),
        dropped_ok_(dropped_ok),
        start_(std::chrono::steady_clock::now()) {}
  StatementReport(StatementReport&& o) noexcept { *this = std::move(o); }
  StatementReport& operator=(StatementReport&& o) noexcept {
    if (this != &o) {
      Done(dropped_ok_);
      observer_ = std::move(o.observer_);
      kind_ = o.kind_;
      dropped_ok_ = o.dropped_ok_;
      start_ = o.start_;
    }
    return *this;
  }
  ~StatementReport() { Done(dropped_ok_); }

  void Done(bool ok) {
    if (!observer_) return;
    observer_->StatementDone(kind_, ok, std::chrono::steady_clock::now() - start_);
    observer_.reset();
  }

 private:
  std::shared_ptr<Observer> observer_;
  StatementKind kind_ = StatementKind::kQuery;
  bool dropped_ok_ = true;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace clickhouse
