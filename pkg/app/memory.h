// How the process keeps its heap from holding on to memory it has freed.
//
// glibc's malloc gives each thread that meets contention an arena of its own (up to eight per
// CPU) and keeps what is freed in each arena for reuse. A service whose connections come and
// go on many threads then holds the peak of every thread's arena at once, and its resident
// memory creeps up long after the load has settled. These two calls bound both effects.
#pragma once

#include <absl/time/time.h>

#include <cstddef>
#include <string_view>

#include "pkg/coro/task.h"

namespace app {

// At most max(2, ceil(threads / 4)) malloc arenas for the rest of the process's life, unless
// the operator chose a figure, which glibc then keeps: `malloc_arena_max` (the value of
// MALLOC_ARENA_MAX) is not empty, or `glibc_tunables` (GLIBC_TUNABLES) names arena_max. Call
// it first thing in main, before any thread is started: arenas already created stay.
// Returns the bound in force, 0 when the operator's figure or the allocator's default stands.
std::size_t BoundMallocArenas(std::size_t threads, std::string_view malloc_arena_max,
                              std::string_view glibc_tunables);

// Hands the free pages of every arena back to the system (malloc_trim). Takes each arena's
// lock in turn while it walks its free lists, so it belongs off the busy path: a few
// milliseconds for a heap of tens of megabytes.
void ReleaseFreeMemory();

// Calls ReleaseFreeMemory every `period`, for ever, on the executor it is spawned on.
coro::Task<void> ReleaseFreeMemoryEvery(absl::Duration period);

}  // namespace app
