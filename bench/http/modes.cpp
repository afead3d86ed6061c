#include "bench/http/modes.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/coro/task.h"
#include "pkg/app/runtime.h"

namespace httpbench {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::expected<std::unique_ptr<tcp::acceptor>, errors::Error> OpenAcceptor(
    const asio::any_io_executor& ex, uint16_t port, bool reuse_port) {
  auto acc = std::make_unique<tcp::acceptor>(ex);
  const tcp::endpoint ep(asio::ip::address_v4::any(), port);
  error_code ec;
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && reuse_port) {
    acc->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
  }
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(
        errors::New("listen on port " + std::to_string(port) + ": " + ec.message()));
  }
  return acc;
}

// Accepts until accepting fails, each connection onto an executor from `connection_executor`.
coro::Task<void> AcceptLoop(tcp::acceptor& acc, httpserver::Router& router,
                            std::function<asio::any_io_executor()> connection_executor) {
  for (;;) {
    auto [ec, socket] =
        co_await acc.async_accept(connection_executor(), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      // A benchmark server that stops accepting shows it at once instead of retrying.
      std::fprintf(stderr, "accept: %s\n", ec.message().c_str());
      co_return;
    }
    const asio::any_io_executor ex = socket.get_executor();
    asio::co_spawn(ex, httpserver::ServeConnection(std::move(socket), router), asio::detached);
  }
}

// An io_context run by as many threads as there are I/O threads, for the rest of the process.
asio::io_context& SharedContext() {
  static asio::io_context* ctx = [] {
    const std::size_t threads = app::IoThreads::Get().Size();
    auto* c = new asio::io_context(static_cast<int>(threads));
    // Held in a static so that the leak checker sees it reachable: it is meant to live on.
    static auto* work =
        new asio::executor_work_guard<asio::io_context::executor_type>(c->get_executor());
    (void)work;
    for (std::size_t i = 0; i < threads; ++i) std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *ctx;
}

// Acceptors live as long as the process: their loops run until it exits.
tcp::acceptor& Keep(std::unique_ptr<tcp::acceptor> acc) { return *acc.release(); }

}  // namespace

std::optional<Mode> ParseMode(std::string_view name) {
  if (name == "handoff") return Mode::kHandOff;
  if (name == "reuseport") return Mode::kReusePort;
  if (name == "shared") return Mode::kSharedContext;
  return std::nullopt;
}

std::expected<uint16_t, errors::Error> StartServer(Mode mode, uint16_t port,
                                                   httpserver::Router& router) {
  app::IoThreads& threads = app::IoThreads::Get();
  switch (mode) {
    case Mode::kHandOff: {
      auto* server = new httpserver::Server("0.0.0.0:" + std::to_string(port), router);
      if (errors::Error err = server->Listen()) return std::unexpected(err);
      asio::co_spawn(threads.At(0), server->Serve(), asio::detached);
      return server->Port();
    }
    case Mode::kReusePort: {
      // The first acceptor gets the port; the others join it.
      for (std::size_t i = 0; i < threads.Size(); ++i) {
        const asio::any_io_executor ex = threads.At(i).get_executor();
        auto acc = OpenAcceptor(ex, port, true);
        if (!acc) return std::unexpected(acc.error());
        port = (*acc)->local_endpoint().port();
        asio::co_spawn(ex, AcceptLoop(Keep(std::move(*acc)), router, [ex] { return ex; }),
                       asio::detached);
      }
      return port;
    }
    case Mode::kSharedContext: {
      asio::io_context& shared = SharedContext();
      auto acc = OpenAcceptor(shared.get_executor(), port, false);
      if (!acc) return std::unexpected(acc.error());
      port = (*acc)->local_endpoint().port();
      auto strand = [&shared] { return asio::any_io_executor(asio::make_strand(shared)); };
      asio::co_spawn(shared, AcceptLoop(Keep(std::move(*acc)), router, strand), asio::detached);
      return port;
    }
  }
  return std::unexpected(errors::New("unknown mode"));
}

}  // namespace httpbench
