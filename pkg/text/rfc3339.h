// RFC 3339 text of a wall-clock time: 2024-03-01T10:00:00.5+05:30.
//
// The date and time of day in the zone given, then the fraction of the second when asked
// for (up to nine digits, trailing zeros removed, none at all when it is zero; otherwise the
// time is truncated to the second), then "Z" when the zone's offset from UTC is zero, else
// a sign, two digits of hours, ":" and two digits of minutes (seconds of an offset are
// dropped). Years from 0000 to 9999 take four digits; other years are written as printf's
// "%04d" writes them ("-001", "10000"), which RFC 3339 does not cover.
#pragma once

#include <absl/time/time.h>

#include <cstddef>
#include <string>

namespace text {

enum class Fraction {
  kNone,      // truncated to the second
  kUpToNanos  // up to nine digits
};

// Room that WriteRFC3339 needs for any time, absl's infinite ones included (a year and a
// fraction of 19 digits each); a year from 0000 to 9999 takes at most 35 bytes.
inline constexpr std::size_t kMaxRFC3339Size = 64;

// Writes the text of the civil time `ci` at `w`, which has room for kMaxRFC3339Size bytes;
// returns the end of what it wrote.
char* WriteRFC3339(char* w, const absl::TimeZone::CivilInfo& ci, Fraction fraction);

// The text of `t` in `zone`.
std::string FormatRFC3339(absl::Time t, const absl::TimeZone& zone, Fraction fraction);

}  // namespace text
