#include "pkg/app/app.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <memory>
#include <thread>

#include "pkg/coro/task.h"
#include "pkg/logger/logger.h"

namespace app {

namespace asio = boost::asio;

namespace {

coro::Task<void> WaitForSignal(asio::signal_set& signals, std::function<void()> cleanup) {
  auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)signal;
  if (ec) co_return;  // only when the wait is cancelled, which nothing here does
  if (cleanup) cleanup();
  // The lines logged just before the signal (a request's, a collection's) are still in the
  // ring; they are the last word on what the process did.
  logger::DrainAndExit();
}

coro::Task<void> LookEvery(absl::Duration period, std::shared_ptr<std::function<void()>> look) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(absl::ToChronoNanoseconds(period));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (*look)();
  }
}

coro::Task<void> LookOnHangup(asio::signal_set& signals,
                              std::shared_ptr<std::function<void()>> look) {
  for (;;) {
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    if (ec) co_return;
    (*look)();
  }
}

}  // namespace

void Setup(std::string_view app, std::function<void()> cleanup) {
  logger::Info().Msgf("initializing %s", app);
  EnableGracefulShutdown(std::move(cleanup));
}

void EnableGracefulShutdown(std::function<void()> cleanup) {
  // Both live as long as the process; the process ends by exiting.
  auto* context = new asio::io_context(1);
  auto* signals = new asio::signal_set(*context);
  // The handlers are installed here, before returning: a signal from now on is kept by the
  // set until the task takes it.
  boost::system::error_code ignored;
  signals->add(SIGINT, ignored);
  signals->add(SIGTERM, ignored);
  asio::co_spawn(*context, WaitForSignal(*signals, std::move(cleanup)), asio::detached);
  std::thread([context] { context->run(); }).detach();
}

void LookEveryAndOnHangup(absl::Duration period, std::function<void()> look) {
  // All three live as long as the process. Both tasks run on the context's one thread, so
  // that two looks never overlap.
  auto* context = new asio::io_context(1);
  auto* signals = new asio::signal_set(*context);
  boost::system::error_code ignored;
  signals->add(SIGHUP, ignored);
  auto shared = std::make_shared<std::function<void()>>(std::move(look));
  asio::co_spawn(*context, LookEvery(period, shared), asio::detached);
  asio::co_spawn(*context, LookOnHangup(*signals, shared), asio::detached);
  std::thread([context] { context->run(); }).detach();
}

}  // namespace app
