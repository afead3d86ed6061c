#include "pkg/clickhouse/connection.h"

#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <absl/strings/str_cat.h>
#include <absl/time/clock.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/text/hostport.h"
#include "pkg/tls/tls.h"

namespace clickhouse {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadBufferSize = 256 * 1024;
// The content types of a TLS record that a server sends first.
constexpr unsigned char kTlsAlert = 21, kTlsHandshake = 22;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The address to dial, by the system's host:port rule (pkg/text/hostport.h), with a host and
// a port other than 0.
bool SplitAddr(std::string_view addr, std::string* host, uint16_t* port) {
  const auto parsed = text::ParseHostPort(addr);
  if (!parsed || parsed->host.empty() || parsed->port == 0) return false;
  *host = std::string(parsed->host);
  *port = parsed->port;
  return true;
}

std::chrono::steady_clock::duration ToChrono(absl::Duration d) {
  return absl::ToChronoNanoseconds(d);
}

// Keep-alive probes after a minute of silence, then every 15 s, 4 unanswered ones end the
// connection: a peer host that vanished (no reset ever comes) is noticed in about two
// minutes even on an idle pooled connection. A server process that is merely stopped still
// has its kernel answer the probes; the statement bounds cover that.
void EnableKeepAlive(int fd) {
  const int on = 1, idle = 60, interval = 15, count = 4;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A name lookup that the caller can stop waiting for. getaddrinfo cannot be interrupted,
// so it runs on a thread of its own that owns its half of the state; a caller that gives up
// leaves the thread to finish and discard its answer.
struct Lookup {
  std::mutex mu;
  bool done = false;
  int status = 0;
  std::vector<tcp::endpoint> endpoints;
};

std::shared_ptr<Lookup> StartLookup(const std::string& host, uint16_t port) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      tcp::endpoint e;
      if (a->ai_addrlen > e.capacity()) continue;
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      e.resize(a->ai_addrlen);
      endpoints.push_back(e);
    }
    if (list != nullptr) ::freeaddrinfo(list);
    std::lock_guard lock(lookup->mu);
    lookup->done = true;
    lookup->status = status;
    lookup->endpoints = std::move(endpoints);
  }).detach();
  return lookup;
}

// The socket as the TLS stream's lower layer: it refers to the connection's socket rather
// than holding it, so that Rebind can move the socket to another io_context under a TLS
// session that stays as it is.
class SocketLayer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit SocketLayer(std::optional<tcp::socket>* socket) : socket_(socket) {}

  executor_type get_executor() { return (*socket_)->get_executor(); }
  lowest_layer_type& lowest_layer() { return (*socket_)->lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return (*socket_)->lowest_layer(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return (*socket_)->async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return (*socket_)->async_write_some(buffers, std::forward<Token>(token));
  }
  // The synchronous forms serve only the Cancel packet, which must never wait: what the
  // socket does not take at once fails the write (and the connection is not used again).
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    std::size_t sent = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::const_buffer b(*it);
      ssize_t n;
      do {
        n = ::send((*socket_)->native_handle(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = error_code(errno, boost::system::system_category());
        return sent;
      }
      sent += static_cast<std::size_t>(n);
    }
    ec = {};
    return sent;
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers&, error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }

 private:
  std::optional<tcp::socket>* socket_;
};

// What TLS writes at most in one go: a few records' worth, so that a block of many small
// column buffers becomes full records rather than one record a buffer.
constexpr std::size_t kTlsWriteChunk = 64 * 1024;

}  // namespace

struct Connection::Tls {
  Tls(std::optional<tcp::socket>* socket, std::shared_ptr<asio::ssl::context> ctx)
      : context(std::move(ctx)), stream(SocketLayer(socket), *context) {}

  // Whether the session holds received bytes that nobody has read yet.
  bool Holds() const {
    SSL* ssl = const_cast<Tls*>(this)->stream.native_handle();
    return ::SSL_pending(ssl) > 0 || ::BIO_ctrl_pending(::SSL_get_rbio(ssl)) > 0;
  }

  std::shared_ptr<asio::ssl::context> context;  // outlives the stream made from it
  asio::ssl::stream<SocketLayer> stream;
};

errors::Error ServerError(const ServerException& e) {
  return errors::New(
      absl::StrCat("code: ", e.code, ", message: ", std::string(ExceptionMessage(e))));
}

Connection::Connection(Executor ex, const Options& options)
    : executor_(ex),
      addr_(options.addr),
      server_zone_(timeutil::UTCZone()),
      created_(absl::Now()),
      watch_(std::make_shared<TimerWatch>(TimerWatch{this})),
      cancel_timeout_(options.cancel_timeout) {
  socket_.emplace(ex);
  timer_.emplace(ex);
}

Connection::~Connection() {
  watch_->conn = nullptr;
  Close();
}

void Connection::Close() {
  (void)EndStatement();  // a statement cut off here has nothing left to confirm
  ClearDeadline();
  DisarmTimer();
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
  const std::string timed_out =
      " timed out after " + timeutil::FormatDuration(options.dial_timeout);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, port);
  } else {
    // Polled: the answer usually comes from /etc/hosts or a near resolver within a
    // millisecond or two, and a poll needs nothing from the lookup's thread.
    std::shared_ptr<Lookup> lookup = StartLookup(host, port);
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      {
        std::lock_guard lock(lookup->mu);
        if (lookup->done) {
          if (lookup->status != 0) co_return fail(::gai_strerror(lookup->status));
          endpoints = lookup->endpoints;
          break;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) co_return fail("name resolution" + timed_out);
      c->timer_->expires_at(std::min(deadline, now + pause));
      (void)co_await c->timer_->async_wait(kAwait);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(50));
    }
    if (endpoints.empty()) co_return fail("the name has no address");
  }

  c->timer_->expires_at(deadline);
  auto [order, cec, endpoint, tec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_connect(*c->socket_, endpoints, asio::deferred),
          c->timer_->async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)tec;
  if (order[0] == 1) co_return fail("connect" + timed_out);
  if (cec) co_return fail(cec.message());
  c->protocol_ = endpoint.protocol();
  c->socket_->set_option(tcp::no_delay(true), ec);
  EnableKeepAlive(c->socket_->native_handle());

  c->bound_ = Bound::kDeadline;
  c->deadline_ = deadline;
  c->bound_length_ = options.dial_timeout;
  if (options.tls) {
    c->tls_ = std::make_unique<Tls>(&c->socket_, options.tls);
    if (auto e = co_await c->TlsHandshake(host)) {
      if (c->timed_out_) co_return fail("TLS handshake" + timed_out);
      co_return fail("TLS handshake: " + e.Text());
    }
  }
  if (auto e = co_await c->Handshake(options)) {
    if (c->timed_out_) co_return fail("handshake" + timed_out);
    if (c->tls_ && !ServerErrorCode(e)) {
      // A server that refuses the client's certificate says so in an alert after the
      // handshake, which a reset may overtake.
      std::string_view cause = e.Text();
      if (cause.starts_with("clickhouse: ")) cause.remove_prefix(12);
      co_return fail(absl::StrCat("no hello after the TLS handshake: ", std::string(cause),
                                  " (does the server refuse the client certificate?)"));
    }
    co_return std::unexpected(e);
  }
  c->ClearDeadline();
  co_return std::move(c);
}

coro::Task<errors::Error> Connection::TlsHandshake(const std::string& host) {
  if (errors::Error e = tls::ExpectServer(tls_->stream.native_handle(), host)) {
    co_return Broken(std::move(e));
  }
  if (!BeginWait()) co_return Broken(ClientError("handshake timeout"));
  auto [ec] = co_await tls_->stream.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (EndWait()) co_return Broken(ClientError("handshake timeout"));
  if (ec) co_return Broken(errors::New(tls::FailureText(ec, tls_->stream.native_handle())));
  co_return errors::Error();
}

coro::Task<errors::Error> Connection::Handshake(const Options& options) {
  out_.clear();
  PutHello(out_, identity_, options.database, options.user, options.password);
  if (auto e = co_await WriteScratch()) co_return e;
  if (!tls_) {
    // A port that takes TLS only answers a hello in the clear by closing the connection, or
    // with an alert: a record whose first byte no server packet begins with.
    if (auto e = co_await Fill()) {
      if (timed_out_) co_return e;
      std::string_view cause = e.Text();
      if (cause.starts_with("clickhouse: ")) cause.remove_prefix(12);
      co_return Broken(ClientError(absl::StrCat("dial ", addr_,
                                                ": no hello from the server: ", std::string(cause),
                                                " (does this port take TLS only?)")));
    }
    const unsigned char first = static_cast<unsigned char>(buf_[begin_]);
    if (first == kTlsAlert || first == kTlsHandshake) {
      co_return Broken(
          ClientError("dial " + addr_ + ": the server answered in TLS: this port takes TLS only"));
    }
  }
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
  ClearDeadline();
  DisarmTimer();
  error_code ec;
  const int fd = socket_->release(ec);
  if (ec) return Broken(ClientError("connection lost: " + ec.message()));
  socket_.emplace(ex);
  socket_->assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return Broken(ClientError("connection lost: " + ec.message()));
  }
  timer_.emplace(ex);
  executor_ = ex;
  return {};
}

bool Connection::Clean() const {
  return !broken_ && socket_->is_open() && begin_ == end_ && !(tls_ && tls_->Holds());
}

bool Connection::Stale() {
  if (!Clean()) return true;
  char c;
  for (;;) {
    const ssize_t n = ::recv(socket_->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;  // EOF, or bytes nobody asked for
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void Connection::SetDeadline(absl::Duration from_now) {
  bound_ = Bound::kDeadline;
  deadline_ = std::chrono::steady_clock::now() + ToChrono(from_now);
  bound_length_ = from_now;
}

void Connection::BoundEachWait(absl::Duration each) {
  bound_ = Bound::kEachWait;
  bound_length_ = each;
}

void Connection::ClearDeadline() {
  // The timer stays armed: cancelling it would queue its handler once per statement, and
  // the next statement's waits end later than it fires, so it re-arms itself for them then
  // (or, with no bound set, finds nothing to do). Park disarms it when the connection goes
  // idle rather than straight to the next statement.
  bound_ = Bound::kNone;
}

void Connection::DisarmTimer() {
  if (timer_armed_) {
    timer_armed_ = false;
    ++timer_generation_;
    timer_->cancel();
  }
}

std::string Connection::BoundText() const {
  return "within " + timeutil::FormatDuration(bound_length_);
}

bool Connection::BeginWait() {
  timed_out_ = false;
  expiry_is_context_ = false;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> expiry;
  if (cancel_ == Cancel::kSent) {
    expiry = cancel_deadline_;  // the rest of a cancelled reply has a bound of its own
  } else {
    if (bound_ == Bound::kDeadline) expiry = deadline_;
    if (bound_ == Bound::kEachWait) expiry = now + ToChrono(bound_length_);
    if (context_deadline_ && (!expiry || *context_deadline_ < *expiry)) {
      expiry = context_deadline_;
      expiry_is_context_ = true;
    }
  }
  if (!expiry) return true;
  wait_expiry_ = *expiry;
  if (wait_expiry_ <= now) {
    timed_out_ = true;
    return false;
  }
  waiting_ = true;
  // An armed timer that fires before this wait's expiry re-arms itself then; only one that
  // would fire too late is moved.
  if (!timer_armed_ || timer_at_ > wait_expiry_) ArmTimer(wait_expiry_);
  return true;
}

bool Connection::EndWait() {
  waiting_ = false;
  return timed_out_;
}

void Connection::ArmTimer(std::chrono::steady_clock::time_point at) {
  timer_armed_ = true;
  timer_at_ = at;
  const uint64_t generation = ++timer_generation_;
  timer_->expires_at(at);
  timer_->async_wait([watch = watch_, generation](const error_code& ec) {
    if (!ec && watch->conn != nullptr) watch->conn->OnTimer(generation);
  });
}

void Connection::OnTimer(uint64_t generation) {
  if (generation != timer_generation_) return;  // superseded while it was queued
  timer_armed_ = false;
  if (!waiting_) return;
  if (std::chrono::steady_clock::now() < wait_expiry_) {
    ArmTimer(wait_expiry_);
    return;
  }
  if (expiry_is_context_ && reading_ && cancel_ == Cancel::kNone) {
    // The statement's context has run out while its reply is awaited: the server is told
    // to stop, and the read goes on for the end of the reply.
    RequestCancel(coro::ErrDeadlineExceeded());
    return;
  }
  timed_out_ = true;
  error_code ec;
  socket_->cancel(ec);
}

bool Connection::SendCancelByte() {
  const char cancel = static_cast<char>(ClientCode::kCancel);
  if (tls_) {
    // Through the session, also while a read of it waits for the socket: OpenSSL takes a
    // write between reads, and the stream's write buffer is free (nothing else writes while
    // a reply is read).
    error_code ec;
    const std::size_t sent = tls_->stream.write_some(asio::buffer(&cancel, 1), ec);
    return !ec && sent == 1;
  }
  ssize_t sent;
  do {
    sent = ::send(socket_->native_handle(), &cancel, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

void Connection::CancelNoWait() {
  if (!socket_ || !socket_->is_open() || broken_) return;
  (void)SendCancelByte();
}

void Connection::Watch(const coro::Context& ctx) {
  cancel_ = Cancel::kNone;
  cancel_why_ = {};
  context_deadline_ = ctx.deadline();
  statement_ = std::make_shared<StatementWatch>(StatementWatch{this});
  // The observer may run on any thread, and after the statement has ended: it only posts,
  // and what it posts finds the statement through `statement_`, on this executor.
  cancel_observer_ = ctx.OnCancel([watch = statement_, ex = executor_] {
    asio::post(ex, [watch] {
      if (watch->conn != nullptr) watch->conn->OnCancelled();
    });
  });
}

bool Connection::EndStatement() {
  const bool ended = cancel_ == Cancel::kEnded && !broken_;
  cancel_observer_ = coro::Context::Registration();
  if (statement_) statement_->conn = nullptr;
  statement_.reset();
  context_deadline_.reset();
  cancel_ = Cancel::kNone;
  cancel_why_ = {};
  return ended;
}

void Connection::OnCancelled() {
  if (cancel_ == Cancel::kNone) RequestCancel(coro::ErrCancelled());
}

void Connection::RequestCancel(errors::Error why) {
  cancel_why_ = std::move(why);
  cancel_ = Cancel::kRequested;
  // Only between the packets of a write could the byte not go now; a write of this
  // connection is the statement itself or an insert's block, and the next read sends it.
  if (reading_) SendCancel();
}

void Connection::SendCancel() {
  cancel_ = Cancel::kSent;
  cancel_deadline_ = std::chrono::steady_clock::now() + ToChrono(cancel_timeout_);
  // Nothing is written while a reply is read, so the socket has room for one byte (or one
  // small record) unless it failed; then the reply cannot be told to end, and the connection
  // will not be reused.
  if (!SendCancelByte()) cancel_deadline_ = std::chrono::steady_clock::now();
  if (reading_) {
    // The read that waits now ends by the new bound.
    waiting_ = true;
    wait_expiry_ = cancel_deadline_;
    expiry_is_context_ = false;
    if (!timer_armed_ || timer_at_ > wait_expiry_) ArmTimer(wait_expiry_);
  }
}

errors::Error Connection::CancelledError() const {
  return errors::Wrap(cancel_why_, "clickhouse: statement cancelled");
}

coro::Task<errors::Error> Connection::EndCancelled(ServerPacket* out) {
  if (cancel_ == Cancel::kEnded) co_return CancelledError();
  if (cancel_ == Cancel::kRequested) SendCancel();
  for (;;) {
    errors::Error e = co_await ReadNext(out);
    if (!e && (out->code == ServerCode::kEndOfStream || out->code == ServerCode::kException)) {
      cancel_ = Cancel::kEnded;
      co_return CancelledError();
    }
    if (e || out->code == ServerCode::kHello || out->code == ServerCode::kPong) {
      broken_ = true;
      co_return errors::Wrap(cancel_why_,
                             "clickhouse: statement cancelled, and its reply did not end within " +
                                 timeutil::FormatDuration(cancel_timeout_));
    }
    // What the server had produced before it stopped: dropped.
  }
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
  auto failed = [&](const std::string& why) {
    return Broken(ClientError("write to " + addr_ + ": " + why));
  };
  auto timeout = [&] {
    if (expiry_is_context_) {
      // Half a packet cannot be followed by a Cancel: the connection goes instead.
      return Broken(errors::Wrap(coro::ErrDeadlineExceeded(),
                                 "clickhouse: statement cancelled while it was being sent"));
    }
    return Broken(ClientError("write timeout: " + addr_ + " took no more data " + BoundText()));
  };
  if (tls_) {
    // Joined into chunks of a few records each: the stream encrypts one buffer at a time.
    std::size_t next = 0, offset = 0;
    while (next < buffers.size()) {
      tls_out_.clear();
      while (next < buffers.size() && tls_out_.size() < kTlsWriteChunk) {
        const asio::const_buffer b = buffers[next] + offset;
        const std::size_t take = std::min(b.size(), kTlsWriteChunk - tls_out_.size());
        tls_out_.append(static_cast<const char*>(b.data()), take);
        offset += take;
        if (offset == buffers[next].size()) {
          ++next;
          offset = 0;
        }
      }
      if (!BeginWait()) co_return timeout();
      auto [ec, n] = co_await asio::async_write(tls_->stream, asio::buffer(tls_out_), kAwait);
      (void)n;
      if (EndWait()) co_return timeout();
      if (ec) co_return failed("TLS: " + tls::FailureText(ec, tls_->stream.native_handle()));
    }
    co_return errors::Error();
  }
  // A statement and most blocks fit the socket's buffer: written here at once, without
  // the trip through the scheduler that an asynchronous write's completion takes.
  if (buffers.size() <= IOV_MAX) {
    std::vector<iovec> iov(buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      iov[i].iov_base = const_cast<void*>(buffers[i].data());
      iov[i].iov_len = buffers[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = iov.size();
    ssize_t sent;
    do {
      sent = ::sendmsg(socket_->native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return failed(std::strerror(errno));
    // What the socket did not take goes out asynchronously.
    std::size_t skip = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    std::size_t first = 0;
    while (first < buffers.size() && skip >= buffers[first].size()) skip -= buffers[first++].size();
    if (first == buffers.size()) co_return errors::Error();
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
    buffers[0] += skip;
  }
  if (!BeginWait()) co_return timeout();
  auto [ec, n] = co_await asio::async_write(*socket_, buffers, kAwait);
  (void)n;
  if (EndWait()) co_return timeout();
  if (ec) co_return failed(ec.message());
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
  auto timeout = [&] {
    return Broken(ClientError("read timeout: no reply from " + addr_ + " " + BoundText()));
  };
  if (!BeginWait()) {
    if (expiry_is_context_ && cancel_ == Cancel::kNone) {
      // The context ran out just now: ReadPacket cancels the statement instead.
      RequestCancel(coro::ErrDeadlineExceeded());
      co_return errors::Error();
    }
    co_return timeout();
  }
  // Asio tries the read at once and waits for readiness only when nothing is there.
  reading_ = true;
  auto [ec, n] = tls_ ? co_await tls_->stream.async_read_some(into, kAwait)
                      : co_await socket_->async_read_some(into, kAwait);
  reading_ = false;
  if (EndWait()) co_return timeout();
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    co_return Broken(ClientError("connection closed by " + addr_));
  }
  if (ec && tls_) {
    co_return Broken(ClientError("read from " + addr_ +
                                 ": TLS: " + tls::FailureText(ec, tls_->stream.native_handle())));
  }
  if (ec) co_return Broken(ClientError("read from " + addr_ + ": " + ec.message()));
  end_ += n;
  co_return errors::Error();
}

std::optional<errors::Error> Connection::DecodeBuffered(ServerPacket* out) {
  if (broken_) return ClientError("connection is closed");
  wire::Reader r(buf_.data() + begin_, end_ - begin_);
  const wire::Status s = decoder_.Decode(r, out);
  begin_ += r.pos();
  if (begin_ == end_) begin_ = end_ = 0;
  if (s == wire::Status::kOk) return errors::Error();
  if (s == wire::Status::kError) {
    return Broken(ClientError("malformed data from " + addr_ + ": " + decoder_.error()));
  }
  return std::nullopt;
}

coro::Task<errors::Error> Connection::ReadPacket(ServerPacket* out) {
  for (;;) {
    if (cancel_ == Cancel::kNone && context_deadline_ &&
        std::chrono::steady_clock::now() >= *context_deadline_) {
      RequestCancel(coro::ErrDeadlineExceeded());
    }
    // Checked before each packet: what arrived after the context ended is not handed out.
    if (cancel_ != Cancel::kNone) co_return co_await EndCancelled(out);
    if (std::optional<errors::Error> done = DecodeBuffered(out)) co_return *done;
    if (auto e = co_await Fill()) {
      // A Cancel sent during a wait that then failed goes unconfirmed: EndCancelled says so.
      if (cancel_ != Cancel::kNone) co_return co_await EndCancelled(out);
      co_return e;
    }
  }
}

coro::Task<errors::Error> Connection::ReadNext(ServerPacket* out) {
  for (;;) {
    if (std::optional<errors::Error> done = DecodeBuffered(out)) co_return *done;
    if (auto e = co_await Fill()) co_return e;
  }
}

}  // namespace clickhouse
