// The time-outs of every connection of one execution context, swept on one timer.
#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <vector>

#include "pkg/httpserver/connection.h"

namespace httpserver {

namespace asio = boost::asio;
using boost::system::error_code;

void Sweeper::Add(Connection* c, const asio::any_io_executor& ex) {
  // Deadlines are met within a quarter of the shortest time-out, and within a second.
  const std::chrono::milliseconds tick = absl::ToChronoMilliseconds(std::clamp(
      std::min({c->limits.header_timeout, c->limits.idle_timeout, c->limits.write_timeout}) / 4,
      absl::Milliseconds(10), absl::Seconds(1)));
  std::lock_guard<std::mutex> lock(mu_);
  c->next = head_;
  if (head_ != nullptr) head_->prev = c;
  head_ = c;
  tick_ = std::min(tick_, tick);
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex);
  if (!ticking_) {
    ticking_ = true;
    Tick();
  }
}

void Sweeper::Remove(Connection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (head_ == c) head_ = c->next;
  c->prev = c->next = nullptr;
  if (head_ == nullptr && ticking_ && timer_) {
    // No connection left: nothing keeps the context busy (a context's run() returns once
    // its last connection has gone).
    ticking_ = false;
    timer_->cancel();
  }
}

void Sweeper::Tick() {
  timer_->expires_after(tick_);
  timer_->async_wait([this](error_code ec) {
    if (!ec) Sweep();
  });
}

void Sweeper::Sweep() {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  std::vector<std::shared_ptr<Connection>> expired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (head_ == nullptr || !timer_) {
      ticking_ = false;  // an idle context does not wake
      return;
    }
    for (Connection* c = head_; c != nullptr; c = c->next) {
      if (!c->Expired(now)) continue;
      // A connection whose last owner is going is skipped: it closes anyway.
      if (std::shared_ptr<Connection> owned = c->weak_from_this().lock()) {
        expired.push_back(std::move(owned));
      }
    }
    Tick();
  }
  for (std::shared_ptr<Connection>& c : expired) {
    const asio::any_io_executor ex = c->socket.get_executor();
    asio::dispatch(ex, [c = std::move(c), now] {
      if (c->closing || c->timed_out || !c->Expired(now)) return;
      c->timed_out = true;
      error_code ignored;
      c->socket.cancel(ignored);
    });
  }
}

}  // namespace httpserver
