#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/pct_string_view.hpp>

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <expected>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"
#include "pkg/httpserver/response_impl.h"
#include "pkg/text/hostport.h"
#include "pkg/utils/app/runtime.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
// The most of an unread request body skipped to keep the connection; beyond it the answer
// closes the connection.
constexpr std::uint64_t kMaxUnreadBody = 256 << 10;
// After an answer that closes the connection, what the client still sends is read and
// dropped for a moment, so that closing does not reset the connection under the answer.
constexpr std::size_t kMaxLingerBytes = 256 << 10;
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Parses one request's header into a Request, keeping of the other fields only what the
// server needs, and drops the body. It limits the header section as a whole: Beast's own
// limit applies to what is still unparsed, which a header arriving in pieces can outgrow.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : r_(req) { header_limit(kMaxHeaderBytes); }

  int version = 11;
  int hosts = 0;
  bool expect_continue = false;
  std::uint64_t body_bytes = 0;
  // A Transfer-Encoding whose last coding is not "chunked" leaves the body's end unknown;
  // read as no body, the body would be served as the next request (RFC 9112, 6.3).
  bool unframed_body = false;
  // A header line continued on the next (obsolete line folding), which RFC 9112 (5.2) lets
  // a server refuse; proxies disagree on how to join it.
  bool folded = false;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                       error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    version = v;
    header_bytes_ = method.size() + target.size() + 12;  // two spaces, "HTTP/1.1", CRLF
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    // "Name: value\r\n", and the blank line that ends the section.
    header_bytes_ += name_string.size() + value.size() + 4;
    if (header_bytes_ + 2 > kMaxHeaderBytes) {
      ec = http::error::header_limit;
      return;
    }
    if (name == http::field::host) {
      ++hosts;
    } else if (name == http::field::transfer_encoding) {
      std::string_view codings(value.data(), value.size());
      const std::size_t comma = codings.rfind(',');
      if (comma != std::string_view::npos) codings.remove_prefix(comma + 1);
      unframed_body = !absl::EqualsIgnoreCase(
          absl::StripAsciiWhitespace(absl::string_view(codings.data(), codings.size())), "chunked");
    } else if (name == http::field::expect) {
      expect_continue =
          absl::EqualsIgnoreCase(absl::string_view(value.data(), value.size()), "100-continue");
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_bytes += body.size();
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& r_;
  std::size_t header_bytes_ = 0;
};

// ---- Memory held for unfinished requests

// The bytes that connections hold for requests still arriving, over the whole process.
class Unfinished {
 public:
  bool Take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used > kUnfinishedRequestBytes || n > kUnfinishedRequestBytes - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }

  void Give(std::size_t n) {
    const std::size_t left = used_.fetch_sub(n, std::memory_order_relaxed) - n;
    // The allocator keeps what large header buffers freed in its arenas, and a flood of them
    // would stay in the process's memory; once it has gone, that memory goes back.
    if (freed_.fetch_add(n, std::memory_order_relaxed) + n >= kTrimAfter && left <= kTrimBelow &&
        freed_.exchange(0, std::memory_order_relaxed) >= kTrimAfter) {
      malloc_trim(0);
    }
  }

 private:
  static constexpr std::size_t kTrimAfter = 16 << 20;
  static constexpr std::size_t kTrimBelow = 1 << 20;

  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> freed_{0};
};

Unfinished& UnfinishedRequests() {
  static Unfinished* const kUnfinished =
      new Unfinished;  // connections may end after exit has begun
  return *kUnfinished;
}

constexpr std::size_t kReadSize = 65536;
// The most a connection holds: a header section just short of the limit and one more read.
constexpr std::size_t kMaxHeld = kMaxHeaderBytes + kReadSize;

// Where reads land, one buffer per thread: a request that arrives whole is parsed from here and
// the connection keeps nothing of it. A read's bytes are used before the reader next suspends.
char* Scratch() {
  thread_local const std::unique_ptr<char[]> kBuffer(new char[kReadSize]);
  return kBuffer.get();
}

// ---- Connections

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
class Sweeper final : public asio::execution_context::service {
 public:
  using key_type = Sweeper;
  static inline asio::execution_context::id id;

  explicit Sweeper(asio::execution_context& ctx) : service(ctx) {}

  void Add(Connection* c, const asio::any_io_executor& ex);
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
  std::unique_ptr<asio::steady_timer> timer_;
  bool ticking_ = false;
  std::chrono::milliseconds tick_ = std::chrono::seconds(1);
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, Router& r, const Limits& l, std::shared_ptr<std::atomic<std::size_t>> o)
      : socket(std::move(s)),
        router(r),
        limits(l),
        open(std::move(o)),
        observer(r.observer()),
        sweeper(asio::use_service<Sweeper>(
            asio::query(socket.get_executor(), asio::execution::context))) {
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

  tcp::socket socket;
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
  error_code read_error;  // what the watch met: the client is gone
  coro::Context context;  // of the request being served; the background one between requests
  // Set while the connection's coroutine waits for the watch. (Held in an optional: this
  // Boost's any_completion_handler cannot be move-assigned.)
  std::optional<asio::any_completion_handler<void()>> waiter;
};

void Sweeper::Add(Connection* c, const asio::any_io_executor& ex) {
  // Deadlines are met within a quarter of the shortest time-out, and within a second.
  const std::chrono::milliseconds tick = std::clamp(
      std::min({c->limits.header_timeout, c->limits.idle_timeout, c->limits.write_timeout}) / 4,
      std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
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

// A request that could not be held within the budget for unfinished requests.
const error_code kOverBudget = asio::error::no_buffer_space;

void Enter(Connection& c, Phase phase) {
  std::chrono::milliseconds timeout{};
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
  c.deadline.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
  c.phase.store(phase, std::memory_order_relaxed);
}

// Appends to what the connection holds; false when the budget for unfinished requests has
// no room for it.
bool Hold(Connection& c, const char* data, std::size_t n) {
  if (c.begin > 0) {
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(c.begin));
    c.begin = 0;
  }
  const std::size_t need = c.pending.size() + n;
  if (need > c.pending.capacity()) {
    const std::size_t capacity = std::max(need, std::min(c.pending.capacity() * 2, kMaxHeld));
    if (!UnfinishedRequests().Take(capacity - c.charged)) return false;
    c.pending.reserve(capacity);
    c.charged = capacity;
  }
  c.pending.insert(c.pending.end(), data, data + n);
  return true;
}

// Drops the first `n` held bytes; an empty hold is given back at once.
void Consume(Connection& c, std::size_t n) {
  c.begin += n;
  if (c.begin >= c.pending.size()) {
    c.pending.clear();
    c.begin = 0;
    c.Release();
  }
}

// Reads what has arrived into the scratch buffer, waiting when nothing has; `n` is then at
// least 1. A passed deadline gives asio::error::timed_out.
coro::Task<error_code> ReadSome(std::shared_ptr<Connection> c, std::size_t& n) {
  for (;;) {
    n = 0;
    if (c->timed_out) co_return asio::error::timed_out;
    error_code ec;
    n = c->socket.read_some(asio::buffer(Scratch(), kReadSize), ec);
    if (ec != asio::error::would_block) co_return ec;
    auto [wec] = co_await c->socket.async_wait(tcp::socket::wait_read, kUseTuple);
    if (c->timed_out) co_return asio::error::timed_out;
    if (wec) co_return wec;
  }
}

coro::Task<void> ServeRequests(std::shared_ptr<Connection> c);

// Starts the watch; called right after a read that brought a request's end or found nothing,
// with nothing held.
void StartWatch(const std::shared_ptr<Connection>& c) {
  c->watching = true;
  c->socket.async_wait(tcp::socket::wait_read, [c](error_code ec) {
    c->watching = false;
    if (c->waiter) {
      // The connection is closing and waits for this.
      asio::any_completion_handler<void()> waiter(std::move(*c->waiter));
      c->waiter.reset();
      std::move(waiter)();
      return;
    }
    if (c->parked) {
      c->parked = false;
      if (c->timed_out) {
        // Idle for too long: closed without a word.
        c->closing = true;
        c->socket.close(ec);
        return;
      }
      // The next request (or the client's end), read by a coroutine of its own.
      const asio::any_io_executor ex = c->socket.get_executor();
      asio::co_spawn(ex, ServeRequests(c), asio::detached);
      return;
    }
    if (ec) return;
    // The handler still runs: whether the client has gone, leaving what it sent in place.
    char byte;
    const ssize_t got = ::recv(c->socket.native_handle(), &byte, 1, MSG_PEEK);
    if (got > 0) return;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      StartWatch(c);  // woken for nothing; the peek just found the socket empty
      return;
    }
    c->read_error = got == 0 ? error_code(asio::error::eof)
                             : error_code(errno, boost::system::system_category());
    c->context.Cancel();
  });
}

// Waits until the watch, if any, has finished.
coro::Task<void> EndWatch(Connection& c) {
  if (!c.watching) co_return;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&c](auto handler) { c.waiter.emplace(std::move(handler)); }, asio::use_awaitable);
}

// Whether a request line is well formed but for its version: "METHOD TARGET HTTP/d.d" with a
// version other than 1.0 and 1.1.
bool NamesOtherVersion(std::string_view data) {
  data = data.substr(0, data.find("\r\n"));
  const std::size_t first = data.find(' ');
  const std::size_t last = data.rfind(' ');
  if (first == std::string_view::npos || data.find(' ', first + 1) != last) return false;
  const std::string_view v = data.substr(last + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && absl::ascii_isdigit(v[5]) && v[6] == '.' &&
         absl::ascii_isdigit(v[7]);
}

// Reads until the parser has the next request's header, or gives why not: a parser error
// (with `other_version` set for a request line naming another HTTP version),
// asio::error::timed_out, kOverBudget, or a read error. `fresh` is how many bytes the caller
// has just read into the scratch buffer.
coro::Task<error_code> ReadHeader(std::shared_ptr<Connection> c, RequestParser& p,
                                  std::size_t fresh, bool& other_version) {
  std::size_t n = fresh;
  for (;;) {
    const bool held = !c->HoldsNothing();
    if (held && n > 0 && !Hold(*c, Scratch(), n)) co_return kOverBudget;
    const char* data = held ? c->Held() : Scratch();
    const std::size_t size = held ? c->HeldSize() : n;
    if (size > 0) {
      error_code ec;
      const std::size_t used = p.put(asio::buffer(data, size), ec);
      if (!ec && p.is_header_done()) {
        // The parser takes a header section whole, so these bytes are all of it.
        const std::string_view head(data, used);
        p.folded = head.find("\r\n ") != std::string_view::npos ||
                   head.find("\r\n\t") != std::string_view::npos;
        if (held) {
          Consume(*c, used);
        } else if (used < size && !Hold(*c, data + used, size - used)) {
          co_return kOverBudget;
        }
        co_return ec;
      }
      if (ec && ec != http::error::need_more) {
        other_version = ec == http::error::bad_version && NamesOtherVersion({data, size});
        co_return ec;
      }
      // The parser may have taken the request line already.
      if (held) {
        Consume(*c, used);
      } else if (!Hold(*c, data + used, size - used)) {
        co_return kOverBudget;
      }
      if (c->phase.load(std::memory_order_relaxed) != Phase::kHeader) Enter(*c, Phase::kHeader);
    }
    const error_code ec = co_await ReadSome(c, n);
    if (ec == asio::error::eof) {
      co_return p.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
}

// Reads and drops the rest of the request's body, each read within the header time-out;
// false when it could not be skipped within kMaxUnreadBody or reading failed.
coro::Task<bool> SkipBody(std::shared_ptr<Connection> c, RequestParser& p) {
  Enter(*c, Phase::kHeader);
  for (;;) {
    if (p.is_done()) co_return true;
    if (p.body_bytes > kMaxUnreadBody) co_return false;
    if (!c->HoldsNothing()) {
      error_code ec;
      const std::size_t used = p.put(asio::buffer(c->Held(), c->HeldSize()), ec);
      Consume(*c, used);
      if (!ec) continue;
      if (ec != http::error::need_more) co_return false;
    }
    std::size_t n = 0;
    if (co_await ReadSome(c, n)) co_return false;
    if (!Hold(*c, Scratch(), n)) co_return false;
    Enter(*c, Phase::kHeader);
  }
}

// "Sun, 06 Nov 1994 08:49:37 GMT", made once a second per thread.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    cached = now;
  }
  return text;
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Sends the buffered answer. `version` is 10 or 11. A client that takes nothing of it for the
// write time-out gives asio::error::timed_out.
coro::Task<error_code> Send(Connection& c, Response& res, bool head, int version, bool close) {
  auto& m = res.impl().msg;
  const int status = res.Status();
  m.result(static_cast<unsigned>(status));
  m.version(version);
  m.erase(http::field::transfer_encoding);
  m.set(http::field::date, HttpDate());
  if (!BodyAllowed(status)) {
    m.erase(http::field::content_length);
    m.body().clear();
  } else if (head) {
    // The length the GET answer has; a handler that wrote nothing keeps what it set.
    if (!m.body().empty()) m.content_length(m.body().size());
    m.body().clear();
  } else {
    m.content_length(m.body().size());
  }
  m.keep_alive(!close);
  // Most answers fit the socket's buffer at once; only the rest waits.
  http::serializer<false, http::string_body> sr(m);
  error_code ec;
  http::write(c.socket, sr, ec);
  if (ec != asio::error::would_block) co_return ec;
  Enter(c, Phase::kWrite);
  while (!sr.is_done()) {
    if (c.timed_out) co_return asio::error::timed_out;
    auto [wec, n] = co_await http::async_write_some(c.socket, sr, kUseTuple);
    if (c.timed_out) co_return asio::error::timed_out;
    if (wec) co_return wec;
    if (n > 0) Enter(c, Phase::kWrite);
  }
  co_return error_code{};
}

coro::Task<error_code> SendError(Connection& c, int status, std::string_view message) {
  Response w;
  Error(w, message, status);
  co_return co_await Send(c, w, false, 11, true);
}

// The path and query of a request-target; absent when the target is none of the forms a
// request may use.
struct Target {
  std::string_view path;
  std::string_view query;
};

std::optional<Target> SplitTarget(std::string_view target, bool connect) {
  auto with_query = [](std::string_view path_and_query) {
    const std::size_t q = path_and_query.find('?');
    if (q == std::string_view::npos) return Target{path_and_query, {}};
    return Target{path_and_query.substr(0, q), path_and_query.substr(q + 1)};
  };
  if (target.empty()) return std::nullopt;
  if (target[0] == '/') return with_query(target);
  if (target == "*") return Target{"*", {}};
  // absolute-form: scheme "://" authority [path] ["?" query]
  const std::size_t sep = target.find("://");
  if (sep != std::string_view::npos && sep > 0 && absl::ascii_isalpha(target[0])) {
    for (char ch : target.substr(0, sep)) {
      if (!absl::ascii_isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
    }
    std::string_view rest = target.substr(sep + 3);
    const std::size_t start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return Target{};
    return with_query(rest.substr(start));
  }
  // authority-form, for CONNECT only
  if (connect) return Target{};
  return std::nullopt;
}

// Closes the connection. With `linger`, the sending side is shut first and what the client
// still sends is dropped for a moment.
coro::Task<void> CloseConnection(std::shared_ptr<Connection> c, bool linger) {
  c->closing = true;
  c->Release();
  error_code ignored;
  if (c->watching) {
    c->socket.cancel(ignored);
    co_await EndWatch(*c);
  }
  if (linger && !c->read_error) {
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(c->socket.get_executor(), kLinger);
    timer.async_wait([c](error_code ec) {
      if (!ec) c->socket.cancel(ec);
    });
    char junk[4096];
    std::size_t dropped = 0;
    while (dropped <= kMaxLingerBytes) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(junk), kUseTuple);
      if (ec) break;
      dropped += n;
    }
    timer.cancel();
  }
  c->socket.close(ignored);
}

// What a connection does after a request.
enum class Next : std::uint8_t { kServe, kClose, kCloseLinger };

// Reads, routes and answers one request. `fresh`: bytes the caller has just read into the
// scratch buffer. Its frame, with the request, the parser and the answer, lives only while the
// request does.
coro::Task<Next> ServeOne(std::shared_ptr<Connection> c, std::size_t fresh) {
  Request r;
  RequestParser p(r);
  p.body_limit(boost::none);
  bool other_version = false;
  const error_code ec = co_await ReadHeader(c, p, fresh, other_version);
  const Clock::time_point began = Clock::now();
  // An answer the server makes itself: no route answered it.
  const auto refuse = [&c, &began](int status, std::string_view message) -> coro::Task<Next> {
    const error_code sent = co_await SendError(*c, status, message);
    if (sent) co_return Next::kClose;
    if (c->observer != nullptr) c->observer->RequestDone({}, status, Clock::now() - began);
    co_return Next::kCloseLinger;
  };
  if (ec) {
    if (ec == asio::error::timed_out) {
      // Only a request that had begun is answered; an idle connection just closes.
      if (!p.got_some() && c->HoldsNothing()) co_return Next::kClose;
      co_return co_await refuse(408, "408 Request Timeout");
    }
    if (ec == kOverBudget) {
      co_return co_await refuse(503, "503 Service Unavailable");
    }
    if (ec == http::error::header_limit) {
      co_return co_await refuse(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::bad_version && other_version) {
      co_return co_await refuse(505, "505 HTTP Version Not Supported");
    }
    if (ec.category() == http::make_error_code(http::error::need_more).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      // A request the parser rejects; a client that closed says nothing more.
      co_return co_await refuse(400, "400 Bad Request");
    }
    co_return Next::kClose;
  }
  Enter(*c, Phase::kBusy);
  if (p.unframed_body || p.folded) {
    co_return co_await refuse(400, "400 Bad Request");
  }
  const int version = p.version;  // 10 or 11: the parser takes no other
  if (p.hosts > 1 || (version == 11 && p.hosts == 0)) {
    co_return co_await refuse(400, p.hosts > 1 ? "400 Bad Request: too many Host headers"
                                               : "400 Bad Request: missing required Host header");
  }
  const std::optional<Target> target = SplitTarget(r.target, r.method == "CONNECT");
  std::optional<urls::pct_string_view> path;
  if (target) {
    auto pct =
        urls::make_pct_string_view(urls::string_view(target->path.data(), target->path.size()));
    if (pct) path = *pct;
  }
  if (!path) co_return co_await refuse(400, "400 Bad Request");
  r.path = path->decode();
  r.raw_query.assign(target->query.data(), target->query.size());
  c->context = r.context;

  // A body, or a next request already held, leave the socket alone.
  if (p.is_done() && c->HoldsNothing()) StartWatch(c);

  Response w;
  std::optional<std::string> thrown;
  try {
    co_await c->router.Serve(w, r);
  } catch (const std::exception& e) {
    thrown = e.what();
  } catch (...) {
    thrown = "unknown exception";
  }
  if (thrown) {
    // Nothing of an answer leaves before its handler returns, so the client gets a plain
    // 500 in place of whatever the handler had begun; the connection then closes, since
    // the handler may have left its state half-done.
    logger::Error()
        .Str("method", r.method)
        .Str("path", r.path)
        .Str("exception", *thrown)
        .Msg("Handler failed");
    w.Reset();
    w.SetHeader("Connection", "close");
    Error(w, "Internal Server Error", 500);
  }

  bool close = !p.keep_alive() || r.target == "*" ||
               http::token_list(w.impl().msg[http::field::connection]).exists("close");
  if (!p.is_done()) {
    const auto remaining = p.content_length_remaining();
    if (p.expect_continue || (remaining && *remaining > kMaxUnreadBody)) {
      // The client waits for a go-ahead that never comes, or the body is too large.
      close = true;
    } else if (!co_await SkipBody(c, p)) {
      close = true;
    }
  }

  const error_code wec = co_await Send(*c, w, r.method == "HEAD", version, close);
  if (c->observer != nullptr) c->observer->RequestDone(r.route, w.Status(), Clock::now() - began);
  r.context.Cancel();
  c->context = coro::Context();
  if (wec) co_return Next::kClose;
  if (close) co_return Next::kCloseLinger;
  Enter(*c, Phase::kIdle);
  co_return Next::kServe;
}

// Serves requests while they come; parks the connection when it has to wait for one.
coro::Task<void> ServeRequests(std::shared_ptr<Connection> c) {
  Next next = Next::kServe;
  while (next == Next::kServe) {
    std::size_t fresh = 0;
    if (!c->watching && c->HoldsNothing() && !c->timed_out) {
      error_code ec;
      fresh = c->socket.read_some(asio::buffer(Scratch(), kReadSize), ec);
      if (ec == asio::error::would_block) {
        StartWatch(c);
      } else if (ec) {
        break;  // the client went
      }
    }
    if (c->watching) {
      c->parked = true;
      co_return;
    }
    if (c->read_error || (c->timed_out && c->phase.load(std::memory_order_relaxed) == Phase::kIdle))
      break;
    next = co_await ServeOne(c, fresh);
  }
  co_await CloseConnection(c, next == Next::kCloseLinger);
}

coro::Task<void> ServeSocket(tcp::socket socket, Router& router, Limits limits,
                             std::shared_ptr<std::atomic<std::size_t>> open) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Answers are written at once where the socket takes them; only a rest waits.
  socket.non_blocking(true, ignored);
  auto c = std::make_shared<Connection>(std::move(socket), router, limits, std::move(open));
  Enter(*c, Phase::kIdle);
  c->sweeper.Add(c.get(), c->socket.get_executor());
  co_await ServeRequests(std::move(c));
}

// Why accepting stopped for good, or absent for a failure worth retrying.
bool AcceptFailedForGood(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument || ec == asio::error::operation_aborted ||
         ec == asio::error::operation_not_supported;
}

bool AcceptRetryAtOnce(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

struct Address {
  std::string host;  // empty: every interface
  std::uint16_t port = 0;
};

std::expected<Address, std::string> ParseAddress(std::string_view addr) {
  const std::optional<text::HostPort> split = text::SplitHostPort(addr);
  if (!split) return std::unexpected("missing port in address");
  // At most five characters: "000080" is refused like any other six-digit port.
  const std::optional<uint16_t> port =
      split->port.size() <= 5 ? text::ParsePort(split->port) : std::nullopt;
  if (!port) {
    return std::unexpected(
        absl::StrCat("invalid port \"", std::string(split->port), "\" (want a number 0-65535)"));
  }
  return Address{std::string(split->host), *port};
}

}  // namespace

std::uint64_t RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    rlim_t want = limit.rlim_max;
    if (want == RLIM_INFINITY) want = 1 << 20;
    limit.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &limit);
  });
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

struct Server::Impl {
  Impl(std::string a, Router& r, const Limits& l) : addr(std::move(a)), router(r), limits(l) {}

  std::string addr;
  Router& router;
  const Limits limits;
  // Connections open: counted on the accepting thread, uncounted when a connection goes.
  const std::shared_ptr<std::atomic<std::size_t>> open =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<tcp::acceptor> acceptor;  // once listening
  std::uint16_t port = 0;

  errors::Error ListenError(std::string_view what) const {
    return errors::New(absl::StrCat("listen tcp ", addr, ": ", std::string(what)));
  }

  // Opens, binds and listens one acceptor on `ex`.
  std::expected<std::unique_ptr<tcp::acceptor>, errors::Error> Open(const asio::any_io_executor& ex,
                                                                    const Address& a) const {
    auto attempt = [&](const tcp::endpoint& ep, bool dual)
        -> std::expected<std::unique_ptr<tcp::acceptor>, std::pair<const char*, error_code>> {
      auto acc = std::make_unique<tcp::acceptor>(ex);
      error_code ec;
      acc->open(ep.protocol(), ec);
      if (ec) return std::unexpected(std::pair{"socket", ec});
      if (dual) acc->set_option(asio::ip::v6_only(false), ec);
      acc->set_option(tcp::acceptor::reuse_address(true), ec);
      acc->bind(ep, ec);
      if (ec) return std::unexpected(std::pair{"bind", ec});
      acc->listen(tcp::acceptor::max_listen_connections, ec);
      if (ec) return std::unexpected(std::pair{"listen", ec});
      return acc;
    };
    auto failed = [&](const std::pair<const char*, error_code>& f) {
      return ListenError(absl::StrCat(f.first, ": ", f.second.message()));
    };
    if (!a.host.empty()) {
      error_code ec;
      const asio::ip::address ip = asio::ip::make_address(a.host, ec);
      if (ec) return std::unexpected(ListenError(absl::StrCat("invalid host \"", a.host, "\"")));
      auto acc = attempt(tcp::endpoint(ip, a.port), false);
      if (!acc) return std::unexpected(failed(acc.error()));
      return std::move(*acc);
    }
    auto acc = attempt(tcp::endpoint(asio::ip::address_v6::any(), a.port), true);
    if (acc) return std::move(*acc);
    const error_code v6 = acc.error().second;
    if (v6 != asio::error::address_family_not_supported && v6.value() != EADDRNOTAVAIL &&
        v6.value() != EPROTONOSUPPORT) {
      return std::unexpected(failed(acc.error()));
    }
    acc = attempt(tcp::endpoint(asio::ip::address_v4::any(), a.port), false);
    if (!acc) return std::unexpected(failed(acc.error()));
    return std::move(*acc);
  }

  // Accepts on `acc` and starts a connection for each client until accepting fails for good.
  static coro::Task<errors::Error> AcceptLoop(std::shared_ptr<Impl> impl, tcp::acceptor& acc);
};

coro::Task<errors::Error> Server::Impl::AcceptLoop(std::shared_ptr<Impl> impl, tcp::acceptor& acc) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto backoff = kMinAcceptBackoff;
  for (;;) {
    auto [ec, socket] = co_await acc.async_accept(app::IoThreads::Get().Next(), kUseTuple);
    if (ec) {
      if (AcceptFailedForGood(ec)) {
        co_return errors::New(absl::StrCat("accept tcp ", impl->addr, ": ", ec.message()));
      }
      if (AcceptRetryAtOnce(ec)) continue;
      // Out of descriptors or memory: the connection waits in the backlog meanwhile.
      pause.expires_after(backoff);
      co_await pause.async_wait(kUseTuple);
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxAcceptBackoff);
      continue;
    }
    backoff = kMinAcceptBackoff;
    if (impl->limits.max_connections != 0 &&
        impl->open->load(std::memory_order_relaxed) >= impl->limits.max_connections) {
      // At the cap: the client learns at once, instead of waiting in the backlog, and the
      // descriptors stay for the other listener and the stores.
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    impl->open->fetch_add(1, std::memory_order_relaxed);
    const asio::any_io_executor ex = socket.get_executor();
    asio::co_spawn(ex, ServeSocket(std::move(socket), impl->router, impl->limits, impl->open),
                   asio::detached);
  }
}

coro::Task<void> ServeConnection(tcp::socket socket, Router& router, Limits limits) {
  return ServeSocket(std::move(socket), router, limits, nullptr);
}

Server::Server(std::string addr, Router& router, Limits limits)
    : impl_(std::make_shared<Impl>(std::move(addr), router, limits)) {}

Server::~Server() {
  // An accept loop still running stops at its next turn.
  if (tcp::acceptor* a = impl_->acceptor.get()) {
    asio::post(a->get_executor(), [impl = impl_, a] {
      error_code ignored;
      a->close(ignored);
    });
  }
}

errors::Error Server::Listen() {
  if (impl_->acceptor) return {};
  RaiseOpenFileLimit();
  auto address = ParseAddress(impl_->addr);
  if (!address) return impl_->ListenError(address.error());
  auto acc = impl_->Open(app::IoThreads::Get().At(0).get_executor(), *address);
  if (!acc) return acc.error();
  impl_->port = (*acc)->local_endpoint().port();
  impl_->acceptor = std::move(*acc);
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

coro::Task<errors::Error> Server::Serve() {
  if (errors::Error err = Listen()) co_return err;
  // The loop runs on the acceptor's own thread, whichever thread awaits it.
  tcp::acceptor& acc = *impl_->acceptor;
  auto [e, err] =
      co_await asio::co_spawn(acc.get_executor(), Impl::AcceptLoop(impl_, acc), kUseTuple);
  if (e) co_return errors::New("accept loop failed");
  co_return err;
}

coro::Task<errors::Error> ListenAndServeAsync(std::string addr, Router& router, Limits limits) {
  Server server(std::move(addr), router, limits);
  co_return co_await server.Serve();
}

errors::Error ListenAndServe(const std::string& addr, Router& router, Limits limits) {
  std::promise<errors::Error> done;
  std::future<errors::Error> result = done.get_future();
  asio::co_spawn(app::IoThreads::Get().At(0), ListenAndServeAsync(addr, router, limits),
                 [&done](std::exception_ptr e, errors::Error err) {
                   if (e) err = errors::New("http server failed");
                   done.set_value(std::move(err));
                 });
  return result.get();
}

}  // namespace httpserver
