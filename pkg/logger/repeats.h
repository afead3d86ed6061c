// The logger's bound on repeated lines: how many lines of one kind (the same level, message
// and call site) a second it writes, and the counts of those it left out.
//
// Admit, on the logging thread, decides for one line: written while its kind has had fewer
// than the limit this second, counted otherwise. It costs a hash, a look into a fixed table
// and an atomic operation or two; nothing waits for anything but a short lock the first time
// a kind is met. Once a second (and before the process exits) TakeCounts hands the counts of
// the seconds that have ended to whoever writes the lines that report them. Kinds beyond the
// table's room are always written; a kind quiet for a minute gives its place back.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/logger/logger.h"

namespace logger::internal {

// One kind's count of lines left out, to be reported.
struct Repeats {
  Level level;
  std::string message;
  const char* file;
  uint_least32_t line;
  uint64_t suppressed;
};

class RepeatLimit {
 public:
  static constexpr std::size_t kKinds = 1024;

  // `limit` lines of a kind a second; 0 writes every line.
  void SetLimit(int64_t limit) { limit_.store(limit < 0 ? 0 : limit, std::memory_order_relaxed); }
  int64_t limit() const { return limit_.load(std::memory_order_relaxed); }

  // Whether the line of this kind sent in Unix second `second` is written. Counts it
  // otherwise.
  bool Admit(Level level, std::string_view message, const char* file, uint_least32_t line,
             int64_t second);

  // Calls `report` for each kind whose lines were left out in seconds before `now`, with
  // their count, which is reset; forgets kinds quiet since a minute before `now`. Returns
  // whether some kind still counts lines of the current second.
  bool TakeCounts(int64_t now, const std::function<void(const Repeats&)>& report);

 private:
  struct Slot {
    std::atomic<uint64_t> hash{0};  // 0: free
    // The second counted (upper 40 bits) and the lines written in it (lower 24).
    std::atomic<uint64_t> window{0};
    std::atomic<uint64_t> suppressed{0};  // in the second of `window`
    std::atomic<uint64_t> carried{0};     // of earlier seconds, not yet reported
    // Set when the slot is claimed; read under mu_ only.
    Level level = Level::kNoLevel;
    std::string message;
    const char* file = nullptr;
    uint_least32_t line = 0;
  };

  Slot* Find(uint64_t hash, Level level, std::string_view message, const char* file,
             uint_least32_t line, int64_t second);

  std::atomic<int64_t> limit_{0};
  std::mutex mu_;  // claiming and freeing slots, and reading what they were claimed for
  std::array<Slot, kKinds> slots_;
};

}  // namespace logger::internal
