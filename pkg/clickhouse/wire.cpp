/*
 * Manages the memory behind ByteBuffer, with cap_ alone telling which allocator owns data_:
 * realloc below kMappedSize, mmap from there on. Free relies on that to choose between free and
 * munmap, so data_ and cap_ must change together. Reserve sets both only after an allocation
 * succeeds, which leaves the old contents intact when it throws.
 */
#include "pkg/clickhouse/wire.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace clickhouse::wire {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    Free();
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { Free(); }

void ByteBuffer::Free() {
  if (data_ == nullptr) return;
  if (cap_ >= kMappedSize) {
    munmap(data_, cap_);
  } else {
    std::free(data_);
  }
}

void ByteBuffer::Release() {
  Free();
  data_ = nullptr;
  size_ = cap_ = 0;
}

void ByteBuffer::Reserve(std::size_t cap) {
  if (cap <= cap_) return;
  if (cap < kMappedSize) {
    void* p = std::realloc(data_, cap);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = cap;
    return;
  }
  const std::size_t page = 4096;
  cap = (cap + page - 1) / page * page;
  void* p;
  if (cap_ >= kMappedSize) {
    p = mremap(data_, cap_, cap, MREMAP_MAYMOVE);
  } else {
    p = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED && data_ != nullptr) {
      std::memcpy(p, data_, size_);
      std::free(data_);
    }
  }
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  cap_ = cap;
}

void ByteBuffer::Grow(std::size_t more) {
  const std::size_t want = size_ + more;
  // Doubling keeps repeated small appends cheap: with cap_ 256, size_ 250 and 10 more bytes, want
  // is 260 and the capacity becomes 512.
  std::size_t cap = cap_ < 256 ? 256 : cap_ * 2;
  if (cap < want) cap = want;
  Reserve(cap);
}

}  // namespace clickhouse::wire
