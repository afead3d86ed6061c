#include "pkg/logger/writer.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

namespace logger {

namespace internal {

namespace {

// Buffers a thread keeps for its next lines, first in first out. Each queued line hands
// one buffer to the ring and gets the displaced one back; that one usually comes from the
// writer's core. Kept back for a few lines, with prefetches on the way, its memory is here
// again by the time it is written.
constexpr unsigned kCacheSize = 8;
constexpr unsigned kReserve = 4;  // buffers kept back before the oldest is reused
// A buffer that grew beyond this for one long line gives its memory back when reused.
constexpr std::size_t kKeepCapacity = 64 * 1024;
constexpr std::size_t kInitialCapacity = 512;

struct NodeCache {
  Node* nodes[kCacheSize];
  unsigned first = 0;
  unsigned count = 0;
  ~NodeCache() {
    for (unsigned i = 0; i < count; ++i) delete nodes[(first + i) % kCacheSize];
  }
};

thread_local NodeCache cache;

void PrefetchForWrite(const void* p) { __builtin_prefetch(p, 1); }

}  // namespace

void LineBuffer::Grow(std::size_t n) {
  std::size_t capacity = capacity_ < kInitialCapacity ? kInitialCapacity : capacity_;
  while (capacity - size_ < n) capacity *= 2;
  char* data = new char[capacity];
  if (size_ != 0) std::memcpy(data, data_, size_);
  delete[] data_;
  data_ = data;
  capacity_ = capacity;
}

void LineBuffer::ReleaseIfLarge(std::size_t keep) {
  if (capacity_ <= keep) return;
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

Node* AcquireNode() {
  NodeCache& c = cache;
  if (c.count <= kReserve) return new Node;
  Node* node = c.nodes[c.first];
  c.first = (c.first + 1) % kCacheSize;
  --c.count;
  node->text.ReleaseIfLarge(kKeepCapacity);
  // The next one's header came in when it was recycled; now its first bytes.
  const Node* next = c.nodes[c.first];
  if (next->text.data() != nullptr) {
    PrefetchForWrite(next->text.data());
    PrefetchForWrite(next->text.data() + 64);
    PrefetchForWrite(next->text.data() + 128);
  }
  return node;
}

void RecycleNode(Node* node) {
  NodeCache& c = cache;
  if (c.count == kCacheSize) {
    delete node;
    return;
  }
  // Not read here: it may have come from another core just now.
  PrefetchForWrite(node);
  c.nodes[(c.first + c.count) % kCacheSize] = node;
  ++c.count;
}

}  // namespace internal

namespace {

using internal::Node;

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
          0);
}

// One line, one write. A short write (a signal, a full pipe on a non-blocking descriptor)
// goes on with the rest so that the line is never torn; a failed write loses the line.
void WriteLine(int fd, const internal::LineBuffer& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// How long (in pause instructions, some microseconds in all) the writer watches for a new
// ticket before it goes to sleep. A writer that has just caught up usually sees the next
// line within that time; sleeping at once would make the next queueing thread pay for a
// wake-up call.
constexpr int kSpinsBeforeSleep = 256;

constexpr std::uintptr_t kMarkerBit = 1;

inline std::uintptr_t LineWord(Node* node) { return reinterpret_cast<std::uintptr_t>(node); }
inline std::uintptr_t MarkerWord(Node* node) { return LineWord(node) | kMarkerBit; }
inline Node* NodeOf(std::uintptr_t word) { return reinterpret_cast<Node*>(word & ~kMarkerBit); }
inline bool IsMarker(std::uintptr_t word) { return (word & kMarkerBit) != 0; }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

RingWriter::RingWriter(Options options)
    : options_(std::move(options)),
      slot_count_(options_.slots == 0 ? 1 : options_.slots),
      slots_(new Slot[slot_count_]) {
  for (std::size_t i = 0; i < slot_count_; ++i) {
    slots_[i].word.store(MarkerWord(new Node), std::memory_order_relaxed);
  }
  held_.store(options_.held ? 1 : 0, std::memory_order_relaxed);
  // The writer thread takes no process signals: they belong to the service's own threads
  // (its signal wait). A write to a closed pipe then fails with EPIPE instead of raising
  // SIGPIPE, and no handler ever runs on the writer thread. The thread inherits the mask.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

RingWriter::~RingWriter() {
  stop_.store(true);
  held_.store(0);
  FutexWake(&held_, INT_MAX);
  sleeping_.store(0);
  FutexWake(&sleeping_, INT_MAX);
  thread_.join();
  for (std::size_t i = 0; i < slot_count_; ++i) delete NodeOf(slots_[i].word.load());
}

void RingWriter::Queue(std::string_view line) {
  Node* node = internal::AcquireNode();
  node->text.assign(line);
  Queue(node);
}

void RingWriter::Publish(uint64_t ticket, Node* node) {
  const uint64_t order = 2 * ticket + 1;
  node->order = order;
  std::atomic<std::uintptr_t>& slot = slots_[ticket % slot_count_].word;
  // From the exchange on, `node` belongs to the ring: it is not read again here.
  std::uintptr_t got = slot.exchange(LineWord(node));
  // What comes back is normally older: a lost line or a marker. It is newer only when this
  // thread was overtaken by a whole ring between taking its ticket and getting here. For a
  // marker that needs the writer's cursor a ring beyond our ticket, hence tickets handed
  // out that far (their fetch_add happened before the writer's exchange that we just read),
  // so the counter tells without a look at the marker.
  const bool maybe_newer = IsMarker(got)
                               ? head_.load(std::memory_order_relaxed) >= ticket + slot_count_
                               : NodeOf(got)->order > order;
  if (maybe_newer) {
    // Newer content goes back in; whatever is older stays with us.
    uint64_t put_order = order;
    while (NodeOf(got)->order > put_order) {
      put_order = NodeOf(got)->order;
      got = slot.exchange(got);
    }
  }
  internal::RecycleNode(NodeOf(got));
  WakeWriter();
}

void RingWriter::WakeWriter() {
  // The exchange above and this load pair with the writer's store of sleeping_ and its look
  // at the slot (both sequentially consistent): either it sees the line or we see it asleep.
  if (sleeping_.load() != 0 && sleeping_.exchange(0) != 0) FutexWake(&sleeping_, 1);
}

void RingWriter::Release() {
  held_.store(0);
  FutexWake(&held_, INT_MAX);
}

void RingWriter::Advance(uint64_t cursor) {
  cursor_.store(cursor);
  progress_.fetch_add(1);
  if (flush_waiters_.load() != 0) FutexWake(&progress_, INT_MAX);
}

void RingWriter::Flush() {
  for (;;) {
    const uint64_t target = head_.load();
    for (;;) {
      const uint32_t seen = progress_.load();
      if (cursor_.load() >= target) break;
      flush_waiters_.fetch_add(1);
      if (cursor_.load() < target) FutexWait(&progress_, seen);
      flush_waiters_.fetch_sub(1);
    }
    // The writer may have queued drop alerts meanwhile; those belong to the flush too.
    if (head_.load() == target) return;
  }
}

// Looks at the slot of `cursor` once. Returns whether a line was written.
bool RingWriter::Step(uint64_t& cursor, Node*& spare) {
  std::atomic<std::uintptr_t>& slot = slots_[cursor % slot_count_].word;
  spare->order = 2 * cursor;
  const std::uintptr_t word = slot.exchange(MarkerWord(spare));
  Node* got = NodeOf(word);
  spare = got;
  if (IsMarker(word)) return false;  // not there yet
  const uint64_t ticket = got->order >> 1;
  if (ticket < cursor) return false;  // a line the cursor has already gone past
  if (ticket > cursor && options_.drop_alert) options_.drop_alert(ticket - cursor);
  WriteLine(options_.fd, got->text);
  Advance(ticket + 1);
  cursor = ticket + 1;
  got->text.ReleaseIfLarge(internal::kKeepCapacity);
  return true;
}

void RingWriter::Run() {
  while (held_.load() != 0) FutexWait(&held_, 1);

  Node* spare = new Node;
  uint64_t cursor = 0;
  while (!stop_.load()) {
    if (Step(cursor, spare)) continue;
    // Nothing at the cursor. Watch the ticket counter for a while: a look at the slot itself
    // would have to take it over (its pointer alone can come back holding a new line).
    for (int i = 0; i < kSpinsBeforeSleep && head_.load(std::memory_order_relaxed) <= cursor; ++i) {
      CpuRelax();
    }
    if (head_.load(std::memory_order_relaxed) > cursor && Step(cursor, spare)) continue;
    sleeping_.store(1);
    if (stop_.load()) break;
    // Look once more after announcing the sleep; a line queued from here on wakes us.
    if (Step(cursor, spare)) {
      sleeping_.store(0);
      continue;
    }
    FutexWait(&sleeping_, 1);
  }
  delete spare;
}

}  // namespace logger
