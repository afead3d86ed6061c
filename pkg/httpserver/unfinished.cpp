#include "pkg/httpserver/unfinished.h"

#include <malloc.h>

#include "pkg/httpserver/httpserver.h"

namespace httpserver {

bool Unfinished::Take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > kUnfinishedRequestBytes || n > kUnfinishedRequestBytes - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void Unfinished::Give(std::size_t n) {
  const std::size_t left = used_.fetch_sub(n, std::memory_order_relaxed) - n;
  // The allocator keeps what large header buffers freed in its arenas, and a flood of them
  // would stay in the process's memory; once it has gone, that memory goes back.
  if (freed_.fetch_add(n, std::memory_order_relaxed) + n >= kTrimAfter && left <= kTrimBelow &&
      freed_.exchange(0, std::memory_order_relaxed) >= kTrimAfter) {
    malloc_trim(0);
  }
}

Unfinished& UnfinishedRequests() {
  static Unfinished* const kUnfinished =
      new Unfinished;  // connections may end after exit has begun
  return *kUnfinished;
}

}  // namespace httpserver
