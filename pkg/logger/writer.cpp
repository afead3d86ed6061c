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

// Buffers a thread keeps for its next lines. Each queued line hands one buffer to the ring
// and gets the displaced one back, so the cache rarely runs dry or overflows.
constexpr int kCacheSize = 4;
// A buffer that grew beyond this for one long line gives its memory back when recycled.
constexpr std::size_t kKeepCapacity = 64 * 1024;
constexpr std::size_t kInitialCapacity = 512;

struct NodeCache {
  Node* nodes[kCacheSize];
  int count = 0;
  ~NodeCache() {
    for (int i = 0; i < count; ++i) delete nodes[i];
  }
};

thread_local NodeCache cache;

}  // namespace

void LineBuffer::grow(std::size_t n) {
  std::size_t capacity = capacity_ < kInitialCapacity ? kInitialCapacity : capacity_;
  while (capacity - size_ < n) capacity *= 2;
  char* data = new char[capacity];
  if (size_ != 0) std::memcpy(data, data_, size_);
  delete[] data_;
  data_ = data;
  capacity_ = capacity;
}

void LineBuffer::releaseIfLarge(std::size_t keep) {
  if (capacity_ <= keep) return;
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

Node* AcquireNode() {
  NodeCache& c = cache;
  if (c.count == 0) return new Node;
  Node* node = c.nodes[--c.count];
  node->text.releaseIfLarge(kKeepCapacity);
  return node;
}

void RecycleNode(Node* node) {
  // Not touched here: the node may have come from another core just now.
  NodeCache& c = cache;
  if (c.count < kCacheSize) {
    c.nodes[c.count++] = node;
  } else {
    delete node;
  }
}

}  // namespace internal

namespace {

using internal::Node;

void futexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

// One line, one write. A short write (a signal, a full pipe on a non-blocking descriptor)
// goes on with the rest so that the line is never torn; a failed write loses the line.
void writeLine(int fd, const internal::LineBuffer& line) {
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

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

RingWriter::RingWriter(Options options)
    : options_(std::move(options)),
      slotCount_(options_.slots == 0 ? 1 : options_.slots),
      slots_(new Slot[slotCount_]) {
  for (std::size_t i = 0; i < slotCount_; ++i) slots_[i].node.store(new Node, std::memory_order_relaxed);
  held_.store(options_.held ? 1 : 0, std::memory_order_relaxed);
  // The writer thread takes no process signals: they belong to the service's own threads
  // (its signal wait). A write to a closed pipe then fails with EPIPE instead of raising
  // SIGPIPE, and no handler ever runs on the writer thread. The thread inherits the mask.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

RingWriter::~RingWriter() {
  stop_.store(true);
  held_.store(0);
  futexWake(&held_, INT_MAX);
  sleeping_.store(0);
  futexWake(&sleeping_, INT_MAX);
  thread_.join();
  for (std::size_t i = 0; i < slotCount_; ++i) delete slots_[i].node.load();
}

void RingWriter::Queue(std::string_view line) {
  Node* node = internal::AcquireNode();
  node->text.assign(line);
  Queue(node);
}

void RingWriter::Publish(uint64_t ticket, Node* node) {
  node->order = 2 * ticket + 1;
  std::atomic<Node*>& slot = slots_[ticket % slotCount_].node;
  // Swap the line in. What comes back is normally older (a marker or a lost line). When it
  // is newer, this thread was overtaken by a whole ring between taking its ticket and
  // getting here: the newer content goes back in and whatever is older stays with us.
  uint64_t putOrder = node->order;
  Node* got = slot.exchange(node);
  while (got->order > putOrder) {
    putOrder = got->order;
    got = slot.exchange(got);
  }
  internal::RecycleNode(got);
  wakeWriter();
}

void RingWriter::wakeWriter() {
  // The exchange above and this load pair with the writer's store of sleeping_ and its look
  // at the slot (both sequentially consistent): either it sees the line or we see it asleep.
  if (sleeping_.load() != 0 && sleeping_.exchange(0) != 0) futexWake(&sleeping_, 1);
}

void RingWriter::Release() {
  held_.store(0);
  futexWake(&held_, INT_MAX);
}

void RingWriter::advance(uint64_t cursor) {
  cursor_.store(cursor);
  progress_.fetch_add(1);
  if (flushWaiters_.load() != 0) futexWake(&progress_, INT_MAX);
}

void RingWriter::Flush() {
  for (;;) {
    const uint64_t target = head_.load();
    for (;;) {
      const uint32_t seen = progress_.load();
      if (cursor_.load() >= target) break;
      flushWaiters_.fetch_add(1);
      if (cursor_.load() < target) futexWait(&progress_, seen);
      flushWaiters_.fetch_sub(1);
    }
    // The writer may have queued drop alerts meanwhile; those belong to the flush too.
    if (head_.load() == target) return;
  }
}

// Looks at the slot of `cursor` once. Returns whether a line was written.
bool RingWriter::step(uint64_t& cursor, Node*& spare) {
  std::atomic<Node*>& slot = slots_[cursor % slotCount_].node;
  spare->order = 2 * cursor;
  Node* got = slot.exchange(spare);
  const bool isLine = (got->order & 1) != 0;
  const uint64_t ticket = got->order >> 1;
  if (!isLine || ticket < cursor) {
    // Not there yet: a marker, or a line the cursor has already gone past.
    spare = got;
    return false;
  }
  if (ticket > cursor && options_.dropAlert) options_.dropAlert(ticket - cursor);
  writeLine(options_.fd, got->text);
  advance(ticket + 1);
  cursor = ticket + 1;
  got->text.releaseIfLarge(internal::kKeepCapacity);
  spare = got;
  return true;
}

void RingWriter::run() {
  while (held_.load() != 0) futexWait(&held_, 1);

  Node* spare = new Node;
  uint64_t cursor = 0;
  while (!stop_.load()) {
    if (step(cursor, spare)) continue;
    // Nothing at the cursor. Watch the ticket counter for a while: a look at the slot itself
    // would have to take it over (its pointer alone can come back holding a new line).
    for (int i = 0; i < kSpinsBeforeSleep && head_.load(std::memory_order_relaxed) <= cursor; ++i) {
      cpuRelax();
    }
    if (head_.load(std::memory_order_relaxed) > cursor && step(cursor, spare)) continue;
    sleeping_.store(1);
    if (stop_.load()) break;
    // Look once more after announcing the sleep; a line queued from here on wakes us.
    if (step(cursor, spare)) {
      sleeping_.store(0);
      continue;
    }
    futexWait(&sleeping_, 1);
  }
  delete spare;
}

}  // namespace logger
