// The asynchronous line writer behind the logger: a fixed ring of complete lines filled by
// any number of threads and emptied by one writer thread.
//
// Queueing never blocks and never fails: a queueing thread takes a ticket, swaps its line
// into the ticket's slot and, only when the writer thread is asleep, wakes it. When the
// queueing threads get a whole ring ahead of the writer, a new line replaces the oldest
// unwritten one in its slot. The writer takes lines in ticket order, writes each with one
// write(2) and, when the next line it finds is newer than the one it expected, reports the
// number of skipped lines through the drop alert before writing it. No line is written
// twice and no line is torn: a slot changes hands only by an atomic exchange of the buffer
// it holds, never by copying into memory that someone else may be reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace logger {

namespace internal {

// The bytes of one line. Appending is an inline capacity check and a copy; there is no
// terminating zero.
class LineBuffer {
 public:
  LineBuffer() = default;
  ~LineBuffer() { delete[] data_; }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  void clear() { size_ = 0; }
  void assign(std::string_view s) {
    size_ = 0;
    append(s.data(), s.size());
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(const char* p, std::size_t n) {
    if (n != 0) std::memcpy(Extend(n), p, n);
  }
  void push_back(char c) { *Extend(1) = c; }
  // Counts `n` more bytes as written and returns where they go.
  char* Extend(std::size_t n) {
    if (capacity_ - size_ < n) Grow(n);
    char* at = data_ + size_;
    size_ += n;
    return at;
  }
  // Takes back the last `n` bytes.
  void Shrink(std::size_t n) { size_ -= n; }
  // Gives the memory of a very long line back (keeps a small one).
  void ReleaseIfLarge(std::size_t keep);

 private:
  void Grow(std::size_t n);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One line buffer. Buffers circulate between the queueing threads, the ring and the
// writer; whoever holds a buffer owns it exclusively.
struct Node {
  LineBuffer text;
  // 2 * ticket + 1 for a queued line; 2 * cursor for a marker the writer leaves behind when
  // it has taken (or is still waiting for) the line of its cursor. A larger order is a newer
  // slot content.
  uint64_t order = 0;
};

// A buffer from this thread's small cache (a new one when the cache is empty); one that
// grew very large for a long line gives its memory back first.
Node* AcquireNode();
// Back into this thread's cache (or freed when the cache is full).
void RecycleNode(Node* node);

}  // namespace internal

class RingWriter {
 public:
  struct Options {
    int fd = 1;                                // where lines go; not owned, never closed
    std::size_t slots = 1000;                  // ring size (at least 1)
    std::function<void(uint64_t)> drop_alert;  // run on the writer thread after a gap
    bool held = false;                         // take no line until Release()
  };

  // Starts the writer thread.
  explicit RingWriter(Options options);
  // Stops the writer thread; lines still in the ring are discarded. The process-wide
  // writer of the logger is never destroyed.
  ~RingWriter();

  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;

  // Queues a copy of `line` (a complete line, line feed included).
  void Queue(std::string_view line);
  // Queues the buffer itself; the writer owns it from here on.
  void Queue(internal::Node* node) { Publish(Claim(), node); }

  // Queue in its two steps: take the next ticket, then put the line into the ticket's slot.
  // Separate so that a test can make another thread overtake between them.
  uint64_t Claim() { return head_.fetch_add(1, std::memory_order_relaxed); }
  void Publish(uint64_t ticket, internal::Node* node);

  // Lets a writer made with `held` start taking lines.
  void Release();

  // Waits until the writer has dealt with every line queued before the call and with every
  // line queued while it waited (written it or counted it as lost). For tests and
  // benchmarks; the service itself never waits for its log.
  void Flush();

  // Tickets handed out so far: the number of lines ever queued.
  uint64_t Queued() const { return head_.load(std::memory_order_relaxed); }

 private:
  // A slot holds a node's address; the lowest bit marks a marker the writer left, so that
  // a queueing thread can tell one without reading the node (which the writer just wrote).
  struct alignas(64) Slot {
    std::atomic<std::uintptr_t> word;
  };

  void Run();
  bool Step(uint64_t& cursor, internal::Node*& spare);
  void WakeWriter();
  void Advance(uint64_t cursor);

  const Options options_;
  const std::size_t slot_count_;
  std::unique_ptr<Slot[]> slots_;

  alignas(64) std::atomic<uint64_t> head_{0};
  // 1 while the writer sleeps or is about to; the futex word it sleeps on.
  alignas(64) std::atomic<uint32_t> sleeping_{0};
  alignas(64) std::atomic<uint32_t> held_{0};
  std::atomic<bool> stop_{false};
  // The writer's cursor (next ticket it wants) and a counter that Flush sleeps on.
  alignas(64) std::atomic<uint64_t> cursor_{0};
  std::atomic<uint32_t> progress_{0};
  std::atomic<uint32_t> flush_waiters_{0};

  std::thread thread_;
};

}  // namespace logger
