#include "pkg/json/json.h"

#include <absl/time/civil_time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

namespace {

// Every piece is written straight into the output: room for its longest form is made
// first, the bytes are written through a pointer, and the length is set to what was used.
// `write(char* at)` returns the end of what it wrote.
template <typename Write>
void AppendAtMost(std::string& out, size_t max, Write&& write) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + max, [&](char* p, size_t) {
    return static_cast<size_t>(write(p + old) - p);
  });
}

// ---------------------------------------------------------------------------------------
// Text

// How the escaper treats each byte: copied as it is, escaped (ASCII), or the start of a
// sequence that must be checked as UTF-8 (every byte from 0x80 up).
enum : uint8_t { kPlain = 0, kEscape = 1, kMultiByte = 2 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = kEscape;
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = kEscape;
  for (int b = 0x80; b < 0x100; ++b) c[b] = kMultiByte;
  return c;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

constexpr char kHex[] = "0123456789abcdef";

// The longest escape of one input byte: \u00XX or \ufffd.
constexpr size_t kMaxEscape = 6;
// Text is escaped in slices of this many input bytes, so that the room made for one slice
// stays small whatever the length of the text.
constexpr size_t kSlice = 4096;

char* WriteEscape(char* w, unsigned char b) {
  char short_form = 0;
  switch (b) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    default: break;
  }
  w[0] = '\\';
  if (short_form != 0) {
    w[1] = short_form;
    return w + 2;
  }
  w[1] = 'u';
  w[2] = '0';
  w[3] = '0';
  w[4] = kHex[b >> 4];
  w[5] = kHex[b & 0xF];
  return w + 6;
}

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence that starts at `p` (first byte >= 0x80), or 0 when
// none does: a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a sequence cut short. The second byte's range rules out the middle three.
size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const size_t left = static_cast<size_t>(end - p);
  if (b0 < 0xC2) return 0;  // 0x80-0xBF continuation, 0xC0/0xC1 overlong
  if (b0 < 0xE0) return left >= 2 && IsContinuation(p[1]) ? 2 : 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0xF0) {
    if (b0 == 0xE0) lo = 0xA0;       // overlong below U+0800
    else if (b0 == 0xED) hi = 0x9F;  // U+D800-U+DFFF
    return left >= 3 && p[1] >= lo && p[1] <= hi && IsContinuation(p[2]) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    if (b0 == 0xF0) lo = 0x90;       // overlong below U+10000
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    return left >= 4 && p[1] >= lo && p[1] <= hi && IsContinuation(p[2]) &&
                   IsContinuation(p[3])
               ? 4
               : 0;
  }
  return 0;
}

// Skips the bytes from `p` on that are copied as they are in the ASCII range; stops at
// `stop` or at the first byte that needs a look (an escape or a byte from 0x80 up).
const unsigned char* SkipPlainAscii(const unsigned char* p, const unsigned char* stop) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (stop - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 up are negative, so this also flags them.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < stop && kClasses[*p] == kPlain) ++p;
  return p;
}

// Escapes the bytes from `p` up to at least `stop` (a valid sequence that starts before
// `stop` is taken whole, so up to 3 bytes more) into `w`, which has room for
// kMaxEscape bytes per input byte. Returns the new ends of both.
std::pair<char*, const unsigned char*> EscapeSlice(char* w, const unsigned char* p,
                                                   const unsigned char* stop,
                                                   const unsigned char* end) {
  while (p < stop) {
    const unsigned char* run = p;
    // A run of bytes copied as they are: plain ASCII and valid, harmless UTF-8.
    for (;;) {
      p = SkipPlainAscii(p, stop);
      if (p >= stop || kClasses[*p] != kMultiByte) break;
      const size_t n = SequenceLength(p, end);
      if (n == 0 || (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8)) break;
      p += n;
    }
    std::memcpy(w, run, static_cast<size_t>(p - run));
    w += p - run;
    if (p >= stop) break;
    if (kClasses[*p] == kEscape) {
      w = WriteEscape(w, *p);
      ++p;
    } else if (SequenceLength(p, end) == 0) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
      ++p;
    } else {  // U+2028 or U+2029
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
      p += 3;
    }
  }
  return {w, p};
}

// Appends `text` quoted, with `before` (0 for none) in front and `after` (0 for none)
// behind, in one piece when the text is short.
void AppendQuotedBetween(std::string& out, char before, std::string_view text, char after) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Room for: `before`, the quote, one slice (plus a sequence running over its end), the
  // closing quote and `after`.
  const size_t first = std::min(text.size(), kSlice);
  AppendAtMost(out, (first + 3) * kMaxEscape + 4, [&](char* w) {
    if (before != 0) *w++ = before;
    *w++ = '"';
    auto [w2, p2] = EscapeSlice(w, p, p + first, end);
    p = p2;
    w = w2;
    if (p == end) {
      *w++ = '"';
      if (after != 0) *w++ = after;
    }
    return w;
  });
  while (p < end) {  // long text: the remaining slices
    const size_t n = std::min(static_cast<size_t>(end - p), kSlice);
    AppendAtMost(out, (n + 3) * kMaxEscape + 2, [&](char* w) {
      auto [w2, p2] = EscapeSlice(w, p, p + n, end);
      p = p2;
      w = w2;
      if (p == end) {
        *w++ = '"';
        if (after != 0) *w++ = after;
      }
      return w;
    });
  }
}

// ---------------------------------------------------------------------------------------
// Numbers and times

// Room for the longest double: "-2.2250738585072014e-308", or 21 digits and a sign.
constexpr size_t kMaxDouble = 32;

char* WriteDouble(char* w, double v) {
  if (v == 0) {
    if (std::signbit(v)) *w++ = '-';
    *w++ = '0';
    return w;
  }
  if (v < 0) *w++ = '-';
  const double a = std::fabs(v);
  // The shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX[X].
  char sci[32];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
  char digits[20];
  int n = 0;
  const char* q = sci;
  for (; *q != 'e'; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  const bool exp_negative = q[1] == '-';
  int exp = 0;
  for (q += 2; q < sci_end; ++q) exp = exp * 10 + (*q - '0');
  if (exp_negative) exp = -exp;

  if (a >= 1e-6 && a < 1e21) {
    if (exp < 0) {  // 0.000ddd
      *w++ = '0';
      *w++ = '.';
      for (int i = -1; i > exp; --i) *w++ = '0';
      std::memcpy(w, digits, static_cast<size_t>(n));
      return w + n;
    }
    if (exp + 1 >= n) {  // whole: ddd000
      std::memcpy(w, digits, static_cast<size_t>(n));
      w += n;
      for (int i = n; i <= exp; ++i) *w++ = '0';
      return w;
    }
    // dd.ddd
    std::memcpy(w, digits, static_cast<size_t>(exp + 1));
    w += exp + 1;
    *w++ = '.';
    std::memcpy(w, digits + exp + 1, static_cast<size_t>(n - exp - 1));
    return w + (n - exp - 1);
  }
  // d[.ddd]e±X
  *w++ = digits[0];
  if (n > 1) {
    *w++ = '.';
    std::memcpy(w, digits + 1, static_cast<size_t>(n - 1));
    w += n - 1;
  }
  *w++ = 'e';
  *w++ = exp < 0 ? '-' : '+';
  return std::to_chars(w, w + 4, exp < 0 ? -exp : exp).ptr;
}

char* TwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Room for 2024-03-01T10:00:00.123456789+05:30 and two quotes.
constexpr size_t kMaxTime = 40;

// Writes the RFC 3339 text of the civil time, whose year is within 0000-9999.
char* WriteTime(char* w, const absl::TimeZone::CivilInfo& ci) {
  const absl::CivilSecond& c = ci.cs;
  const int year = static_cast<int>(c.year());
  w = TwoDigits(w, year / 100);
  w = TwoDigits(w, year % 100);
  *w++ = '-';
  w = TwoDigits(w, c.month());
  *w++ = '-';
  w = TwoDigits(w, c.day());
  *w++ = 'T';
  w = TwoDigits(w, c.hour());
  *w++ = ':';
  w = TwoDigits(w, c.minute());
  *w++ = ':';
  w = TwoDigits(w, c.second());
  int64_t ns = absl::ToInt64Nanoseconds(ci.subsecond);
  if (ns > 0) {
    int len = 9;
    while (ns % 10 == 0) {
      ns /= 10;
      --len;
    }
    *w++ = '.';
    for (int i = len - 1; i >= 0; --i) {
      w[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    w += len;
  }
  if (ci.offset == 0) {
    *w++ = 'Z';
  } else {
    *w++ = ci.offset < 0 ? '-' : '+';
    const int minutes = (ci.offset < 0 ? -ci.offset : ci.offset) / 60;
    w = TwoDigits(w, minutes / 60);
    *w++ = ':';
    w = TwoDigits(w, minutes % 60);
  }
  return w;
}

bool InRfc3339Range(const absl::CivilSecond& c) { return c.year() >= 0 && c.year() <= 9999; }

errors::Error UnsupportedDouble(double v) {
  if (std::isnan(v)) return errors::New("json: cannot write NaN");
  return errors::New(v < 0 ? "json: cannot write -Inf" : "json: cannot write +Inf");
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  AppendQuotedBetween(out, 0, text, 0);
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  AppendAtMost(out, kMaxDouble, [&](char* w) { return WriteDouble(w, v); });
  return true;
}

bool AppendTime(std::string& out, const timeutil::Instant& t) {
  const absl::TimeZone::CivilInfo ci = t.zone.tz.At(t.time);
  if (!InRfc3339Range(ci.cs)) return false;
  AppendAtMost(out, kMaxTime, [&](char* w) { return WriteTime(w, ci); });
  return true;
}

// ---------------------------------------------------------------------------------------
// Writer

void Writer::Fail(errors::Error err) {
  err_ = std::move(err);
  out_.clear();
}

bool Writer::BeforeValue() {
  if (err_) return false;
  if (open_.empty()) {
    if (done_) {
      Fail(errors::New("json: a second value after the finished one"));
      return false;
    }
    return true;
  }
  if (open_.back() == '{') {
    if (!after_key_) {
      Fail(errors::New("json: object member without a key"));
      return false;
    }
    after_key_ = false;
    return true;
  }
  return true;
}

// In an array, the comma before a value; none in an object (Key wrote it) or at the top.
char Writer::Comma() const {
  return need_comma_ && !open_.empty() && open_.back() == '[' ? ',' : 0;
}

void Writer::Open(char kind) {
  if (!BeforeValue()) return;
  const char comma = Comma();
  AppendAtMost(out_, 2, [&](char* w) {
    if (comma != 0) *w++ = comma;
    *w++ = kind;
    return w;
  });
  open_.push_back(kind);
  need_comma_ = false;
}

void Writer::Close(char kind) {
  if (err_) return;
  if (open_.empty() || open_.back() != kind || after_key_) {
    Fail(errors::New(kind == '{' ? "json: end of an object that is not open"
                                 : "json: end of an array that is not open"));
    return;
  }
  open_.pop_back();
  out_.push_back(kind == '{' ? '}' : ']');
  AfterValue();
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndObject() {
  Close('{');
  return *this;
}

Writer& Writer::EndArray() {
  Close('[');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (err_) return *this;
  if (open_.empty() || open_.back() != '{' || after_key_) {
    Fail(errors::New("json: key outside an object member list"));
    return *this;
  }
  AppendQuotedBetween(out_, need_comma_ ? ',' : 0, key, ':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  if (!BeforeValue()) return *this;
  AppendQuotedBetween(out_, Comma(), text, 0);
  AfterValue();
  return *this;
}

Writer& Writer::Double(double v) {
  if (!BeforeValue()) return *this;
  if (!std::isfinite(v)) {
    Fail(UnsupportedDouble(v));
    return *this;
  }
  const char comma = Comma();
  AppendAtMost(out_, 1 + kMaxDouble, [&](char* w) {
    if (comma != 0) *w++ = comma;
    return WriteDouble(w, v);
  });
  AfterValue();
  return *this;
}

Writer& Writer::Int(int64_t v) {
  if (!BeforeValue()) return *this;
  const char comma = Comma();
  AppendAtMost(out_, 1 + 20, [&](char* w) {
    if (comma != 0) *w++ = comma;
    return std::to_chars(w, w + 20, v).ptr;
  });
  AfterValue();
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  if (!BeforeValue()) return *this;
  const char comma = Comma();
  AppendAtMost(out_, 1 + 20, [&](char* w) {
    if (comma != 0) *w++ = comma;
    return std::to_chars(w, w + 20, v).ptr;
  });
  AfterValue();
  return *this;
}

Writer& Writer::Bool(bool v) {
  if (!BeforeValue()) return *this;
  const char comma = Comma();
  AppendAtMost(out_, 6, [&](char* w) {
    if (comma != 0) *w++ = comma;
    std::memcpy(w, v ? "true" : "false", v ? 4 : 5);
    return w + (v ? 4 : 5);
  });
  AfterValue();
  return *this;
}

Writer& Writer::Null() {
  if (!BeforeValue()) return *this;
  const char comma = Comma();
  AppendAtMost(out_, 5, [&](char* w) {
    if (comma != 0) *w++ = comma;
    std::memcpy(w, "null", 4);
    return w + 4;
  });
  AfterValue();
  return *this;
}

Writer& Writer::Time(const timeutil::Instant& t) {
  if (!BeforeValue()) return *this;
  const absl::TimeZone::CivilInfo ci = t.zone.tz.At(t.time);
  if (!InRfc3339Range(ci.cs)) {
    Fail(errors::New("json: cannot write a time whose year is outside 0000-9999"));
    return *this;
  }
  const char comma = Comma();
  AppendAtMost(out_, 1 + kMaxTime, [&](char* w) {
    if (comma != 0) *w++ = comma;
    *w++ = '"';
    w = WriteTime(w, ci);
    *w++ = '"';
    return w;
  });
  AfterValue();
  return *this;
}

std::expected<std::string, errors::Error> Writer::Finish(bool newline) && {
  if (!err_ && !done_) Fail(errors::New("json: the value is unfinished"));
  if (err_) return std::unexpected(err_);
  if (newline) out_.push_back('\n');
  return std::move(out_);
}

}  // namespace json
