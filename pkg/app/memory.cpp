#include "pkg/app/memory.h"

#include <malloc.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>

namespace app {

namespace asio = boost::asio;

std::size_t BoundMallocArenas(std::size_t threads, std::string_view malloc_arena_max,
                              std::string_view glibc_tunables) {
  if (!malloc_arena_max.empty() || glibc_tunables.find("arena_max") != std::string_view::npos) {
    return 0;
  }
  // The hot path's small blocks come from each thread's own cache (tcache) without taking
  // an arena's lock, so a few threads sharing an arena rarely wait for one another, while
  // every arena more keeps a free list of its own that no other thread reuses.
  const std::size_t arenas = std::max<std::size_t>(2, (threads + 3) / 4);
  if (mallopt(M_ARENA_MAX, static_cast<int>(arenas)) != 1) return 0;
  return arenas;
}

void ReleaseFreeMemory() { (void)malloc_trim(0); }

coro::Task<void> ReleaseFreeMemoryEvery(absl::Duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(absl::ToChronoNanoseconds(period));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ReleaseFreeMemory();
  }
}

}  // namespace app
