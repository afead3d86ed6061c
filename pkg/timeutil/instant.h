// Instants: a point in time with the zone it is expressed in, and the calendar helpers the
// service needs (days and months with normalisation, the strict date layout, durations).
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace timeutil {

// How an instant's zone was chosen. Statements render local and fixed-offset instants as
// Unix seconds and named zones by their wall-clock text.
enum class ZoneKind { kLocal, kNamed, kFixed };

struct Zone {
  absl::TimeZone tz;
  ZoneKind kind = ZoneKind::kNamed;
  std::string name;  // the tz database name for kNamed ("UTC", "Asia/Tokyo"); else ""
};

// The process's local zone (TZ, else /etc/localtime), loaded once.
const Zone& LocalZone();
// UTC as a named zone.
const Zone& UTCZone();
// A zone from the tz database; absent when the name is unknown.
std::optional<Zone> NamedZone(std::string_view name);
// A fixed offset from UTC without a name.
Zone FixedZone(int offset_seconds);

struct Instant {
  absl::Time time;
  Zone zone = UTCZone();

  // Unix time in whole seconds, any fraction dropped (towards negative infinity).
  int64_t UnixSeconds() const { return absl::ToUnixSeconds(time); }
  // The offset of the zone at this instant, in seconds east of UTC.
  int OffsetSeconds() const { return zone.tz.At(time).offset; }
};

// The current time in the process's local zone, at the clock's full precision.
Instant Now();

// The same wall-clock time `years`, `months` and `days` later in the instant's own zone,
// with days that do not exist carried over (31 March minus one month is 3 March, or
// 2 March in a leap year). The fraction of the second is kept.
Instant AddDate(const Instant& t, int years, int months, int days);

// A date in the layout 2024-03-01 (four-digit year, two-digit month 01-12, two-digit day
// that exists in that month, nothing before or after) as midnight UTC; absent otherwise.
std::optional<Instant> ParseDate(std::string_view text);

// RFC 3339 with up to nine fraction digits (trailing zeros removed, none when zero) and
// "Z" or ±hh:mm, in the instant's own zone: 2024-03-01T10:00:00.5+05:30.
std::string FormatRFC3339Nano(const Instant& t);
// RFC 3339 without a fraction (truncated to the second).
std::string FormatRFC3339(const Instant& t);

// The compact form of a duration: 15m0s, 1h0m0s, 1h30m0s, 1.5s, 250ms, 0s.
std::string FormatDuration(absl::Duration d);

}  // namespace timeutil
