// The connection pool behind a handle.
//
// Bookkeeping (open count, idle list, waiters) sits under one std::mutex that is held for
// bookkeeping only, never across a co_await. A statement that finds every slot taken
// queues a waiter: a timer on the waiting coroutine's own executor that expires after
// slot_timeout. Whoever frees a slot hands it (with its connection, or as the right to dial
// a new one) to the first waiter and cancels that waiter's timer by posting to the
// waiter's executor, so every coroutine resumes on its own thread.
//
// Connections stay with the threads that use them where the pool allows: a statement takes
// an idle connection already registered with its own executor before any other, and a
// freed connection goes to a waiter on its own executor before the first waiter in line,
// unless that one has waited kFairWait already. Moving a connection to another io_context
// costs four system calls and a wake-up of the other thread; under load most statements
// then need neither.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/connection.h"
#include "pkg/coro/task.h"

namespace clickhouse {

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
  // Takes a connection back: kept (or handed to a waiter) when `reusable`, else closed.
  void Release(std::unique_ptr<Connection> conn, bool reusable);

  PoolStats Stats() const;
  // The handshake facts of the most recent connection, if one was ever made.
  std::optional<ServerInfo> LastServerInfo() const;

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex)
        : timer(ex), since(std::chrono::steady_clock::now()) {}
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point since;
    bool granted = false;               // under mu_
    std::unique_ptr<Connection> conn;   // granted with a connection, or empty: dial
  };

  // Gives the freed slot (with `conn`, possibly empty) to the first waiter. Requires mu_.
  // Returns false when nobody waits.
  bool GrantLocked(std::unique_ptr<Connection>& conn);
  // An idle connection, one on `ex` if there is one. Requires mu_ and a non-empty idle_.
  std::unique_ptr<Connection> TakeIdleLocked(const boost::asio::any_io_executor& ex);
  bool Expired(const Connection& c) const;

  Options options_;
  mutable std::mutex mu_;
  int open_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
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
    conn_->ClearDeadline();
    const bool reusable = !conn_->broken();
    pool_->Release(std::move(conn_), reusable);
  }
  // Closes the connection and frees its slot.
  void Discard() {
    if (conn_) pool_->Release(std::move(conn_), false);
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace clickhouse
