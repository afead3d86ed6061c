// The connection pool behind a handle.
//
// Bookkeeping (open count, idle list, waiters) sits under one std::mutex that is held for
// bookkeeping only, never across a co_await or a resumption. A statement that finds every
// slot taken queues a waiter and suspends; whoever frees a slot hands it (with its
// connection, or as the right to dial a new one) to a waiter and resumes it on the waiter's
// own thread: at once, inside the release, when the release runs there (a statement that
// ended cleanly), else by posting to that thread. A waiter's slot_timeout is kept by one
// timer per thread for all of its waiters, armed for the earliest of them and never
// cancelled by a hand-over, so a hand-over costs no timer operation and, on its own thread,
// no trip through the scheduler.
//
// Connections stay with the threads that use them where the pool allows: a statement takes
// an idle connection already registered with its own executor before any other, and a
// freed connection goes to a waiter on its own executor before the first waiter in line,
// unless that one has waited kFairWait already. Moving a connection to another io_context
// costs four system calls and a wake-up of the other thread; under load most statements
// then need neither. A connection handed straight from a statement that ended cleanly to a
// waiter is not probed for a close by the server (the probe is a system call, and the
// connection was in use a moment ago); one taken from the idle list is.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/clickhouse/client_types.h"
#include "pkg/clickhouse/connection.h"
#include "pkg/coro/task.h"

namespace clickhouse {

class PooledConn;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Options options) : options_(std::move(options)) {}
  ~Pool();

  const Options& options() const { return options_; }

  // A connection on the calling coroutine's executor, ready for a statement: an idle one
  // that is still sound, else a new one once a slot is free. With a deadline, the wait for
  // a slot and the dial both end by it (each also within its own time-out).
  [[nodiscard]] coro::Task<Result<PooledConn>> Acquire(
      std::optional<absl::Time> deadline = std::nullopt);
  // Takes a connection back: kept (or handed to a waiter) when `reusable`, else closed. With
  // `resume_here`, a waiter on the calling thread is resumed before this returns (only from
  // a coroutine's plain code, never from a destructor); otherwise it is posted.
  void Release(std::unique_ptr<Connection> conn, bool reusable, bool resume_here = false);

  PoolStats Stats() const;
  // The handshake facts of the most recent connection, if one was ever made.
  std::optional<ServerInfo> LastServerInfo() const;

 private:
  struct Waiter {
    Waiter(boost::asio::any_io_executor ex, std::chrono::steady_clock::time_point expiry)
        : ex(std::move(ex)), since(std::chrono::steady_clock::now()), expiry(expiry) {}
    boost::asio::any_io_executor ex;
    std::chrono::steady_clock::time_point since, expiry;
    // All under mu_.
    bool granted = false;
    bool timed_out = false;
    std::unique_ptr<Connection> conn;  // granted with a connection, or empty: dial
    // Set while the waiter is suspended. (any_completion_handler cannot be move-assigned.)
    std::optional<boost::asio::any_completion_handler<void()>> resume;
  };
  // The slot time-outs of one thread's waiters. Only that thread touches `timer`.
  struct SlotTimer {
    explicit SlotTimer(const boost::asio::any_io_executor& ex) : ex(ex), timer(ex) {}
    boost::asio::any_io_executor ex;
    boost::asio::steady_timer timer;
    bool armed = false;  // under mu_
    std::chrono::steady_clock::time_point at;
  };
  // A waiter to resume once mu_ is released.
  struct Wake {
    std::shared_ptr<Waiter> waiter;
    std::optional<boost::asio::any_completion_handler<void()>> resume;
  };

  // Gives the freed slot (with `conn`, possibly empty) to a waiter. Requires mu_. Returns
  // nothing when nobody waits.
  std::optional<Wake> GrantLocked(std::unique_ptr<Connection>& conn);
  // Resumes a granted waiter; `here` as for Release.
  static void Resume(Wake wake, bool here);
  // An idle connection, one on `ex` if there is one. Requires mu_ and a non-empty idle_.
  std::unique_ptr<Connection> TakeIdleLocked(const boost::asio::any_io_executor& ex);
  // Makes the timer of `ex` fire by `at`. Requires mu_; runs on ex's thread.
  void ArmSlotTimerLocked(const boost::asio::any_io_executor& ex,
                          std::chrono::steady_clock::time_point at);
  void OnSlotTimer(SlotTimer& t);
  // Cancels the slot timer of `ex` on its thread, unless a waiter there needs it by then.
  void DisarmSlotTimer(const boost::asio::any_io_executor& ex);
  bool Expired(const Connection& c) const;

  Options options_;
  mutable std::mutex mu_;
  int open_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::unique_ptr<SlotTimer>> slot_timers_;
  uint64_t dialled_ = 0, stale_dropped_ = 0, expired_closed_ = 0, moved_ = 0;
  std::optional<ServerInfo> server_info_;
};

// A connection checked out of the pool. Returned as reusable only when the holder says the
// exchange completed cleanly (Done); otherwise closed when this goes away.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept {
    if (this != &o) {
      Discard();
      pool_ = std::move(o.pool_);
      conn_ = std::move(o.conn_);
    }
    return *this;
  }
  ~PooledConn() { Discard(); }

  explicit operator bool() const { return conn_ != nullptr; }
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

  // The exchange ended cleanly: back to the pool (unless it is broken).
  void Done() {
    if (!conn_) return;
    (void)conn_->EndStatement();
    conn_->ClearDeadline();
    const bool reusable = !conn_->broken();
    pool_->Release(std::move(conn_), reusable, /*resume_here=*/true);
  }
  // Closes the connection and frees its slot; unless its statement was cancelled and the
  // server ended the reply, which leaves it as fit for reuse as a clean end does.
  void Discard() {
    if (!conn_) return;
    const bool reusable = conn_->EndStatement();
    if (reusable) conn_->ClearDeadline();
    pool_->Release(std::move(conn_), reusable);
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace clickhouse
