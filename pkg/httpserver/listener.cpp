// The listener: its address and acceptor, the accept loop that hands each connection to the
// next I/O thread, and the open-file limit the listeners share.
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <absl/strings/str_cat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <expected>
#include <future>
#include <mutex>

#include "pkg/httpserver/connection.h"
#include "pkg/httpserver/connection_loop.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/httpserver/listen_address.h"
#include "pkg/app/runtime.h"

namespace httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// While accepting keeps failing the pauses double from the first bound to the second: 5, 10, 20
// and so on to 640 ms, then 1 s each time.
constexpr auto kMinAcceptBackoff = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptBackoff = std::chrono::seconds(1);

// Why accepting stopped for good, or absent for a failure worth retrying.
bool AcceptFailedForGood(const error_code& ec) {
  // These concern the acceptor itself, so a retry would fail the same way. operation_aborted is
  // what a pending accept gets when ~Server closes the acceptor.
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument || ec == asio::error::operation_aborted ||
         ec == asio::error::operation_not_supported;
}

bool AcceptRetryAtOnce(const error_code& ec) {
  // These concern the one connection being accepted, so the next can be tried without a pause.
  // Linux also reports EPERM when firewall rules forbid the connection.
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

// Raises the soft limit to the hard one, once per process, and returns the soft limit then in
// force, or 0 when it cannot be read. Concurrent callers wait in call_once, so none reads the
// limit before the attempt is over.
std::uint64_t RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    rlim_t want = limit.rlim_max;
    // An unlimited hard limit gives no number to ask for, so 1048576 is requested.
    if (want == RLIM_INFINITY) want = 1 << 20;
    limit.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &limit);
  });
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // "Unlimited" is reported as 1048576, so callers get an ordinary count to work with.
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
}

// Held by shared_ptr because the accept loop and the closing step posted by ~Server can outlive
// the Server. The router is only referenced: whoever owns it must keep it alive as long as the
// loop and its connections run.
struct Server::Impl {
  Impl(std::string a, Router& r, const Limits& l, std::shared_ptr<tls::ServerCredentials> t)
      : addr(std::move(a)), router(r), limits(l), tls(std::move(t)) {}

  std::string addr;
  Router& router;
  const Limits limits;
  const std::shared_ptr<tls::ServerCredentials> tls;  // HTTPS only, when set
  // Connections open: counted on the accepting thread, uncounted when a connection goes.
  const std::shared_ptr<std::atomic<std::size_t>> open =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Set as the last step of Listen and not replaced afterwards, so references to the acceptor hold
  // as long as this Impl does.
  std::unique_ptr<tcp::acceptor> acceptor;  // once listening
  std::uint16_t port = 0;

  errors::Error ListenError(std::string_view what) const {
    return errors::New(absl::StrCat("listen tcp ", addr, ": ", std::string(what)));
  }

  // Opens, binds and listens one acceptor on `ex`.
  std::expected<std::unique_ptr<tcp::acceptor>, errors::Error> Open(const asio::any_io_executor& ex,
                                                                    const Address& a) const {
    // A failure carries the name of the step and the error code, so that the caller can either
    // word it or decide on the IPv4 fallback. The half-made acceptor closes its socket as it is
    // destroyed.
    auto attempt = [&](const tcp::endpoint& ep, bool dual)
        -> std::expected<std::unique_ptr<tcp::acceptor>, std::pair<const char*, error_code>> {
      auto acc = std::make_unique<tcp::acceptor>(ex);
      error_code ec;
      acc->open(ep.protocol(), ec);
      if (ec) return std::unexpected(std::pair{"socket", ec});
      // With v6_only off, the IPv6 wildcard socket takes IPv4 clients too, as mapped addresses.
      // The option has to be set before bind.
      if (dual) acc->set_option(asio::ip::v6_only(false), ec);
      // Lets a restarted server bind its port while old connections still sit in TIME_WAIT.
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
    // Only errors that mean IPv6 is unavailable lead on to IPv4. Another one, such as a port
    // already in use, is reported, since falling back would hide it and leave IPv6 clients out.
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
    // The new socket belongs to the next I/O thread's executor, while this loop goes on with its
    // own. Errors arrive as a value in the tuple, not as an exception.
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
    // One successful accept ends the shortage, so the next one starts again from the shortest
    // pause.
    backoff = kMinAcceptBackoff;
    // A cap of 0 means no cap. Relaxed order is enough because the counter guards no other data.
    if (impl->limits.max_connections != 0 &&
        impl->open->load(std::memory_order_relaxed) >= impl->limits.max_connections) {
      // At the cap: the client learns at once, instead of waiting in the backlog, and the
      // descriptors stay for the other listener and the stores.
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Counted before the connection's coroutine is started, so its own decrement cannot come first
    // and wrap the unsigned counter below zero.
    impl->open->fetch_add(1, std::memory_order_relaxed);
    // Read into a local first: the arguments of co_spawn are evaluated in no fixed order, and one
    // of them moves the socket away.
    const asio::any_io_executor ex = socket.get_executor();
    // Each connection takes the certificate in force when it is accepted.
    asio::co_spawn(ex,
                   ServeSocket(std::move(socket), impl->router, impl->limits, impl->open,
                               impl->tls ? impl->tls->Current() : nullptr),
                   asio::detached);
  }
}

Server::Server(std::string addr, Router& router, Limits limits,
               std::shared_ptr<tls::ServerCredentials> tls)
    : impl_(std::make_shared<Impl>(std::move(addr), router, limits, std::move(tls))) {}

Server::~Server() {
  // An accept loop still running stops at its next turn.
  if (tcp::acceptor* a = impl_->acceptor.get()) {
    // An acceptor may not be used from two threads at once, so it is closed on its own executor.
    // The captured impl keeps it alive until then. Closing completes a pending accept with
    // operation_aborted, which ends AcceptLoop.
    asio::post(a->get_executor(), [impl = impl_, a] {
      error_code ignored;
      a->close(ignored);
    });
  }
}

// After a success, further calls change nothing, so a caller may listen first, read Port, and then
// call Serve. After a failure no acceptor is stored and the next call tries again.
errors::Error Server::Listen() {
  if (impl_->acceptor) return {};
  RaiseOpenFileLimit();
  auto address = ParseAddress(impl_->addr);
  if (!address) return impl_->ListenError(address.error());
  auto acc = impl_->Open(app::IoThreads::Get().At(0).get_executor(), *address);
  if (!acc) return acc.error();
  // Asked from the socket, because for port 0 the system has picked the number only now.
  impl_->port = (*acc)->local_endpoint().port();
  impl_->acceptor = std::move(*acc);
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

coro::Task<errors::Error> Server::Serve() {
  if (errors::Error err = Listen()) co_return err;
  // The loop runs on the acceptor's own thread, whichever thread awaits it.
  tcp::acceptor& acc = *impl_->acceptor;
  // The loop gets its own share of impl_. An exception that escapes it arrives in e, its ordinary
  // ending in err.
  auto [e, err] =
      co_await asio::co_spawn(acc.get_executor(), Impl::AcceptLoop(impl_, acc), kUseTuple);
  if (e) co_return errors::New("accept loop failed");
  co_return err;
}

coro::Task<errors::Error> ListenAndServeAsync(std::string addr, Router& router, Limits limits,
                                              std::shared_ptr<tls::ServerCredentials> tls) {
  // The server lives in this coroutine's frame, so it stays until Serve has finished.
  Server server(std::move(addr), router, limits, std::move(tls));
  co_return co_await server.Serve();
}

errors::Error ListenAndServe(const std::string& addr, Router& router, Limits limits,
                             std::shared_ptr<tls::ServerCredentials> tls) {
  std::promise<errors::Error> done;
  std::future<errors::Error> result = done.get_future();
  // The calling thread blocks in get() while the server runs on I/O thread 0. Calling this from
  // that thread would wait forever, since the coroutine needs it to make progress.
  asio::co_spawn(app::IoThreads::Get().At(0),
                 ListenAndServeAsync(addr, router, limits, std::move(tls)),
                 [&done](std::exception_ptr e, errors::Error err) {
                   if (e) err = errors::New("http server failed");
                   done.set_value(std::move(err));
                 });
  return result.get();
}

}  // namespace httpserver
