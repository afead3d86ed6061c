/*
 * Builds the text front to back through one moving pointer: each helper stores its characters at w
 * and returns the place after them. Nothing checks the room left, so the caller's buffer size
 * alone keeps the writes in bounds. FormatRFC3339 breaks the instant down in its zone and lends
 * the writer a stack buffer.
 */
#include "pkg/text/rfc3339.h"

#include <cstdint>
#include <cstring>

namespace text {

namespace {

// Needs 0 <= v <= 99: a v of 100 would put ':' in the tens place.
char* TwoDigits(char* w, int v) {
  w[0] = static_cast<char>('0' + v / 10);
  w[1] = static_cast<char>('0' + v % 10);
  return w + 2;
}

int DigitCount(uint64_t v) {
  int n = 1;
  for (v /= 10; v != 0; v /= 10) ++n;
  return n;
}

// The last `width` decimal digits of `v`, with zeros in front.
char* Digits(char* w, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    w[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w + width;
}

char* WriteYear(char* w, int64_t year) {
  if (year >= 0 && year <= 9999) {
    w = TwoDigits(w, static_cast<int>(year / 100));
    return TwoDigits(w, static_cast<int>(year % 100));
  }
  if (year >= 0) return Digits(w, static_cast<uint64_t>(year), DigitCount(year));
  // The sign counts towards the four places.
  *w++ = '-';
  // Unsigned subtraction gives the magnitude even of the smallest int64_t, which has no positive
  // counterpart. Year -1 gives 1, written as "-001".
  const uint64_t magnitude = 0 - static_cast<uint64_t>(year);
  const int n = DigitCount(magnitude);
  return Digits(w, magnitude, n < 3 ? 3 : n);
}

}  // namespace

char* WriteRFC3339(char* w, const absl::TimeZone::CivilInfo& ci, Fraction fraction) {
  const absl::CivilSecond& c = ci.cs;
  w = WriteYear(w, c.year());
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
  if (fraction == Fraction::kUpToNanos) {
    int64_t ns = absl::ToInt64Nanoseconds(ci.subsecond);
    if (ns > 0) {
      // Nine places (more only for an infinite time's saturated value), less the trailing
      // zeros.
      int width = 9;
      // A saturated 9223372036854775807 leaves 9223372036 here, ten more digits, so width becomes
      // 19.
      for (int64_t rest = ns / 1'000'000'000; rest != 0; rest /= 10) ++width;
      // Ends because ns is above zero: 40 becomes 4 with width 8, written ".00000004".
      while (ns % 10 == 0) {
        ns /= 10;
        --width;
      }
      *w++ = '.';
      w = Digits(w, static_cast<uint64_t>(ns), width);
    }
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

std::string FormatRFC3339(absl::Time t, const absl::TimeZone& zone, Fraction fraction) {
  char buf[kMaxRFC3339Size];
  const char* end = WriteRFC3339(buf, zone.At(t), fraction);
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

}  // namespace text
