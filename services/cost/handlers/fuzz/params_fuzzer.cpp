// libFuzzer target for what the reports read from a query string: the query's pairs, the
// dates of a range, the fleet's limit and offset, the summary's period and the series' step
// and breakdown.
//
// Input: byte 0 picks the zone of `now`, bytes 1-8 its time; the rest is both a raw query
// string and, whole, a single value. Every answer is checked against a rule written here
// from the handlers' contract, not with the parsers' own helpers.
#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/httpserver/httpserver.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/handlers/handlers.h"

namespace {

using timeutil::Instant;

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s; input: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL query decoding: "%XY" a byte, "+" a space; absent for a "%" without two hex digits.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The first value of `name`: pairs split at "&", a pair holding ";" or an invalid escape
// skipped, a name without "=" given the empty value.
std::optional<std::string> QueryOracle(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> key = Unescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    const std::optional<std::string> value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

// "YYYY-MM-DD" naming a day that exists, as "YYYY-MM-DDT00:00:00Z"; absent otherwise.
std::optional<std::string> DateOracle(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(s[i])) return std::nullopt;
  }
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  return std::string(s) + "T00:00:00Z";
}

// An optional sign and one or more ASCII digits within 64 bits; absent otherwise.
std::optional<int64_t> IntegerOracle(std::string_view d) {
  const bool negative = !d.empty() && d[0] == '-';
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : d) {
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (static_cast<__int128>(INT64_MAX) + 1)) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Such an integer; 10 for anything else, absent or empty included.
int64_t LimitOracle(std::optional<std::string_view> s) {
  constexpr int64_t kDefault = 10;
  if (!s) return kDefault;
  return IntegerOracle(*s).value_or(kDefault);
}

// 0 when absent or empty; such an integer when it is at least 0; else absent (refused).
std::optional<int64_t> OffsetOracle(std::optional<std::string_view> s) {
  if (!s || s->empty()) return 0;
  const std::optional<int64_t> v = IntegerOracle(*s);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// `got` is `wall` in `to`'s zone moved by whole calendar days or months: the zone kept,
// the fraction of the second kept, the same wall-clock time where `want` exists once, and
// a length within the bounds (a day's width more or less, for the zones that skipped or
// repeated one).
void CheckCalendarBack(const Instant& to, const Instant& got, const absl::CivilSecond& want,
                       absl::Duration least, absl::Duration most, const char* what,
                       std::string_view input) {
  if (got.zone.name != to.zone.name) Fail(what, input);
  const absl::Duration back = to.time - got.time;
  if (back % absl::Seconds(1) != absl::ZeroDuration()) Fail(what, input);
  if (back < least - absl::Hours(26) || back > most + absl::Hours(26)) Fail(what, input);
  if (to.zone.tz.At(want).kind == absl::TimeZone::TimeInfo::UNIQUE &&
      got.zone.tz.At(got.time).cs != want) {
    Fail(what, input);
  }
}

absl::CivilSecond DaysBefore(const absl::CivilSecond& wall, int days) {
  const absl::civil_diff_t time_of_day = wall - absl::CivilSecond(absl::CivilDay(wall));
  return absl::CivilSecond(absl::CivilDay(wall) - days) + time_of_day;
}

void CheckRange(std::optional<std::string_view> from, std::optional<std::string_view> to,
                const Instant& now, std::string_view input) {
  const handlers::TimeRange got = handlers::TimeRangeOf(from, to, now);
  const std::optional<std::string> want_to = to ? DateOracle(*to) : std::nullopt;
  if (want_to) {
    if (timeutil::FormatRFC3339Nano(got.to) != *want_to) Fail("`to` is not its date", input);
  } else if (got.to.time != now.time || got.to.zone.name != now.zone.name) {
    Fail("an unreadable `to` is not now", input);
  }
  const std::optional<std::string> want_from = from ? DateOracle(*from) : std::nullopt;
  if (want_from) {
    if (timeutil::FormatRFC3339Nano(got.from) != *want_from) {
      Fail("`from` is not its date", input);
    }
  } else {
    const absl::CivilSecond wall = now.zone.tz.At(now.time).cs;
    CheckCalendarBack(now, got.from, DaysBefore(wall, 30), absl::Hours(30 * 24),
                      absl::Hours(30 * 24), "the default `from` is not 30 days before now", input);
  }
}

// The period's start: one calendar day, 7 days or one calendar month before `to`.
void CheckPeriod(std::string_view period, const Instant& to, std::string_view input) {
  const Instant got = handlers::PeriodStart(period, to);
  const absl::CivilSecond wall = to.zone.tz.At(to.time).cs;
  if (period == "week") {
    CheckCalendarBack(to, got, DaysBefore(wall, 7), absl::Hours(7 * 24), absl::Hours(7 * 24),
                      "the week's start is off", input);
  } else if (period == "month") {
    // Day 31 of a 30-day month carries into the next, as civil time normalises it.
    const absl::CivilSecond want(wall.year(), wall.month() - 1, wall.day(), wall.hour(),
                                 wall.minute(), wall.second());
    CheckCalendarBack(to, got, want, absl::Hours(28 * 24), absl::Hours(31 * 24),
                      "the month's start is off", input);
  } else {
    CheckCalendarBack(to, got, DaysBefore(wall, 1), absl::Hours(24), absl::Hours(24),
                      "the day's start is off", input);
  }
}

const char* const kZones[] = {
    "UTC",          "Europe/Berlin", "America/Santiago", "Australia/Lord_Howe",
    "Pacific/Apia", "Asia/Kathmandu"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::optional<timeutil::Zone> zone =
      timeutil::NamedZone(kZones[data[0] % (sizeof kZones / sizeof kZones[0])]);
  if (!zone) std::abort();
  int64_t raw;
  std::memcpy(&raw, data + 1, sizeof raw);
  // Any instant from year 1 to 9998 with a nanosecond fraction, so that 30 days or a
  // month before it still has a four-digit year.
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01
  constexpr int64_t kSpan = 315537811200;   // to 9998-12-31
  const uint64_t u = static_cast<uint64_t>(raw);
  const Instant now{absl::FromUnixSeconds(kFirst + static_cast<int64_t>((u >> 30) % kSpan)) +
                        absl::Nanoseconds(static_cast<int64_t>(u % 1000000000)),
                    *zone};
  const std::string_view input(reinterpret_cast<const char*>(data + 9), size - 9);

  // The rest as one value of each kind.
  CheckRange(input, input, now, input);
  CheckRange(std::nullopt, input, now, input);
  if (handlers::FleetLimitOf(input) != LimitOracle(input)) Fail("the limit differs", input);
  CheckPeriod(input, now, input);
  const std::optional<records::SeriesStep> step = handlers::SeriesStepOf(input);
  const bool known = input == "hour" || input == "day";
  if (step.has_value() != known ||
      (known &&
       *step != (input == "hour" ? records::SeriesStep::kHour : records::SeriesStep::kDay))) {
    Fail("the step differs", input);
  }
  if (handlers::FleetOffsetOf(input) != OffsetOracle(input)) Fail("the offset differs", input);
  const std::optional<records::SeriesBreakdown> breakdown = handlers::SeriesBreakdownOf(input);
  if (breakdown != (input.empty()     ? std::optional(records::SeriesBreakdown::kNone)
                    : input == "band" ? std::optional(records::SeriesBreakdown::kBand)
                                      : std::nullopt)) {
    Fail("the breakdown differs", input);
  }

  // The rest as a query string: each value the reports read, and the reports' rules over
  // those values.
  httpserver::Request r;
  r.raw_query.assign(input);
  for (const char* name : {"from", "to", "limit", "offset", "period", "step", "breakdown", "format",
                           "vin", "prefix", ""}) {
    if (r.Query(name) != QueryOracle(input, name)) Fail("a query value differs", input);
    std::optional<std::string> want = QueryOracle(input, name);
    if (want && want->empty()) want.reset();
    if (handlers::QueryValue(r, name) != want) Fail("queryValue differs", input);
  }
  const handlers::TimeRange range = handlers::ParseTimeRange(r, now);
  const handlers::TimeRange direct =
      handlers::TimeRangeOf(handlers::QueryValue(r, "from"), handlers::QueryValue(r, "to"), now);
  if (range.from.time != direct.from.time || range.to.time != direct.to.time) {
    Fail("parseTimeRange is not the rule over the query's values", input);
  }
  const std::optional<std::string> from = handlers::QueryValue(r, "from");
  const std::optional<std::string> to = handlers::QueryValue(r, "to");
  CheckRange(from ? std::optional<std::string_view>(*from) : std::nullopt,
             to ? std::optional<std::string_view>(*to) : std::nullopt, now, input);
  const std::optional<std::string> limit = handlers::QueryValue(r, "limit");
  if (handlers::FleetLimitOf(limit) != LimitOracle(limit)) Fail("the query's limit differs", input);
  const std::optional<std::string> offset = handlers::QueryValue(r, "offset");
  if (handlers::FleetOffsetOf(offset) != OffsetOracle(offset)) {
    Fail("the query's offset differs", input);
  }
  if (const std::optional<std::string> period = handlers::QueryValue(r, "period")) {
    CheckPeriod(*period, now, input);
  }
  return 0;
}
