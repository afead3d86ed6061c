// One native-protocol connection on an asio TCP socket, in the clear or over TLS (Boost.Asio's
// ssl::stream on the same socket): dial and handshake, send statements, read server packets.
// Used by one coroutine at a time; the pool hands it from one to the next. Any failure marks
// it broken, and a broken connection is never reused.
//
// Waits are bounded by one timer per connection, not one per read: the bound is set when a
// statement starts, each read and write notes when it began to wait, and the timer, when it
// fires, either finds the current wait overdue (it then cancels the socket's operations and
// the wait fails as a time-out) or re-arms itself for the wait's own expiry. The timer stays
// armed from one statement to the next, so a reply that arrives in many packets, and a
// statement on a connection in steady use, cost no timer operation.
//
// A statement may be tied to the context of the work it serves (Watch). Its waits then also
// end by the context's deadline, and once the context is cancelled or its deadline passes
// the server is asked to stop the statement: the Cancel packet is sent, the rest of the reply
// is read and dropped, and the read fails with "clickhouse: statement cancelled: <why>".
// Closing the socket alone would not do: 18.16 runs a statement whose client has gone to its
// end. The server ends the reply of a cancelled statement with its end of stream (or an
// exception), after what it had produced already; when that end comes within
// options.cancel_timeout, the connection is at a statement boundary and fit for the next
// statement, otherwise it is broken.
#pragma once

#include <absl/time/time.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/client_types.h"
#include "pkg/clickhouse/protocol.h"
#include "pkg/coro/context.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/instant.h"

namespace clickhouse {

// The error of a server exception: "code: <code>, message: <message>".
errors::Error ServerError(const ServerException& e);

class Connection {
 public:
  using Executor = boost::asio::any_io_executor;

  // Resolves and dials options.addr and performs the handshake (the TLS one first when
  // options.tls is set), all within options.dial_timeout. The connection has TCP keep-alive
  // on.
  [[nodiscard]] static coro::Task<Result<std::unique_ptr<Connection>>> Dial(const Options& options,
                                                                            Executor ex);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const ServerInfo& server() const { return server_; }
  uint64_t revision() const { return decoder_.revision(); }
  // The server's zone as a named zone (UTC when the name is unknown here).
  const timeutil::Zone& server_zone() const { return server_zone_; }
  // A zone by name, loaded once per connection; the server's zone when unknown.
  const timeutil::Zone& ZoneNamed(const std::string& name);
  absl::Time created() const { return created_; }
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // The executor the socket is registered with.
  const Executor& executor() const { return executor_; }
  // Moves the socket onto `ex` (a no-op when it is there already); a TLS session moves with
  // it.
  errors::Error Rebind(Executor ex);
  // Whether an idle connection can no longer be used: the server closed it, it reset, or
  // bytes arrived that nobody asked for. Looks without waiting.
  bool Stale();

  // Sends a statement (Query packet + empty Data block).
  [[nodiscard]] coro::Task<errors::Error> SendQuery(std::string_view query,
                                                    std::span<const Setting> settings = {});
  // Writes raw bytes (client packets assembled by the caller). Bounded like a read.
  [[nodiscard]] coro::Task<errors::Error> Write(std::vector<boost::asio::const_buffer> buffers);
  // Reads the next server packet. While a bound is set, a read that waits past it fails
  // with a time-out and breaks the connection. Once the watched context has ended (see
  // Watch) it reads no packet for the caller: it ends the statement and fails.
  [[nodiscard]] coro::Task<errors::Error> ReadPacket(ServerPacket* out);

  // Ties the statement about to be sent to `ctx` until EndStatement (see the top of this
  // file). A context that can neither be cancelled nor has a deadline changes nothing.
  void Watch(const coro::Context& ctx);
  // Ends the statement's tie to its context; whether the statement was cancelled and the
  // server confirmed the end of its reply, which leaves the connection fit for reuse.
  bool EndStatement();

  // Every wait from now on ends by one instant `from_now` ahead (a probe, the handshake).
  void SetDeadline(absl::Duration from_now);
  // Every single wait from now on (each read, each write) may last up to `each`: the
  // bound of a statement, whose reply may take long in all but must keep coming.
  void BoundEachWait(absl::Duration each);
  // No bound: waits last until the socket completes them.
  void ClearDeadline();
  // The connection goes idle: its timer is disarmed, so that an idle connection leaves no
  // operation pending (an io_context whose only users are idle connections runs out of
  // work and returns from run()).
  void Park() { DisarmTimer(); }
  // Whether nothing marks the connection unusable that can be seen without a system call:
  // it is not broken, its socket is open and no received bytes wait undecoded (nor, over
  // TLS, undecrypted).
  bool Clean() const;

  // Asks the server to stop the running statement without waiting (best effort), as a
  // courtesy before the connection is closed midway.
  void CancelNoWait();
  void Close();

 private:
  Connection(Executor ex, const Options& options);
  [[nodiscard]] coro::Task<errors::Error> TlsHandshake(const std::string& host);
  [[nodiscard]] coro::Task<errors::Error> Handshake(const Options& options);
  [[nodiscard]] coro::Task<errors::Error> Fill();
  // The next packet from what has arrived, or its error; absent when more must be read.
  std::optional<errors::Error> DecodeBuffered(ServerPacket* out);
  // Decodes the next packet, reading more as needed; no cancellation.
  [[nodiscard]] coro::Task<errors::Error> ReadNext(ServerPacket* out);
  [[nodiscard]] coro::Task<errors::Error> WriteScratch();  // writes out_
  errors::Error Broken(errors::Error e) {
    broken_ = true;
    return e;
  }

  // The time-out bookkeeping around one socket wait.
  enum class Bound { kNone, kDeadline, kEachWait };
  // Called before a socket operation that may wait; false when the bound has passed
  // already (nothing is started then).
  bool BeginWait();
  // Called when it completed; whether the timer cut it off.
  bool EndWait();
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void DisarmTimer();  // before the timer goes away or moves
  void OnTimer(uint64_t generation);
  std::string BoundText() const;  // "within 5m0s"

  // Shared with the pending timer handler, which may run after the connection is gone.
  struct TimerWatch {
    Connection* conn;
  };
  // The TLS session over socket_ (connection.cpp).
  struct Tls;

  // A watched statement's way through its cancellation.
  enum class Cancel {
    kNone,
    kRequested,  // to be sent before the next read
    kSent,       // sent; the rest of the reply is being read
    kEnded,      // the server ended the reply: the connection is at a statement boundary
  };
  // The watched statement, as the context's observer reaches it: posted to the connection's
  // executor, where `conn` is set while the statement runs and cleared when it ends.
  struct StatementWatch {
    Connection* conn;
  };
  // The context was cancelled (on the connection's executor).
  void OnCancelled();
  // Cancels the watched statement because of `why`; sent at once when a read waits.
  void RequestCancel(errors::Error why);
  // Sends the Cancel packet and bounds the waits from now on by cancel_timeout.
  void SendCancel();
  // Writes the Cancel packet's byte without waiting (through the TLS session when there is
  // one); whether it went.
  bool SendCancelByte();
  // Reads the rest of a cancelled statement's reply and fails with why it was cancelled.
  [[nodiscard]] coro::Task<errors::Error> EndCancelled(ServerPacket* out);
  errors::Error CancelledError() const;

  Executor executor_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::unique_ptr<Tls> tls_;  // over TLS; goes before the socket it refers to
  std::optional<boost::asio::steady_timer> timer_;
  std::string addr_;
  ClientIdentity identity_;
  PacketDecoder decoder_;
  ServerInfo server_;
  timeutil::Zone server_zone_;
  std::map<std::string, timeutil::Zone> zones_;
  absl::Time created_;
  bool broken_ = false;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();

  Bound bound_ = Bound::kNone;
  std::chrono::steady_clock::time_point deadline_;  // kDeadline
  absl::Duration bound_length_;                     // the figure named in a time-out error
  bool waiting_ = false;                            // a socket wait is outstanding
  bool timed_out_ = false;                          // the timer cancelled it
  std::chrono::steady_clock::time_point wait_expiry_;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_at_;
  uint64_t timer_generation_ = 0;
  std::shared_ptr<TimerWatch> watch_;
  bool reading_ = false;  // a read of the socket is outstanding

  // The watched statement's context (Watch), and its cancellation.
  absl::Duration cancel_timeout_;
  std::shared_ptr<StatementWatch> statement_;  // null when no statement is watched
  coro::Context::Registration cancel_observer_;
  std::optional<std::chrono::steady_clock::time_point> context_deadline_;
  bool expiry_is_context_ = false;  // the current wait ends by the context's deadline
  Cancel cancel_ = Cancel::kNone;
  errors::Error cancel_why_;
  std::chrono::steady_clock::time_point cancel_deadline_;  // kSent: the reply must end by it

  // Received bytes not yet decoded: buf_[begin_, end_).
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::string out_;      // scratch for outgoing packets
  std::string tls_out_;  // over TLS: outgoing buffers joined into records' worth
};

}  // namespace clickhouse
