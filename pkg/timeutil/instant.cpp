/*
 * Turns text and calendar arithmetic into absolute times and back, keeping a zone beside each
 * time. ParseDate and AddDate both go through civil fields that the calendar normalises: the first
 * rejects a date that this changes, the second relies on the carry. The RFC 3339 formatters hand
 * the time and its zone to the text package, while FormatDuration picks units by magnitude and
 * leaves decimals to FixedFraction. The local and UTC zones are shared statics built on first use.
 */
#include "pkg/timeutil/instant.h"

#include <absl/strings/str_format.h>
#include <absl/time/civil_time.h>
#include <absl/time/clock.h>

#include <cstdlib>

#include "pkg/text/rfc3339.h"

namespace timeutil {

const Zone& LocalZone() {
  static const Zone kZone{absl::LocalTimeZone(), ZoneKind::kLocal, ""};
  return kZone;
}

const Zone& UTCZone() {
  static const Zone kZone{absl::UTCTimeZone(), ZoneKind::kNamed, "UTC"};
  return kZone;
}

std::optional<Zone> NamedZone(std::string_view name) {
  // UTC is answered without a lookup in the tz database.
  if (name == "UTC") return UTCZone();
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(std::string(name), &tz)) return std::nullopt;
  return Zone{tz, ZoneKind::kNamed, std::string(name)};
}

Zone FixedZone(int offset_seconds) {
  return Zone{absl::FixedTimeZone(offset_seconds), ZoneKind::kFixed, ""};
}

Instant Now() { return Instant{absl::Now(), LocalZone()}; }

Instant AddDate(const Instant& t, int years, int months, int days) {
  const absl::TimeZone::CivilInfo ci = t.zone.tz.At(t.time);
  const absl::Duration fraction = ci.subsecond;
  const absl::CivilSecond c = ci.cs;
  // CivilSecond normalises out-of-range months and days the way the calendar carries them.
  const absl::CivilSecond shifted(c.year() + years, c.month() + months, c.day() + days, c.hour(),
                                  c.minute(), c.second());
  // FromCivil applies the offset in force on the new date. A wall time skipped by a clock change
  // becomes the moment of the change, and a repeated one takes the offset from before it.
  // CivilSecond holds whole seconds, so the fraction is added back here.
  return Instant{absl::FromCivil(shifted, t.zone.tz) + fraction, t.zone};
}

std::optional<Instant> ParseDate(std::string_view s) {
  // The length is tested first because the fixed indexes here and below depend on it.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto digits = [&](size_t pos, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  const absl::CivilDay day(*y, *m, *d);
  // CivilDay turns 30 February 2024 into 1 March, so a day that does not exist shows up as a
  // changed field.
  if (day.year() != *y || day.month() != *m || day.day() != *d) return std::nullopt;  // 2024-02-30
  return Instant{absl::FromCivil(day, absl::UTCTimeZone()), UTCZone()};
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
std::string FixedFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec keeps leading zeros: 1050000 with prec 6 leaves 50000, which is padded to
    // 050000 and trimmed to 05, giving 1.05.
    std::string digits = absl::StrFormat("%0*d", prec, frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(const Instant& t) {
  return text::FormatRFC3339(t.time, t.zone.tz, text::Fraction::kUpToNanos);
}

std::string FormatRFC3339(const Instant& t) {
  return text::FormatRFC3339(t.time, t.zone.tz, text::Fraction::kNone);
}

std::string FormatDuration(absl::Duration d) {
  if (d == absl::ZeroDuration()) return "0s";
  const bool negative = d < absl::ZeroDuration();
  // Saturating nanoseconds; the magnitude as unsigned so that the most negative value fits.
  const int64_t ns = absl::ToInt64Nanoseconds(d);
  const uint64_t u = negative ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FixedFraction(u, 3) + "\u00b5s";
    } else {
      out = FixedFraction(u, 6) + "ms";
    }
  } else {
    const uint64_t total_seconds = u / 1'000'000'000ULL;
    const uint64_t sub = u % 1'000'000'000ULL;
    const uint64_t hours = total_seconds / 3600;
    const uint64_t minutes = total_seconds / 60 % 60;
    const uint64_t seconds = total_seconds % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    // Rejoined as nanoseconds, at most 59999999999, so 1.5 s is passed as 1500000000.
    out += FixedFraction(seconds * 1'000'000'000ULL + sub, 9) + "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace timeutil
