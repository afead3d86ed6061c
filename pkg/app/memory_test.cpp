// The allocator's bounds, each in a child process of its own: arenas, once made, stay for the
// life of a process, and the gtest process's own heap must not blur the figures.
#include "pkg/app/memory.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sanitizers bring their own allocator: glibc's arenas are then not the process's heap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator replaces glibc's"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// The exit status of `body` run in a forked child (which starts with this one thread).
int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The arenas malloc_info reports.
int ArenaCount() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr || malloc_info(0, out) != 0) return -1;
  std::fclose(out);
  int n = 0;
  for (const char* p = text; (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++n;
  std::free(text);
  return n;
}

// Starts `threads` threads that each allocate while all of them are alive, then counts arenas.
int ArenasAfterThreads(int threads) {
  std::barrier all(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&all] {
      std::vector<void*> blocks;
      all.arrive_and_wait();
      for (int j = 0; j < 256; ++j) blocks.push_back(std::malloc(200 + j));
      all.arrive_and_wait();
      for (void* b : blocks) std::free(b);
    });
  }
  for (std::thread& t : pool) t.join();
  return ArenaCount();
}

TEST(BoundMallocArenas, ThreadsShareTheBoundedArenas) {
  SKIP_UNDER_SANITIZER();
  constexpr int kThreads = 16;
  // The fault it guards against: left alone, every new thread gets an arena of its own.
  const int unbounded = InChild([] { return ArenasAfterThreads(kThreads); });
  ASSERT_GT(unbounded, 8) << "the allocator's default already shares arenas here";

  for (const auto& [threads, want] : std::vector<std::pair<std::size_t, int>>{{15, 4}, {4, 2}}) {
    SCOPED_TRACE("bound for " + std::to_string(threads) + " threads");
    const int arenas = InChild([threads] {
      if (app::BoundMallocArenas(threads, "", "") == 0) return 100;
      return ArenasAfterThreads(kThreads);
    });
    EXPECT_EQ(arenas, want);
  }
}

TEST(BoundMallocArenas, TheOperatorsFigureStands) {
  SKIP_UNDER_SANITIZER();
  const struct {
    const char* arena_max;
    const char* tunables;
    bool bounded;
  } cases[] = {
      {"6", "", false},
      {"", "glibc.malloc.arena_max=6", false},
      {"", "glibc.malloc.tcache_count=0", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arena_max) + " / " + c.tunables);
    const int bound = InChild(
        [&c] { return static_cast<int>(app::BoundMallocArenas(64, c.arena_max, c.tunables)); });
    EXPECT_EQ(bound, c.bounded ? 16 : 0);
  }
}

long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

TEST(ReleaseFreeMemory, ReturnsFreedPagesBetweenLiveBlocks) {
  SKIP_UNDER_SANITIZER();
  // 64 MB in 4 KB blocks, of which every sixteenth stays: the holes between them are free
  // to malloc but, without a trim, still resident.
  const int status = InChild([] {
    constexpr int kBlocks = 16384;
    constexpr std::size_t kBlock = 4096;
    std::vector<char*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
      std::memset(blocks.back(), 1, kBlock);
    }
    for (int i = 0; i < kBlocks; ++i) {
      if (i % 16 != 0) std::free(blocks[i]);
    }
    const long held = ResidentBytes();
    app::ReleaseFreeMemory();
    const long after = ResidentBytes();
    // Of the 60 MB freed, at least 40 MB go back.
    if (held - after >= 40L << 20) return 0;
    std::fprintf(stderr, "resident %ld MB before the release, %ld MB after\n", held >> 20,
                 after >> 20);
    return 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
