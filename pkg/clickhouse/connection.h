// One native-protocol connection on an asio TCP socket: dial and handshake, send
// statements, read server packets. Used by one coroutine at a time; the pool hands it from
// one to the next. Any failure marks it broken, and a broken connection is never reused.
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
#include <string>
#include <string_view>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/clickhouse/protocol.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/utils/timeutil/instant.h"

namespace clickhouse {

// "clickhouse: <text>": the form of every error the client raises itself.
errors::Error ClientError(std::string text);
// The error of a server exception: "code: <code>, message: <message>".
errors::Error ServerError(const ServerException& e);

class Connection {
 public:
  using Executor = boost::asio::any_io_executor;

  // Dials options.addr and performs the handshake within options.dial_timeout.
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

  // Moves the socket onto `ex` (a no-op when it is there already).
  errors::Error Rebind(Executor ex);
  // Whether an idle connection can no longer be used: the server closed it, it reset, or
  // bytes arrived that nobody asked for. Looks without waiting.
  bool Stale();

  // Sends a statement (Query packet + empty Data block).
  [[nodiscard]] coro::Task<errors::Error> SendQuery(std::string_view query,
                                                    std::span<const Setting> settings = {});
  // Writes raw bytes (client packets assembled by the caller).
  [[nodiscard]] coro::Task<errors::Error> Write(std::vector<boost::asio::const_buffer> buffers);
  // Reads the next server packet. While a deadline is set, the read fails with a time-out
  // when it passes.
  [[nodiscard]] coro::Task<errors::Error> ReadPacket(ServerPacket* out);

  void SetDeadline(absl::Duration from_now);
  void ClearDeadline() { deadline_.reset(); }

  // Asks the server to stop the running statement without waiting (best effort), as a
  // courtesy before the connection is closed midway.
  void CancelNoWait();
  void Close();

 private:
  Connection(Executor ex, const Options& options);
  [[nodiscard]] coro::Task<errors::Error> Handshake(const Options& options);
  [[nodiscard]] coro::Task<errors::Error> Fill();
  [[nodiscard]] coro::Task<errors::Error> WriteScratch();  // writes out_
  errors::Error Broken(errors::Error e) {
    broken_ = true;
    return e;
  }

  Executor executor_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::optional<boost::asio::steady_timer> timer_;
  std::string addr_;
  ClientIdentity identity_;
  PacketDecoder decoder_;
  ServerInfo server_;
  timeutil::Zone server_zone_;
  std::map<std::string, timeutil::Zone> zones_;
  absl::Time created_;
  bool broken_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  absl::Duration deadline_length_;

  // Received bytes not yet decoded: buf_[begin_, end_).
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::string out_;  // scratch for outgoing packets
};

}  // namespace clickhouse
