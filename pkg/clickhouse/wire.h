// Primitive encodings of the native protocol: unsigned LEB128 varints, length-prefixed
// strings and little-endian fixed-width numbers, read from a bounded view of the bytes
// received so far and written into growing buffers.
//
// Readers never look past the end of their view. A read that needs bytes that have not
// arrived yet returns false and leaves the position where it was; a read of bytes that can
// never be valid (a varint longer than ten bytes, a string longer than kMaxStringSize)
// also returns false and marks the reader bad(). Decoders built on top roll back to the
// start of the unit they were reading and ask for more bytes, or fail on bad().
//
// This layer (with types, columns, block and protocol) uses only the standard library and
// errors, so the fuzzer can build it with another compiler.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace clickhouse::wire {

static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian; fixed-width values are copied as they are");

// The longest string the client accepts from a server (the server's own limit).
inline constexpr uint64_t kMaxStringSize = uint64_t{1} << 30;

// The outcome of decoding from the bytes received so far.
enum class Status {
  kOk,        // the unit (value, column, block, packet) is complete
  kNeedMore,  // more bytes are needed; what was consumed stays consumed
  kError,     // the stream is malformed; the connection cannot be used any more
};

class Reader {
 public:
  Reader(const char* data, std::size_t size) : data_(data), size_(size) {}
  explicit Reader(std::string_view s) : Reader(s.data(), s.size()) {}
  explicit Reader(std::string&&) = delete;  // would view a temporary

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return size_ - pos_; }
  const char* current() const { return data_ + pos_; }
  // Rolls back to an earlier position (the start of an incomplete unit).
  void Seek(std::size_t pos) { pos_ = pos; }
  void Skip(std::size_t n) { pos_ += n; }

  // Whether the bytes can never decode, and why.
  bool bad() const { return !problem_.empty(); }
  const std::string& problem() const { return problem_; }
  void Fail(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
  }

  bool VarUInt(uint64_t* v) {
    uint64_t result = 0;
    for (std::size_t i = 0; i < 10; ++i) {
      if (pos_ + i >= size_) return false;
      const auto byte = static_cast<uint8_t>(data_[pos_ + i]);
      if (i == 9 && byte > 1) {
        Fail("varint overflows 64 bits");
        return false;
      }
      result |= uint64_t{byte & 0x7fu} << (7 * i);
      if ((byte & 0x80u) == 0) {
        pos_ += i + 1;
        *v = result;
        return true;
      }
    }
    Fail("varint longer than 10 bytes");
    return false;
  }

  template <typename T>
  requires std::is_trivially_copyable_v<T>
  bool Fixed(T* v) {
    if (remaining() < sizeof(T)) return false;
    std::memcpy(v, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  bool Bool(bool* v) {
    uint8_t b = 0;
    if (!Fixed(&b)) return false;
    *v = b != 0;
    return true;
  }

  // A length-prefixed string, viewed in place (valid while the underlying bytes are).
  bool StringView(std::string_view* s) {
    const std::size_t start = pos_;
    uint64_t n = 0;
    if (!VarUInt(&n)) return false;
    if (n > kMaxStringSize) {
      Fail("string of " + std::to_string(n) + " bytes exceeds the limit");
      pos_ = start;
      return false;
    }
    if (remaining() < n) {
      pos_ = start;
      return false;
    }
    *s = std::string_view(data_ + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  bool String(std::string* s) {
    std::string_view v;
    if (!StringView(&v)) return false;
    s->assign(v.data(), v.size());
    return true;
  }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::string problem_;
};

// A growable byte buffer. Small ones live on the heap; from kMappedSize on, the memory is
// an anonymous mapping that grows with mremap: pages are never copied and count only once
// touched, so a column of a big batch never needs twice its size while it grows.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ~ByteBuffer();

  const char* data() const { return data_; }
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  void clear() { size_ = 0; }
  void Truncate(std::size_t n) { size_ = n < size_ ? n : size_; }
  // Frees the memory.
  void Release();

  void Reserve(std::size_t cap);
  // Makes room for n more bytes and returns where they go; Commit(n) makes them part of it.
  char* Extend(std::size_t n) {
    if (cap_ - size_ < n) Grow(n);
    return data_ + size_;
  }
  void Commit(std::size_t n) { size_ += n; }
  void Append(const void* p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(Extend(n), p, n);
    size_ += n;
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }

 private:
  static constexpr std::size_t kMappedSize = std::size_t{1} << 20;
  void Grow(std::size_t more);
  void Free();
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;  // >= kMappedSize: a mapping of cap_ bytes
};

// Writers: append the encodings to a std::string or a ByteBuffer.
template <typename Out>
void PutVarUInt(Out& out, uint64_t v) {
  char buf[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

template <typename Out, typename T>
requires std::is_trivially_copyable_v<T>
void PutFixed(Out& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  out.append(buf, sizeof(T));
}

template <typename Out>
void PutString(Out& out, std::string_view s) {
  PutVarUInt(out, s.size());
  out.append(s.data(), s.size());
}

// ByteBuffer speaks the same append() as std::string for the writers above.
inline void PutVarUInt(ByteBuffer& out, uint64_t v) {
  char* p = out.Extend(10);
  std::size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<char>(v);
  out.Commit(n);
}

template <typename T>
requires std::is_trivially_copyable_v<T>
void PutFixed(ByteBuffer& out, T v) { out.Append(&v, sizeof(T)); }

inline void PutString(ByteBuffer& out, std::string_view s) {
  PutVarUInt(out, s.size());
  out.Append(s);
}

}  // namespace clickhouse::wire
