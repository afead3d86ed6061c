#include "pkg/clickhouse/connection.h"

#include <absl/strings/numbers.h>
#include <absl/strings/str_cat.h>
#include <absl/time/clock.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "pkg/text/hostport.h"

namespace clickhouse {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadBufferSize = 256 * 1024;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// "host:port" / "[v6]:port" with a host and a port from 1 to 65535; the port as absl reads
// numbers (blanks around it and a "+" are taken).
bool SplitAddr(std::string_view addr, std::string* host, uint16_t* port) {
  const std::optional<text::HostPort> split = text::SplitHostPort(addr);
  uint32_t p = 0;
  if (!split || split->host.empty() ||
      !absl::SimpleAtoi(absl::string_view(split->port.data(), split->port.size()), &p) || p == 0 ||
      p > 65535) {
    return false;
  }
  *host = std::string(split->host);
  *port = static_cast<uint16_t>(p);
  return true;
}

std::chrono::steady_clock::duration ToChrono(absl::Duration d) {
  return absl::ToChronoNanoseconds(d);
}

}  // namespace

errors::Error ClientError(std::string text) { return errors::New("clickhouse: " + text); }

errors::Error ServerError(const ServerException& e) {
  return errors::New(absl::StrCat("code: ", e.code, ", message: ", std::string(ExceptionMessage(e))));
}

Connection::Connection(Executor ex, const Options& options)
    : executor_(ex), addr_(options.addr), server_zone_(timeutil::UTCZone()), created_(absl::Now()) {
  socket_.emplace(ex);
  timer_.emplace(ex);
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (socket_ && socket_->is_open()) {
    error_code ec;
    socket_->close(ec);
  }
  broken_ = true;
}

coro::Task<Result<std::unique_ptr<Connection>>> Connection::Dial(const Options& options,
                                                                 Executor ex) {
  std::unique_ptr<Connection> c(new Connection(ex, options));
  auto fail = [&](std::string what) {
    return std::unexpected(ClientError(absl::StrCat("dial ", options.addr, ": ", what)));
  };
  std::string host;
  uint16_t port = 0;
  if (!SplitAddr(options.addr, &host, &port)) co_return fail("address is not host:port");

  const auto deadline = std::chrono::steady_clock::now() + ToChrono(options.dial_timeout);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, port);
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kAwait);
    if (rec) co_return fail(rec.message());
    for (const auto& e : results) endpoints.push_back(e.endpoint());
  }

  c->timer_->expires_at(deadline);
  auto [order, cec, endpoint, tec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_connect(*c->socket_, endpoints, asio::deferred),
          c->timer_->async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)endpoint;
  (void)tec;
  if (order[0] == 1) co_return fail("timed out after " + timeutil::FormatDuration(options.dial_timeout));
  if (cec) co_return fail(cec.message());
  c->socket_->set_option(tcp::no_delay(true), ec);

  c->deadline_ = deadline;
  c->deadline_length_ = options.dial_timeout;
  if (auto e = co_await c->Handshake(options)) co_return std::unexpected(e);
  c->deadline_.reset();
  co_return std::move(c);
}

coro::Task<errors::Error> Connection::Handshake(const Options& options) {
  out_.clear();
  PutHello(out_, identity_, options.database, options.user, options.password);
  if (auto e = co_await WriteScratch()) co_return e;
  ServerPacket p;
  if (auto e = co_await ReadPacket(&p)) co_return e;
  if (p.code == ServerCode::kException) co_return Broken(ServerError(p.exception));
  const ServerHello& h = p.hello;
  server_.name = h.name;
  server_.version_major = h.version_major;
  server_.version_minor = h.version_minor;
  server_.version_patch = h.version_patch;
  server_.revision = h.revision;
  server_.timezone = h.timezone;
  server_.display_name = h.display_name;
  if (auto z = timeutil::NamedZone(h.timezone); z && !h.timezone.empty()) server_zone_ = *z;
  co_return errors::Error();
}

const timeutil::Zone& Connection::ZoneNamed(const std::string& name) {
  auto it = zones_.find(name);
  if (it == zones_.end()) {
    auto z = timeutil::NamedZone(name);
    it = zones_.emplace(name, z ? *z : server_zone_).first;
  }
  return it->second;
}

errors::Error Connection::Rebind(Executor ex) {
  if (ex == executor_) return {};
  error_code ec;
  const auto protocol = socket_->local_endpoint(ec).protocol();
  if (ec) return Broken(ClientError("connection lost: " + ec.message()));
  const int fd = socket_->release(ec);
  if (ec) return Broken(ClientError("connection lost: " + ec.message()));
  socket_.emplace(ex);
  socket_->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Broken(ClientError("connection lost: " + ec.message()));
  }
  timer_.emplace(ex);
  executor_ = ex;
  return {};
}

bool Connection::Stale() {
  if (broken_ || !socket_->is_open() || begin_ != end_) return true;
  char c;
  for (;;) {
    const ssize_t n = ::recv(socket_->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;  // EOF, or bytes nobody asked for
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void Connection::SetDeadline(absl::Duration from_now) {
  deadline_ = std::chrono::steady_clock::now() + ToChrono(from_now);
  deadline_length_ = from_now;
}

void Connection::CancelNoWait() {
  if (!socket_ || !socket_->is_open() || broken_) return;
  const char cancel = static_cast<char>(ClientCode::kCancel);
  (void)::send(socket_->native_handle(), &cancel, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

coro::Task<errors::Error> Connection::SendQuery(std::string_view query,
                                          std::span<const Setting> settings) {
  out_.clear();
  std::vector<IntegerSetting> pairs;
  pairs.reserve(settings.size());
  for (const Setting& s : settings) pairs.emplace_back(s.name, s.value);
  PutQuery(out_, revision(), identity_, query,
           static_cast<uint64_t>(absl::ToUnixMicros(absl::Now())), pairs);
  co_return co_await WriteScratch();
}

coro::Task<errors::Error> Connection::WriteScratch() {
  // (Built here: GCC 12 mishandles braced initializer lists inside coroutines.)
  std::vector<asio::const_buffer> buffers;
  buffers.push_back(asio::buffer(out_));
  co_return co_await Write(std::move(buffers));
}

coro::Task<errors::Error> Connection::Write(std::vector<asio::const_buffer> buffers) {
  if (broken_) co_return ClientError("connection is closed");
  auto [ec, n] = co_await asio::async_write(*socket_, buffers, kAwait);
  (void)n;
  if (ec) co_return Broken(ClientError("write to " + addr_ + ": " + ec.message()));
  co_return errors::Error();
}

coro::Task<errors::Error> Connection::Fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.empty()) buf_.resize(kReadBufferSize);
  if (end_ == buf_.size()) {
    // One unit (a long string) is bigger than the buffer.
    if (buf_.size() > wire::kMaxStringSize + kReadBufferSize) {
      co_return Broken(ClientError("server sent a value beyond the size limit"));
    }
    buf_.resize(buf_.size() * 2);
  }
  auto into = asio::buffer(buf_.data() + end_, buf_.size() - end_);
  error_code ec;
  std::size_t n = 0;
  if (deadline_) {
    timer_->expires_at(*deadline_);
    auto [order, rec, rn, tec] =
        co_await asio::experimental::make_parallel_group(
            socket_->async_read_some(into, asio::deferred), timer_->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)tec;
    if (order[0] == 1) {
      co_return Broken(ClientError("read timeout: no reply from " + addr_ + " within " +
                                   timeutil::FormatDuration(deadline_length_)));
    }
    ec = rec;
    n = rn;
  } else {
    auto [rec, rn] = co_await socket_->async_read_some(into, kAwait);
    ec = rec;
    n = rn;
  }
  if (ec == asio::error::eof) co_return Broken(ClientError("connection closed by " + addr_));
  if (ec) co_return Broken(ClientError("read from " + addr_ + ": " + ec.message()));
  end_ += n;
  co_return errors::Error();
}

coro::Task<errors::Error> Connection::ReadPacket(ServerPacket* out) {
  for (;;) {
    if (broken_) co_return ClientError("connection is closed");
    wire::Reader r(buf_.data() + begin_, end_ - begin_);
    const wire::Status s = decoder_.Decode(r, out);
    begin_ += r.pos();
    if (begin_ == end_) begin_ = end_ = 0;
    if (s == wire::Status::kOk) co_return errors::Error();
    if (s == wire::Status::kError) {
      co_return Broken(ClientError("malformed data from " + addr_ + ": " + decoder_.error()));
    }
    if (auto e = co_await Fill()) co_return e;
  }
}

}  // namespace clickhouse
