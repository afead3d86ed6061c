// What a handle tells an observer about its statements and its pool, for metrics. Called on
// the thread of the statement's coroutine, so an implementation must be cheap, must not
// block and must be safe to call from every thread at once.
#pragma once

#include <chrono>

namespace clickhouse {

// The kind of a statement as an observer sees it.
enum class StatementKind {
  kQuery,   // Query, QueryRow
  kExec,    // Exec
  kInsert,  // a batch insert, from PrepareBatch to the end of Send
  kPing,    // Ping
};

class Observer {
 public:
  virtual ~Observer() = default;

  // A statement ended, with success or an error, `elapsed` after it asked for a connection.
  virtual void StatementDone(StatementKind kind, bool ok, std::chrono::nanoseconds elapsed) = 0;
  // A statement found every slot of the pool taken and waits for one.
  virtual void SlotWait() = 0;
  // A wait for a slot ended with the time-out.
  virtual void SlotWaitTimedOut() = 0;
};

}  // namespace clickhouse
