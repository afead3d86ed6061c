// One client connection as the connection loop, the watch and the sweeper share it: its
// socket (and TLS session), its phase and deadline, and the bytes it holds between reads.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/coro/context.h"
#include "pkg/coro/task.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/httpserver/observer.h"
#include "pkg/httpserver/unfinished.h"
#include "pkg/tls/tls.h"

namespace httpserver {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// What one read takes at most.
inline constexpr std::size_t kReadSize = 65536;

// Where reads land, one buffer per thread: a request that arrives whole is parsed from here and
// the connection keeps nothing of it. A read's bytes are used before the reader next suspends.
inline char* Scratch() {
  thread_local const std::unique_ptr<char[]> kBuffer(new char[kReadSize]);
  return kBuffer.get();
}

using Clock = std::chrono::steady_clock;

// Where a connection is, for its time-outs.
enum class Phase : std::uint8_t {
  kIdle,    // waiting for a request (the first one too): the idle time-out
  kHeader,  // a request has begun and its header section is not complete, or an unread body
            // is being skipped: the header time-out
  kBusy,    // the handler runs: bounded by the handler, not here
  kWrite,   // an answer waits for the client to take it: the write time-out, from the last
            // byte taken
};

// One client connection. Between requests it holds no buffer, no parser and no coroutine:
// reads go to the thread's scratch buffer, and only bytes that must outlive a read (a header
// not yet complete, a body being skipped, the next request) are kept, in `pending`, against
// the process's budget for unfinished requests.
//
// A wait for readability (the watch) starts once a request has been read whole. While the
// handler runs, it tells the request's context when the client goes away; it only peeks, so
// what the client sent stays in the socket for the next request. When the answer has gone and
// the watch still waits, the connection's coroutine ends (the connection is parked) and the
// watch starts a new one when the next request arrives.
//
// A readiness wait is only started right after a read that found the socket empty or took
// less than it asked for, with no suspension between: the reactor is edge-triggered, and an
// edge seen while nothing waited would be lost.
struct Connection;

// The time-outs of every connection of one execution context, on one timer: moving from phase
// to phase, several times a request, only writes a deadline, and a connection holds no timer.
// Its list is locked since the connections of a context may run on several threads; with
// one thread per context (the server's own mode) the lock is never contended.
class Sweeper final : public boost::asio::execution_context::service {
 public:
  using key_type = Sweeper;
  static inline boost::asio::execution_context::id id;

  explicit Sweeper(boost::asio::execution_context& ctx) : service(ctx) {}

  void Add(Connection* c, const boost::asio::any_io_executor& ex);
  void Remove(Connection* c);

 private:
  void shutdown() override {
    std::lock_guard<std::mutex> lock(mu_);
    timer_.reset();
  }
  void Tick();
  void Sweep();

  std::mutex mu_;
  Connection* head_ = nullptr;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool ticking_ = false;
  std::chrono::milliseconds tick_ = std::chrono::seconds(1);
};

// A connection's TLS session, which reads and writes the socket itself and never waits
// (connection.cpp). It keeps the context it was made from, which a reload of the listener's
// certificate leaves to the connections made with it.
struct TlsSession {
  explicit TlsSession(std::shared_ptr<tls::Context> c) : context(std::move(c)) {}
  ~TlsSession() {
    if (ssl != nullptr) ::SSL_free(ssl);  // leaves the socket to close itself
  }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  const std::shared_ptr<tls::Context> context;
  SSL* ssl = nullptr;
  // The session's last read needs the socket writable first (it has a record to send).
  bool wants_write = false;
  // What the session's reads of the socket found at the last one.
  struct SocketIo {
    int fd = -1;
    bool drained = false;  // it took less than it asked for, or nothing: the socket is empty
  } io;
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(boost::asio::ip::tcp::socket s, Router& r, const Limits& l,
             std::shared_ptr<std::atomic<std::size_t>> o, std::shared_ptr<tls::Context> t)
      : socket(std::move(s)),
        tls(t ? std::make_unique<TlsSession>(std::move(t)) : nullptr),
        router(r),
        limits(l),
        open(std::move(o)),
        observer(r.observer()),
        sweeper(boost::asio::use_service<Sweeper>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context))) {
    if (observer != nullptr) observer->ConnectionOpened();
  }
  ~Connection() {
    sweeper.Remove(this);
    Release();
    if (open) open->fetch_sub(1, std::memory_order_relaxed);
    if (observer != nullptr) observer->ConnectionClosed();
  }

  // Gives up `pending` and its share of the budget.
  void Release() {
    if (charged == 0) return;
    std::vector<char>().swap(pending);
    begin = 0;
    UnfinishedRequests().Give(charged);
    charged = 0;
  }

  // Whether the phase's deadline has passed (read by the sweeper, maybe on another thread).
  bool Expired(Clock::rep now) const {
    return phase.load(std::memory_order_relaxed) != Phase::kBusy &&
           deadline.load(std::memory_order_relaxed) <= now;
  }

  boost::asio::ip::tcp::socket socket;
  const std::unique_ptr<TlsSession> tls;  // over TLS
  Router& router;
  const Limits limits;
  std::shared_ptr<std::atomic<std::size_t>> open;  // the listener's count, when it keeps one
  Observer* const observer;                        // told of the connection and its requests
  Sweeper& sweeper;
  Connection* prev = nullptr;  // the sweeper's list
  Connection* next = nullptr;
  std::atomic<Phase> phase{Phase::kIdle};
  std::atomic<Clock::rep> deadline{0};
  bool timed_out = false;  // the phase's deadline passed; the socket's operations were cancelled
  bool closing = false;
  bool watching = false;
  bool parked = false;  // no coroutine: the watch starts one
  // Bytes kept between reads; those before `begin` have been parsed and are dropped at the
  // next read, so that pipelined requests do not move the rest one by one.
  std::vector<char> pending;
  std::size_t begin = 0;
  std::size_t charged = 0;  // budget taken for pending's capacity

  bool HoldsNothing() const { return begin == pending.size(); }
  const char* Held() const { return pending.data() + begin; }
  std::size_t HeldSize() const { return pending.size() - begin; }
  boost::system::error_code read_error;  // what the watch met: the client is gone
  coro::Context context;  // of the request being served; the background one between requests
  // Set while the connection's coroutine waits for the watch. (Held in an optional: this
  // Boost's any_completion_handler cannot be move-assigned.)
  std::optional<boost::asio::any_completion_handler<void()>> waiter;
};

// A request that could not be held within the budget for unfinished requests.
inline const boost::system::error_code kOverBudget = boost::asio::error::no_buffer_space;

// Moves the connection into `phase`, whose time-out counts from now.
inline void Enter(Connection& c, Phase phase) {
  absl::Duration timeout;
  switch (phase) {
    case Phase::kIdle:
      timeout = c.limits.idle_timeout;
      break;
    case Phase::kHeader:
      timeout = c.limits.header_timeout;
      break;
    case Phase::kWrite:
      timeout = c.limits.write_timeout;
      break;
    case Phase::kBusy:
      c.phase.store(phase, std::memory_order_relaxed);
      return;
  }
  c.deadline.store((Clock::now() + absl::ToChronoNanoseconds(timeout)).time_since_epoch().count(),
                   std::memory_order_relaxed);
  c.phase.store(phase, std::memory_order_relaxed);
}

// Appends to what the connection holds; false when the budget for unfinished requests has
// no room for it.
bool Hold(Connection& c, const char* data, std::size_t n);

// Drops the first `n` held bytes; an empty hold is given back at once.
inline void Consume(Connection& c, std::size_t n) {
  c.begin += n;
  if (c.begin >= c.pending.size()) {
    c.pending.clear();
    c.begin = 0;
    c.Release();
  }
}

// Reads what has arrived into the scratch buffer, waiting when nothing has; `n` is then at
// least 1. A passed deadline gives boost::asio::error::timed_out.
coro::Task<boost::system::error_code> ReadSome(std::shared_ptr<Connection> c, std::size_t& n);

// Reads what has arrived into the scratch buffer without waiting: boost::asio::error::
// would_block when nothing has, eof when the client has ended. Over TLS it decrypts until the
// socket has nothing more or the buffer is full, so that after a read shorter than the buffer
// the session holds nothing and a readiness wait may start.
std::size_t ReadNow(Connection& c, boost::system::error_code& ec);

// Whether the TLS session holds received bytes that ReadNow would give (a readiness wait on
// the socket would not see them).
inline bool SessionHolds(const Connection& c) {
  return c.tls && c.tls->ssl != nullptr &&
         (::SSL_pending(c.tls->ssl) > 0 || ::SSL_has_pending(c.tls->ssl) == 1);
}

// What a socket wait of the reading side waits for: readable, or writable when the TLS
// session must send before it can read on.
inline boost::asio::socket_base::wait_type ReadWait(const Connection& c) {
  return c.tls && c.tls->wants_write ? boost::asio::socket_base::wait_write
                                     : boost::asio::socket_base::wait_read;
}

// Over TLS: makes the connection's session on its socket (reads and writes that never wait
// and never raise SIGPIPE); false when it cannot be made.
bool StartSession(Connection& c);
// Shakes hands with the client, waiting as the handshake needs; false when it failed, the
// client went or the phase's deadline passed.
coro::Task<bool> Handshake(std::shared_ptr<Connection> c);

}  // namespace httpserver
