/*
 * Routes the global new and delete operators through two allocating helpers and one freeing helper
 * that keep running totals for the calling thread's slot. An allocation runs from operator through
 * AllocOrThrow to AllocOrNull or AlignedAllocOrNull, and is counted once the block exists. A
 * release runs through Free, which counts before the block is given back. A block may be freed by
 * another thread than its maker, so a single slot can go negative and only the sum over the slots,
 * taken by ReadAllocCounters, means anything.
 */
#include "pkg/health/alloc_counters.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace health {
namespace {

// One slot per group of threads. A slot fills two cache lines so that the adjacent-line
// prefetcher does not make neighbours share either.
struct alignas(128) Slot {
  // Only ever added to; CountFree leaves it alone, which is what lets the reported total never
  // fall.
  std::atomic<int64_t> total_bytes{0};
  std::atomic<int64_t> objects{0};
  std::atomic<int64_t> bytes{0};
};

constexpr unsigned kSlots = 64;
// Cannot clash with a real index, since those run from 0 to kSlots - 1.
constexpr unsigned kUnassigned = ~0u;

// Constant-initialised, so they work for allocations made before main and in any thread.
constinit Slot slots[kSlots];
constinit std::atomic<unsigned> next_slot{0};
constinit thread_local unsigned my_slot = kUnassigned;
// The largest total reported so far: reads may race with allocating threads, but a later
// read never reports less than an earlier one.
constinit std::atomic<int64_t> reported_total{0};

Slot& ThisThreadsSlot() {
  // A thread picks its slot on its first counted allocation or free and keeps it. Indexes wrap, so
  // the 65th thread gets 64 % 64 = 0 and shares a slot, which is why the counters stay atomic.
  // Nothing here may use new, as that would re-enter this path.
  if (my_slot == kUnassigned) {
    my_slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  }
  return slots[my_slot];
}

void CountAlloc(void* p) {
  auto n = static_cast<int64_t>(malloc_usable_size(p));
  Slot& s = ThisThreadsSlot();
  s.total_bytes.fetch_add(n, std::memory_order_relaxed);
  s.objects.fetch_add(1, std::memory_order_relaxed);
  s.bytes.fetch_add(n, std::memory_order_relaxed);
}

void CountFree(void* p) {
  // The size has to be read while the block is still allocated. It is the same measure CountAlloc
  // added, so the two cancel out.
  auto n = static_cast<int64_t>(malloc_usable_size(p));
  Slot& s = ThisThreadsSlot();
  s.objects.fetch_sub(1, std::memory_order_relaxed);
  s.bytes.fetch_sub(n, std::memory_order_relaxed);
}

void* AllocOrNull(std::size_t size) noexcept {
  // malloc(0) may return null, which AllocOrThrow would take for exhaustion, so an empty request
  // asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) CountAlloc(p);
  return p;
}

void* AlignedAllocOrNull(std::size_t size, std::align_val_t align) noexcept {
  auto a = static_cast<std::size_t>(align);
  // posix_memalign rejects alignments below the size of a pointer: where that is 8, a request for
  // 4 is raised to 8.
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) return nullptr;
  CountAlloc(p);
  return p;
}

// The throwing forms: retry through the new-handler, as the standard library does.
template <typename Try>
void* AllocOrThrow(Try try_alloc) {
  // Ends when an attempt succeeds, no handler is installed, or the handler itself throws; a
  // handler that returns leads to another attempt.
  for (;;) {
    if (void* p = try_alloc()) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Free(void* p) noexcept {
  // Deleting null is legal and must not take an object off the count.
  if (p == nullptr) return;
  CountFree(p);
  std::free(p);
}

}  // namespace

AllocCounters ReadAllocCounters() {
  AllocCounters c;
  for (const Slot& s : slots) {
    c.total_alloc_bytes += s.total_bytes.load(std::memory_order_relaxed);
    c.heap_objects += s.objects.load(std::memory_order_relaxed);
    c.alloc_bytes += s.bytes.load(std::memory_order_relaxed);
  }
  // A free counted in one slot may be seen before the allocation counted in another.
  if (c.heap_objects < 0) c.heap_objects = 0;
  if (c.alloc_bytes < 0) c.alloc_bytes = 0;
  // Publishes this sum unless a larger one was already reported. With 500 reported, a sum of 480
  // skips the loop and 500 is returned; a sum of 600 is stored and returned. If another reader
  // stores 700 first, the failed exchange loads 700 into prev, the loop stops and 700 is returned.
  int64_t prev = reported_total.load(std::memory_order_relaxed);
  while (prev < c.total_alloc_bytes && !reported_total.compare_exchange_weak(
                                           prev, c.total_alloc_bytes, std::memory_order_relaxed)) {
  }
  if (prev > c.total_alloc_bytes) c.total_alloc_bytes = prev;
  return c;
}

}  // namespace health

using health::AlignedAllocOrNull;
using health::AllocOrNull;
using health::AllocOrThrow;
using health::Free;

void* operator new(std::size_t size) {
  return AllocOrThrow([&] { return AllocOrNull(size); });
}
void* operator new[](std::size_t size) {
  return AllocOrThrow([&] { return AllocOrNull(size); });
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Going through the throwing path still gives the new-handler its chance; whatever it throws
  // becomes null here.
  try {
    return AllocOrThrow([&] { return AllocOrNull(size); });
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return AllocOrThrow([&] { return AllocOrNull(size); });
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocOrThrow([&] { return AlignedAllocOrNull(size, align); });
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocOrThrow([&] { return AlignedAllocOrNull(size, align); });
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AllocOrThrow([&] { return AlignedAllocOrNull(size, align); });
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return AllocOrThrow([&] { return AlignedAllocOrNull(size, align); });
  } catch (...) {
    return nullptr;
  }
}

// One Free serves all forms because free accepts blocks from both malloc and posix_memalign; the
// size and alignment arguments are not needed.
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
