/*
 * Measures known allocations by reading the process-wide counters before and after them and
 * comparing the differences, since the rest of the process has live objects too. One parameterised
 * test runs each new form with a matching delete, another makes allocation fail, and the last
 * spreads allocations and frees over many threads. The exact comparisons hold only if nothing else
 * leaves an object allocated or freed between two readings, so the order of set-up, readings and
 * assertions matters.
 */
#include "pkg/health/alloc_counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

// The out-of-memory case needs the sanitizers' allocators to fail like malloc does.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
// The runtime calls this hook at start-up. Without the option, an oversized request would end the
// process instead of returning null.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace health {
namespace {

// Keeps the compiler from eliding a new/delete pair.
void* volatile sink;

// Pairs an allocating form with a delete that may release its result; `free` is also handed the
// size so that the sized deletes can be called.
struct FormCase {
  std::string form;
  std::size_t bytes;
  std::function<void*(std::size_t)> make;
  std::function<void(void*, std::size_t)> free;
  // The returned address must be a multiple of this; cases with a larger alignment override it.
  std::size_t align = alignof(std::max_align_t);
};

// Its alignment is above what plain operator new promises, so `new Wide` and the matching delete
// expression select the align_val_t overloads by themselves.
struct alignas(256) Wide {
  char bytes[256];
};

class FormTest : public ::testing::TestWithParam<FormCase> {};

// Every replaced form counts its object while it lives and uncounts it when freed.
TEST_P(FormTest, CountsWhileAliveAndBalancesAfterFree) {
  const FormCase& tc = GetParam();
  AllocCounters before = ReadAllocCounters();
  void* p = tc.make(tc.bytes);
  sink = p;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % tc.align, 0u);
  AllocCounters alive = ReadAllocCounters();
  tc.free(p, tc.bytes);
  // Only the free runs between this reading and the previous one. The total is compared for
  // equality below, and even a temporary that was allocated and freed in between would raise it.
  AllocCounters after = ReadAllocCounters();

  EXPECT_EQ(alive.heap_objects, before.heap_objects + 1);
  // A lower bound, because the usable size is counted: a request for 100 bytes that malloc rounds
  // up to 104 adds 104.
  EXPECT_GE(alive.alloc_bytes, before.alloc_bytes + static_cast<int64_t>(tc.bytes));
  EXPECT_GE(alive.total_alloc_bytes, before.total_alloc_bytes + static_cast<int64_t>(tc.bytes));
  EXPECT_EQ(after.heap_objects, before.heap_objects);
  EXPECT_EQ(after.alloc_bytes, before.alloc_bytes);
  EXPECT_EQ(after.total_alloc_bytes, alive.total_alloc_bytes);
}

// Each `form` becomes part of a test name, so it must be unique and made of letters, digits and
// underscores. The zero_bytes case expects a non-null pointer that counts as one object. The last
// case ignores its size argument when allocating, so `bytes` has to equal sizeof(Wide) for the
// comparisons to hold.
INSTANTIATE_TEST_SUITE_P(
    Forms, FormTest,
    ::testing::Values(
        FormCase{"plain", 100, [](std::size_t n) { return ::operator new(n); },
                 [](void* p, std::size_t) { ::operator delete(p); }},
        FormCase{"sized_delete", 100, [](std::size_t n) { return ::operator new(n); },
                 [](void* p, std::size_t n) { ::operator delete(p, n); }},
        FormCase{"array", 1000, [](std::size_t n) { return ::operator new[](n); },
                 [](void* p, std::size_t) { ::operator delete[](p); }},
        FormCase{"array_sized", 1000, [](std::size_t n) { return ::operator new[](n); },
                 [](void* p, std::size_t n) { ::operator delete[](p, n); }},
        FormCase{"nothrow", 64, [](std::size_t n) { return ::operator new(n, std::nothrow); },
                 [](void* p, std::size_t) { ::operator delete(p, std::nothrow); }},
        FormCase{"array_nothrow", 64,
                 [](std::size_t n) { return ::operator new[](n, std::nothrow); },
                 [](void* p, std::size_t) { ::operator delete[](p, std::nothrow); }},
        FormCase{"zero_bytes", 0, [](std::size_t n) { return ::operator new(n); },
                 [](void* p, std::size_t) { ::operator delete(p); }},
        FormCase{"aligned", 512,
                 [](std::size_t n) { return ::operator new (n, std::align_val_t{256}); },
                 [](void* p, std::size_t) { ::operator delete (p, std::align_val_t{256}); }, 256},
        FormCase{"aligned_sized", 512,
                 [](std::size_t n) { return ::operator new (n, std::align_val_t{4096}); },
                 [](void* p, std::size_t n) { ::operator delete (p, n, std::align_val_t{4096}); },
                 4096},
        FormCase{
            "aligned_array_nothrow", 300,
            [](std::size_t n) { return ::operator new[](n, std::align_val_t{64}, std::nothrow); },
            [](void* p, std::size_t) {
              ::operator delete[](p, std::align_val_t{64}, std::nothrow);
            },
            64},
        FormCase{"new_expression_overaligned", sizeof(Wide),
                 [](std::size_t) -> void* { return new Wide; },
                 [](void* p, std::size_t) { delete static_cast<Wide*>(p); }, 256}),
    [](const auto& info) { return info.param.form; });

TEST(AllocCountersTest, ThrowingFormsThrowAndNothrowFormsReturnNullWhenMemoryRunsOut) {
  AllocCounters before = ReadAllocCounters();
  // 2^62 bytes is more than a 64-bit process can map, so the request fails however much memory the
  // machine has.
  std::size_t huge = std::size_t{1} << 62;
  EXPECT_THROW(sink = ::operator new(huge), std::bad_alloc);
  EXPECT_THROW(sink = ::operator new[](huge, std::align_val_t{64}), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, std::align_val_t{64}, std::nothrow), nullptr);
  AllocCounters after = ReadAllocCounters();
  // A failed attempt returns before CountAlloc, so the number of live objects must not move.
  EXPECT_EQ(after.heap_objects, before.heap_objects);
}

TEST(AllocCountersTest, ManyThreadsBalanceExactlyAndTheTotalOnlyGrows) {
  constexpr int kThreads = 15;
  constexpr int kRounds = 20000;
  // Objects are freed by a different thread than the one that made them. The containers
  // are made before the first reading so that only the counted objects change it.
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::vector<std::vector<void*>> made(kThreads);
  // Each thread keeps the objects of rounds 0, 100, up to 19900, which is 20000 / 100 = 200
  // pointers. They fit the reserved space, so push_back never allocates while the threads are
  // being counted.
  for (auto& v : made) v.reserve(kRounds / 100);
  AllocCounters before = ReadAllocCounters();
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread touches only
    // made[t], so the vectors need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        void* p = ::operator new(48);
        if (i % 100 == 0) {
          made[t].push_back(p);
        } else {
          ::operator delete(p);
        }
      }
    });
  }
  int64_t last_total = before.total_alloc_bytes;
  for (int i = 0; i < 200; ++i) {
    // These readings race with the allocating threads, so only their order can be checked, not
    // their values.
    AllocCounters now = ReadAllocCounters();
    EXPECT_GE(now.total_alloc_bytes, last_total);
    last_total = now.total_alloc_bytes;
  }
  // Joining makes every relaxed update of the finished threads visible here, which the exact
  // comparisons below depend on.
  for (auto& t : threads) t.join();
  AllocCounters held = ReadAllocCounters();
  int64_t kept = 0;
  for (auto& v : made) kept += static_cast<int64_t>(v.size());
  EXPECT_EQ(kept, int64_t{kThreads} * (kRounds / 100));
  EXPECT_EQ(held.heap_objects, before.heap_objects + kept);
  // 15 threads times 20000 rounds times 48 bytes gives at least 14,400,000 bytes, including the
  // objects freed at once.
  EXPECT_GE(held.total_alloc_bytes, before.total_alloc_bytes + int64_t{kThreads} * kRounds * 48);

  // Takes the 15 * 200 = 3000 kept objects off this thread's slot, though other threads counted
  // them in; the balance is right only when the slots are summed.
  std::thread freer([&] {
    for (auto& v : made) {
      for (void* p : v) ::operator delete(p);
    }
  });
  freer.join();
  // `made` is still alive, so its own buffers are in this reading as they were in the first and
  // cancel out.
  AllocCounters after = ReadAllocCounters();
  EXPECT_EQ(after.heap_objects, before.heap_objects);
  EXPECT_EQ(after.alloc_bytes, before.alloc_bytes);
}

}  // namespace
}  // namespace health
