#include "pkg/clickhouse/pool.h"

#include <absl/time/clock.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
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
  auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&ex](const std::unique_ptr<Connection>& c) {
    return c->executor() == ex;
  });
  if (it == idle_.rend()) it = idle_.rbegin();  // the most recently used one
  std::unique_ptr<Connection> conn = std::move(*it);
  idle_.erase(std::next(it).base());
  return conn;
}

std::optional<Pool::Wake> Pool::GrantLocked(std::unique_ptr<Connection>& conn) {
  if (waiters_.empty()) return std::nullopt;
  auto chosen = waiters_.begin();
  if (conn && std::chrono::steady_clock::now() - waiters_.front()->since < kFairWait) {
    auto local = std::find_if(waiters_.begin(), waiters_.end(),
                              [&conn](const auto& w) { return w->ex == conn->executor(); });
    if (local != waiters_.end()) chosen = local;
  }
  Wake wake{std::move(*chosen), std::nullopt};
  waiters_.erase(chosen);
  Waiter& w = *wake.waiter;
  w.granted = true;
  w.conn = std::move(conn);
  // A waiter that has not suspended yet finds itself granted when it does.
  if (w.resume) {
    wake.resume.emplace(std::move(*w.resume));
    w.resume.reset();
  }
  return wake;
}

void Pool::Resume(Wake wake, bool here) {
  if (!wake.resume) return;
  const asio::any_io_executor ex = wake.waiter->ex;
  // dispatch runs the waiter at once when this thread runs its executor, and posts it
  // there otherwise.
  if (here) {
    asio::dispatch(ex, std::move(*wake.resume));
  } else {
    asio::post(ex, std::move(*wake.resume));
  }
}

void Pool::ArmSlotTimerLocked(const asio::any_io_executor& ex,
                              std::chrono::steady_clock::time_point at) {
  auto it = std::find_if(slot_timers_.begin(), slot_timers_.end(),
                         [&ex](const auto& t) { return t->ex == ex; });
  if (it == slot_timers_.end()) {
    slot_timers_.push_back(std::make_unique<SlotTimer>(ex));
    it = std::prev(slot_timers_.end());
  }
  SlotTimer& t = **it;
  // An armed timer that fires earlier re-arms itself for the waiters left then.
  if (t.armed && t.at <= at) return;
  t.armed = true;
  t.at = at;
  t.timer.expires_at(at);  // a wait already pending ends as cancelled, and is ignored
  t.timer.async_wait([weak = weak_from_this(), timer = &t](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnSlotTimer(*timer);
  });
}

void Pool::DisarmSlotTimer(const asio::any_io_executor& ex) {
  // On the timer's own thread, which is this one when the release runs there.
  asio::dispatch(ex, [weak = weak_from_this(), ex] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    auto t = std::find_if(self->slot_timers_.begin(), self->slot_timers_.end(),
                          [&ex](const auto& t) { return t->ex == ex; });
    if (t == self->slot_timers_.end() || !(*t)->armed) return;
    // Unless a waiter has come since.
    for (const auto& w : self->waiters_) {
      if (w->ex == ex) return;
    }
    (*t)->armed = false;
    (*t)->timer.cancel();
  });
}

void Pool::OnSlotTimer(SlotTimer& t) {
  std::vector<std::shared_ptr<Waiter>> late;
  {
    std::lock_guard lock(mu_);
    t.armed = false;
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->ex != t.ex) {
        ++it;
      } else if ((*it)->expiry <= now) {
        (*it)->timed_out = true;
        late.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        next = std::min(next, (*it)->expiry);
        ++it;
      }
    }
    if (next != std::chrono::steady_clock::time_point::max()) ArmSlotTimerLocked(t.ex, next);
  }
  // This is the waiters' own thread, and no coroutine of theirs is running.
  for (auto& w : late) {
    std::optional<asio::any_completion_handler<void()>> resume;
    {
      std::lock_guard lock(mu_);
      if (w->resume) {
        resume.emplace(std::move(*w->resume));
        w->resume.reset();
      }
    }
    if (resume) std::move (*resume)();
  }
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
      waiter = std::make_shared<Waiter>(
          ex, std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(slot_wait));
      waiters_.push_back(waiter);
      ArmSlotTimerLocked(ex, waiter->expiry);
    }
  }
  // A connection handed over by a statement that ended cleanly on it is used as it is.
  bool handed_over = false;
  if (waiter) {
    if (options_.observer) options_.observer->SlotWait();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &waiter](auto handler) {
          std::unique_lock lock(mu_);
          if (waiter->granted || waiter->timed_out) {
            lock.unlock();
            asio::post(waiter->ex, std::move(handler));
            return;
          }
          waiter->resume.emplace(std::move(handler));
        },
        asio::use_awaitable);
    std::lock_guard lock(mu_);
    if (!waiter->granted) {
      if (options_.observer) options_.observer->SlotWaitTimedOut();
      co_return std::unexpected(ClientError("no free connection to " + options_.addr + " within " +
                                            timeutil::FormatDuration(slot_wait) + " (" +
                                            std::to_string(options_.max_open_conns) + " in use)"));
    }
    conn = std::move(waiter->conn);
    handed_over = conn != nullptr;
  }

  // From here on this coroutine holds one slot, with or without a connection in it.
  while (conn) {
    bool sound = false;
    if (Expired(*conn)) {
      std::lock_guard lock(mu_);
      ++expired_closed_;
    } else {
      const bool moving = conn->executor() != ex;
      sound = !conn->Rebind(ex) && (handed_over ? conn->Clean() : !conn->Stale());
      std::lock_guard lock(mu_);
      if (moving) ++moved_;
      if (!sound) ++stale_dropped_;
    }
    if (sound) co_return PooledConn(std::move(self), std::move(conn));
    conn.reset();
    handed_over = false;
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
  std::optional<Wake> wake;
  {
    std::lock_guard lock(mu_);
    if (dialled) {
      ++dialled_;
      server_info_ = (*dialled)->server();
    } else {
      std::unique_ptr<Connection> none;
      wake = GrantLocked(none);
      if (!wake) --open_;
    }
  }
  if (!dialled) {
    if (wake) Resume(std::move(*wake), /*here=*/false);
    co_return std::unexpected(dialled.error());
  }
  co_return PooledConn(std::move(self), std::move(*dialled));
}

void Pool::Release(std::unique_ptr<Connection> conn, bool reusable, bool resume_here) {
  std::unique_ptr<Connection> to_close;
  std::optional<Wake> wake;
  {
    std::unique_lock lock(mu_);
    if (reusable && conn && !conn->broken()) {
      if (!Expired(*conn)) {
        wake = GrantLocked(conn);
        if (!wake && static_cast<int>(idle_.size()) < options_.max_idle_conns) {
          // Before it is published: another thread may take it from the list at once.
          conn->Park();
          const asio::any_io_executor ex = conn->executor();
          idle_.push_back(std::move(conn));
          // Nobody waits now, so this thread's slot timer has nothing to time; left armed,
          // it would hold up an io_context that is otherwise done for a whole slot_timeout.
          // (Another thread's stops when it fires and finds no waiter of its own.)
          const bool armed = std::any_of(slot_timers_.begin(), slot_timers_.end(),
                                         [&ex](const auto& t) { return t->ex == ex && t->armed; });
          lock.unlock();
          if (armed) DisarmSlotTimer(ex);
          return;
        }
      } else {
        ++expired_closed_;
      }
    }
    if (!wake) {
      to_close = std::move(conn);
      std::unique_ptr<Connection> none;
      wake = GrantLocked(none);
      if (!wake) --open_;
    }
  }
  // Closed, and the waiter resumed, outside the lock.
  to_close.reset();
  if (wake) Resume(std::move(*wake), resume_here);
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
