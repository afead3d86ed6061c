// The memory that connections hold for requests still arriving (header sections in pieces,
// bodies being skipped), counted against one budget for the whole process,
// kUnfinishedRequestBytes.
#pragma once

#include <atomic>
#include <cstddef>

namespace httpserver {

class Unfinished {
 public:
  // Takes `n` bytes of the budget; false, taking nothing, when they do not fit.
  bool Take(std::size_t n);
  // Gives back `n` bytes taken before.
  void Give(std::size_t n);

 private:
  static constexpr std::size_t kTrimAfter = 16 << 20;
  static constexpr std::size_t kTrimBelow = 1 << 20;

  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> freed_{0};
};

// The process's budget.
Unfinished& UnfinishedRequests();

}  // namespace httpserver
