/*
 * Bounds repeated log lines with a fixed open-addressed table of slots, one per kind of line.
 * Admit hashes the kind, Find returns its slot or claims a free one, and a compare-and-swap on a
 * word packing second and count decides whether the line goes out. Excess lines gather in
 * `suppressed`, move to `carried` when the second rolls on, and leave through TakeCounts. Admit
 * changes the counters without the lock; claiming or freeing a slot and reading what it describes
 * need mu_.
 */
#include "pkg/logger/repeats.h"

#include <functional>

namespace logger::internal {

namespace {

constexpr int kCountBits = 24;
constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;
// How far from its home a kind's slot may be; a kind that finds none in reach is written.
constexpr std::size_t kProbes = 16;
// A kind with nothing to report, quiet for this long, gives its slot back.
constexpr int64_t kForgetAfterSeconds = 60;

// One word for both lets a single compare-and-swap change them together. Second 5 with 3 lines
// gives (5 << 24) | 3 = 83886083.
uint64_t Window(int64_t second, uint64_t lines) {
  return (static_cast<uint64_t>(second) << kCountBits) | lines;
}
int64_t SecondOf(uint64_t window) { return static_cast<int64_t>(window >> kCountBits); }

// `file` goes in by address, not by text, so a call site is one kind only while it passes the same
// pointer.
uint64_t HashOf(Level level, std::string_view message, const char* file, uint_least32_t line) {
  uint64_t h = std::hash<std::string_view>{}(message);
  h ^= reinterpret_cast<std::uintptr_t>(file) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= (static_cast<uint64_t>(line) << 8 | static_cast<uint8_t>(level)) + 0x9e3779b97f4a7c15ull +
       (h << 6) + (h >> 2);
  return h == 0 ? 1 : h;  // 0 marks a free slot
}

}  // namespace

RepeatLimit::Slot* RepeatLimit::Find(uint64_t hash, Level level, std::string_view message,
                                     const char* file, uint_least32_t line, int64_t second) {
  for (std::size_t i = 0; i < kProbes; ++i) {
    // The probe wraps round: a hash whose home is 1020 tries 1020 to 1023, then 0 to 11.
    Slot& s = slots_[(hash + i) % kKinds];
    const uint64_t held = s.hash.load(std::memory_order_acquire);
    if (held == hash) return &s;
    if (held != 0) continue;
    std::lock_guard lock(mu_);
    // Another thread may have claimed the slot between the first look and the lock, perhaps for
    // this same kind.
    const uint64_t now_held = s.hash.load(std::memory_order_relaxed);
    if (now_held == hash) return &s;
    if (now_held != 0) continue;
    s.level = level;
    s.message = std::string(message);
    s.file = file;
    s.line = line;
    s.window.store(Window(second, 0), std::memory_order_relaxed);
    s.suppressed.store(0, std::memory_order_relaxed);
    s.carried.store(0, std::memory_order_relaxed);
    // Stored last, with release: a thread that finds this hash with its acquire load also sees the
    // window and counters set above.
    s.hash.store(hash, std::memory_order_release);
    return &s;
  }
  return nullptr;
}

bool RepeatLimit::Admit(Level level, std::string_view message, const char* file,
                        uint_least32_t line, int64_t second) {
  const uint64_t limit = static_cast<uint64_t>(limit_.load(std::memory_order_relaxed));
  if (limit == 0) return true;
  Slot* s = Find(HashOf(level, message, file, line), level, message, file, line, second);
  if (s == nullptr) return true;
  uint64_t window = s->window.load(std::memory_order_relaxed);
  for (;;) {
    // A thread that read the clock a moment before another one rolled the window on counts
    // in the newer second.
    const int64_t current = SecondOf(window);
    if (current < second) {
      // The new window starts at 1 because it already counts this line. Only the thread that wins
      // the exchange moves the old count.
      if (s->window.compare_exchange_weak(window, Window(second, 1), std::memory_order_relaxed)) {
        // What the second that ended left out waits to be reported.
        s->carried.fetch_add(s->suppressed.exchange(0, std::memory_order_relaxed),
                             std::memory_order_relaxed);
        return true;
      }
      continue;
    }
    // With a limit of 3, three lines raise the count to 3 and the fourth is left out.
    if ((window & kCountMask) >= limit) {
      s->suppressed.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (s->window.compare_exchange_weak(window, window + 1, std::memory_order_relaxed)) return true;
  }
}

// `report` runs with mu_ held, so it must not log a new kind through this same object: Find would
// lock mu_ again.
bool RepeatLimit::TakeCounts(int64_t now, const std::function<void(const Repeats&)>& report) {
  bool counting = false;
  std::lock_guard lock(mu_);
  for (Slot& s : slots_) {
    if (s.hash.load(std::memory_order_relaxed) == 0) continue;
    uint64_t n = s.carried.exchange(0, std::memory_order_relaxed);
    const int64_t second = SecondOf(s.window.load(std::memory_order_relaxed));
    if (second < now) {
      n += s.suppressed.exchange(0, std::memory_order_relaxed);
    } else if (s.suppressed.load(std::memory_order_relaxed) != 0) {
      counting = true;
    }
    if (n != 0) {
      report(Repeats{s.level, s.message, s.file, s.line, n});
    } else if (second < now - kForgetAfterSeconds &&
               s.suppressed.load(std::memory_order_relaxed) == 0) {
      // At `now` 100 a slot last used in second 39 is freed, one from second 40 is kept.
      s.hash.store(0, std::memory_order_release);
    }
  }
  return counting;
}

}  // namespace logger::internal
