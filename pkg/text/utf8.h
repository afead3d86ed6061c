// UTF-8: where a well-formed sequence starts and ends, and the code point it stands for.
//
// Well-formed means the shortest form of a code point from U+0000 to U+10FFFF that is not a
// surrogate (U+D800-U+DFFF). Everything else (a stray continuation byte, an overlong form,
// a surrogate, a code point above U+10FFFF, a sequence cut short) starts no sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// The length (1 to 4) of the well-formed sequence that starts at `p`, reading no further
// than `end` (p < end); 0 when none starts there.
inline std::size_t UTF8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto continues = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;  // 0x80-0xBF continuation, 0xC0/0xC1 overlong
  if (b0 < 0xE0) return left >= 2 && continues(p[1]) ? 2 : 0;
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0xF0) {
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong below U+0800
    else if (b0 == 0xED)
      hi = 0x9F;  // U+D800-U+DFFF
    return left >= 3 && p[1] >= lo && p[1] <= hi && continues(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (b0 == 0xF0)
      lo = 0x90;  // overlong below U+10000
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
    return left >= 4 && p[1] >= lo && p[1] <= hi && continues(p[2]) && continues(p[3]) ? 4 : 0;
  }
  return 0;
}

// One decoded character: its code point and the number of bytes it took.
struct UTF8Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: no well-formed sequence starts here
};

// The character at the front of `s`, which is not empty.
UTF8Char DecodeUTF8(std::string_view s);

// Whether all of `s` is well-formed UTF-8.
inline bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    const std::size_t n = UTF8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace text
