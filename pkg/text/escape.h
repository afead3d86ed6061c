// The text inside a JSON string, as the log lines and the HTTP answers write it.
//
// Both follow the same rules but three (EscapeRules):
//   - a quotation mark and a backslash get a backslash in front;
//   - backspace, form feed, line feed, carriage return and tab are \b \f \n \r \t, every
//     other byte below 0x20 is \u00xx with lower-case hexadecimal digits;
//   - well-formed UTF-8 (utf8.h) is copied as it is, and each byte that is not part of a
//     well-formed sequence becomes \ufffd;
//   - nothing else is escaped.
// The quotation marks around the text are the caller's.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/text/utf8.h"

namespace text {

// What a writer escapes beyond the common rules.
struct EscapeRules {
  // 0x7F as \u007f.
  bool del = false;
  // "<", ">" and "&" as \u003c, \u003e and \u0026, so that a value pasted into HTML stays
  // text.
  bool html = false;
  // U+2028 and U+2029 as \u2028 and \u2029, which older JavaScript takes for line breaks.
  bool line_separators = false;
};

// The HTTP answers (pkg/json).
inline constexpr EscapeRules kJSONRules{.html = true, .line_separators = true};
// The log lines (pkg/logger).
inline constexpr EscapeRules kLogRules{.del = true};

// The most bytes that one input byte becomes (\u00xx, \ufffd).
inline constexpr std::size_t kMaxEscapeSize = 6;

// Appends `text` escaped by `Rules` to `out`: a std::string, or a buffer with
// `char* extend(n)` (counts n more bytes and returns where they go) and `shrink(n)` (takes
// the last n back). Room is made a slice of the text at a time, so a long text never needs
// six times its size at once.
template <EscapeRules Rules, typename Out>
void AppendEscaped(Out& out, std::string_view text);

// The same with `before` and `after` (short punctuation, copied as they are) around the
// escaped text, so that a quoted value and its delimiters take one reservation.
template <EscapeRules Rules, typename Out>
void AppendEscapedBetween(Out& out, std::string_view before, std::string_view text,
                          std::string_view after);

// ---------------------------------------------------------------------------------------
// Implementation. Inline because both writers spend most of their time here on short texts.

namespace internal {

enum ByteClass : uint8_t { kPlain = 0, kEscaped = 1, kMultiByte = 2 };

template <EscapeRules Rules>
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = kEscaped;
  c['"'] = c['\\'] = kEscaped;
  if (Rules.del) c[0x7F] = kEscaped;
  if (Rules.html) c['<'] = c['>'] = c['&'] = kEscaped;
  for (int b = 0x80; b < 0x100; ++b) c[b] = kMultiByte;
  return c;
}

template <EscapeRules Rules>
inline constexpr std::array<uint8_t, 256> kClasses = MakeClasses<Rules>();

constexpr std::array<char, 128> MakeShortForms() {
  std::array<char, 128> s{};
  s['"'] = '"';
  s['\\'] = '\\';
  s['\b'] = 'b';
  s['\f'] = 'f';
  s['\n'] = 'n';
  s['\r'] = 'r';
  s['\t'] = 't';
  return s;
}
inline constexpr std::array<char, 128> kShortForms = MakeShortForms();

// Text is escaped in slices of this many input bytes.
inline constexpr std::size_t kSlice = 4096;

// The first byte in [p, stop) that is escaped by `Rules` or is 0x80 or above; `stop` when
// there is none. Bytes from `begin` (at most p) up to `stop` may be read.
template <EscapeRules Rules>
[[gnu::always_inline]] inline const unsigned char* FindSpecial(const unsigned char* begin,
                                                               const unsigned char* p,
                                                               const unsigned char* stop) {
  if (p >= stop) return p;
#if defined(__SSE2__)
  // A signed comparison with 0x20 catches the control bytes and every byte from 0x80 up.
  auto specials = [](__m128i x) {
    __m128i m =
        _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    if constexpr (Rules.del) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
    if constexpr (Rules.html) {
      m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  for (; stop - p >= 16; p += 16) {
    const unsigned m = specials(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (m != 0) return p + __builtin_ctz(m);
  }
  const std::size_t rest = static_cast<std::size_t>(stop - p);
  if (rest == 0) return stop;
  if (stop - begin >= 16) {
    // The last 16 bytes, without those already looked at.
    const unsigned m =
        specials(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stop - 16))) >> (16 - rest);
    return m != 0 ? p + __builtin_ctz(m) : stop;
  }
  // Short texts: two loads that overlap in the middle and stay inside the text.
  std::size_t half;
  __m128i x;
  if (rest >= 8) {
    half = 8;
    int64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, stop - 8, 8);
    x = _mm_set_epi64x(hi, lo);
  } else if (rest >= 4) {
    half = 4;
    int32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, stop - 4, 4);
    x = _mm_set_epi32(0x61616161, 0x61616161, hi, lo);  // padded with 'a'
  } else {
    for (; p < stop; ++p) {
      if (kClasses<Rules>[*p] != kPlain) return p;
    }
    return stop;
  }
  const unsigned m = specials(x);
  const unsigned first = m & ((1u << half) - 1);
  if (first != 0) return p + __builtin_ctz(first);
  const unsigned second = (m >> half) & ((1u << half) - 1);
  return second != 0 ? stop - half + __builtin_ctz(second) : stop;
#else
  (void)begin;
  while (p < stop && kClasses<Rules>[*p] == kPlain) ++p;
  return p;
#endif
}

// The escape of an ASCII byte that `Rules` escapes.
inline char* WriteEscape(char* w, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  w[0] = '\\';
  if (const char s = kShortForms[b]; s != 0) {
    w[1] = s;
    return w + 2;
  }
  w[1] = 'u';
  w[2] = '0';
  w[3] = '0';
  w[4] = kHex[b >> 4];
  w[5] = kHex[b & 0xF];
  return w + 6;
}

// U+2028 or U+2029, given a well-formed sequence of `n` bytes at `p`.
inline bool IsLineSeparator(const unsigned char* p, std::size_t n) {
  return n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8;
}

// Where EscapeSlice stopped writing and reading.
struct SliceEnd {
  char* out;
  const unsigned char* in;
};

// Escapes the bytes from `p` up to `stop` into `w`, which has room for kMaxEscapeSize
// bytes per input byte and three more: a well-formed sequence that starts before `stop` is
// taken whole (reading as far as `end`).
template <EscapeRules Rules>
[[gnu::always_inline]] inline SliceEnd EscapeSlice(char* w, const unsigned char* begin,
                                                   const unsigned char* p,
                                                   const unsigned char* stop,
                                                   const unsigned char* end) {
  while (p < stop) {
    // A run of bytes copied as they are: what the rules leave alone and well-formed UTF-8.
    const unsigned char* run = p;
    std::size_t n = 0;
    for (;;) {
      p = FindSpecial<Rules>(begin, p, stop);
      if (p >= stop || *p < 0x80) break;
      n = UTF8SequenceLength(p, end);
      if (n == 0 || (Rules.line_separators && IsLineSeparator(p, n))) break;
      p += n;
    }
    const std::size_t copied = static_cast<std::size_t>(p - run);
    std::memcpy(w, run, copied);
    w += copied;
    if (p >= stop) break;
    if (*p < 0x80) {
      w = WriteEscape(w, *p);
      ++p;
    } else if (n == 0) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      ++p;
    } else {
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      p += 3;
    }
  }
  return {w, p};
}

// Punctuation around a text; the check keeps a null pointer of an empty view away from
// memcpy.
[[gnu::always_inline]] inline char* Copy(char* w, std::string_view s) {
  if (!s.empty()) std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

// Makes room for `max` more bytes of `out`, lets `write(char* at)` fill them and return the
// end of what it wrote, and keeps only that.
template <typename Out, typename Write>
[[gnu::always_inline]] inline void AppendAtMost(Out& out, std::size_t max, Write&& write) {
  if constexpr (std::is_same_v<Out, std::string>) {
    const std::size_t old = out.size();
    out.resize_and_overwrite(
        old + max, [&](char* p, std::size_t) __attribute__((always_inline)) {
          return static_cast<std::size_t>(write(p + old) - p);
        });
  } else {
    char* const at = out.Extend(max);
    char* const used = write(at);
    out.Shrink(max - static_cast<std::size_t>(used - at));
  }
}

// A text longer than one slice, a slice at a time.
template <EscapeRules Rules, typename Out>
[[gnu::noinline]] void AppendLongEscaped(Out& out, std::string_view before, std::string_view text,
                                         std::string_view after) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* p = begin;
  bool first = true;
  while (p < end) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(end - p), kSlice);
    const std::size_t punctuation = (first ? before.size() : 0) + after.size();
    AppendAtMost(out, punctuation + (n + 3) * kMaxEscapeSize, [&](char* w) {
      if (first) w = Copy(w, before);
      const SliceEnd e = EscapeSlice<Rules>(w, begin, p, p + n, end);
      p = e.in;
      return p == end ? Copy(e.out, after) : e.out;
    });
    first = false;
  }
}

}  // namespace internal

template <EscapeRules Rules, typename Out>
[[gnu::always_inline]] inline void AppendEscapedBetween(Out& out, std::string_view before,
                                                        std::string_view text,
                                                        std::string_view after) {
  if (text.size() > internal::kSlice) [[unlikely]] {
    internal::AppendLongEscaped<Rules>(out, before, text, after);
    return;
  }
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  internal::AppendAtMost(
      out, before.size() + text.size() * kMaxEscapeSize + after.size(),
      [&](char* w) __attribute__((always_inline)) {
        w = internal::Copy(w, before);
        w = internal::EscapeSlice<Rules>(w, begin, begin, end, end).out;
        return internal::Copy(w, after);
      });
}

template <EscapeRules Rules, typename Out>
[[gnu::always_inline]] inline void AppendEscaped(Out& out, std::string_view text) {
  AppendEscapedBetween<Rules>(out, {}, text, {});
}

}  // namespace text
