#include "pkg/clickhouse/pool.h"

#include <absl/time/clock.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace clickhouse {

namespace asio = boost::asio;

Pool::~Pool() = default;

bool Pool::Expired(const Connection& c) const {
  return absl::Now() - c.created() >= options_.conn_max_lifetime;
}

namespace {

// How long the first waiter in line may be passed over for waiters on the thread where a
// connection was freed: about one statement's time, so that keeping connections on their
// threads never turns into starving another thread.
constexpr auto kFairWait = std::chrono::milliseconds(20);

}  // namespace

std::unique_ptr<Connection> Pool::TakeIdleLocked(const asio::any_io_executor& ex) {
  auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                         [&ex](const std::unique_ptr<Connection>& c) { return c->executor() == ex; });
  if (it == idle_.rend()) it = idle_.rbegin();  // the most recently used one
  std::unique_ptr<Connection> conn = std::move(*it);
  idle_.erase(std::next(it).base());
  return conn;
}

bool Pool::GrantLocked(std::unique_ptr<Connection>& conn) {
  if (waiters_.empty()) return false;
  auto chosen = waiters_.begin();
  if (conn && std::chrono::steady_clock::now() - waiters_.front()->since < kFairWait) {
    auto local = std::find_if(waiters_.begin(), waiters_.end(), [&conn](const auto& w) {
      return w->timer.get_executor() == conn->executor();
    });
    if (local != waiters_.end()) chosen = local;
  }
  std::shared_ptr<Waiter> w = std::move(*chosen);
  waiters_.erase(chosen);
  w->granted = true;
  w->conn = std::move(conn);
  // Wake the waiter on its own executor. Moving the expiry into the past (rather than
  // cancelling) also covers a wait that has not started yet.
  asio::post(w->timer.get_executor(),
             [w] { w->timer.expires_at(asio::steady_timer::time_point::min()); });
  return true;
}

coro::Task<Result<PooledConn>> Pool::Acquire(std::optional<absl::Time> deadline) {
  const auto ex = co_await asio::this_coro::executor;
  // What is left of the deadline, capped by `own`.
  auto within = [&deadline](absl::Duration own) {
    return deadline ? std::clamp(*deadline - absl::Now(), absl::ZeroDuration(), own) : own;
  };
  const absl::Duration slot_wait = within(options_.slot_timeout);
  std::shared_ptr<Pool> self = shared_from_this();
  std::unique_ptr<Connection> conn;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      conn = TakeIdleLocked(ex);
    } else if (open_ < options_.max_open_conns) {
      ++open_;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      waiter->timer.expires_after(absl::ToChronoNanoseconds(slot_wait));
      waiters_.push_back(waiter);
    }
  }
  if (waiter) {
    if (options_.observer) options_.observer->SlotWait();
    (void)co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (!waiter->granted) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
      if (options_.observer) options_.observer->SlotWaitTimedOut();
      co_return std::unexpected(ClientError(
          "no free connection to " + options_.addr + " within " +
          timeutil::FormatDuration(slot_wait) + " (" +
          std::to_string(options_.max_open_conns) + " in use)"));
    }
    conn = std::move(waiter->conn);
  }

  // From here on this coroutine holds one slot, with or without a connection in it.
  while (conn) {
    bool sound = false;
    if (Expired(*conn)) {
      std::lock_guard lock(mu_);
      ++expired_closed_;
    } else {
      const bool moving = conn->executor() != ex;
      sound = !conn->Rebind(ex) && !conn->Stale();
      std::lock_guard lock(mu_);
      if (moving) ++moved_;
      if (!sound) ++stale_dropped_;
    }
    if (sound) co_return PooledConn(std::move(self), std::move(conn));
    conn.reset();
    // Try the next idle one; it brings its own slot, so ours is given up.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      conn = TakeIdleLocked(ex);
      --open_;
    }
  }

  Result<std::unique_ptr<Connection>> dialled;
  if (deadline) {
    Options bounded = options_;
    bounded.dial_timeout = within(options_.dial_timeout);
    dialled = co_await Connection::Dial(bounded, ex);
  } else {
    dialled = co_await Connection::Dial(options_, ex);
  }
  std::lock_guard lock(mu_);
  if (!dialled) {
    std::unique_ptr<Connection> none;
    if (!GrantLocked(none)) --open_;
    co_return std::unexpected(dialled.error());
  }
  ++dialled_;
  server_info_ = (*dialled)->server();
  co_return PooledConn(std::move(self), std::move(*dialled));
}

void Pool::Release(std::unique_ptr<Connection> conn, bool reusable) {
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lock(mu_);
    if (reusable && conn && !conn->broken()) {
      if (!Expired(*conn)) {
        if (GrantLocked(conn)) return;
        if (static_cast<int>(idle_.size()) < options_.max_idle_conns) {
          idle_.push_back(std::move(conn));
          return;
        }
      } else {
        ++expired_closed_;
      }
    }
    to_close = std::move(conn);
    std::unique_ptr<Connection> none;
    if (!GrantLocked(none)) --open_;
  }
  // Closed outside the lock.
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.waiting = static_cast<int>(waiters_.size());
  s.dialled = dialled_;
  s.stale_dropped = stale_dropped_;
  s.expired_closed = expired_closed_;
  s.moved = moved_;
  return s;
}

std::optional<ServerInfo> Pool::LastServerInfo() const {
  std::lock_guard lock(mu_);
  return server_info_;
}

}  // namespace clickhouse
