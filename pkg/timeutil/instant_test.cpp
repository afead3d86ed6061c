/*
 * Pins the exact text and calendar results of the time helpers. Durations and date layouts run
 * through tables of input and expected outcome, while zone and AddDate cases build an instant from
 * a civil time and compare its RFC 3339 text. That text shows the wall clock, fraction and offset
 * together, so one comparison covers all three.
 */
#include "pkg/timeutil/instant.h"

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>

#include "pkg/testutil/instant.h"

namespace {

using testutil::At;
using timeutil::Instant;

TEST(FormatDuration, CompactForm) {
  struct Case {
    absl::Duration d;
    const char* want;
  } cases[] = {
      {absl::Minutes(15), "15m0s"},
      {absl::Minutes(60), "1h0m0s"},
      {absl::Minutes(90), "1h30m0s"},
      {absl::Minutes(1), "1m0s"},
      {absl::ZeroDuration(), "0s"},
      {absl::Milliseconds(1500), "1.5s"},
      {absl::Milliseconds(250), "250ms"},
      {absl::Microseconds(3), "3\u00b5s"},
      {absl::Nanoseconds(7), "7ns"},
      {-absl::Minutes(5), "-5m0s"},
      {absl::Nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  // The INT64_MAX row is the largest count of nanoseconds: 9223372036 whole seconds split into
  // 2562047 hours, 47 minutes and 16 seconds, with 854775807 ns left as the fraction.
  for (const auto& c : cases) EXPECT_EQ(timeutil::FormatDuration(c.d), c.want);
}

TEST(FormatRFC3339Nano, OwnZoneTrimmedFraction) {
  EXPECT_EQ(timeutil::FormatRFC3339Nano(
                At(absl::CivilSecond(2024, 3, 1, 0, 0, 0), testutil::Zone("UTC"))),
            "2024-03-01T00:00:00Z");
  EXPECT_EQ(timeutil::FormatRFC3339Nano(At(absl::CivilSecond(2024, 3, 1, 10, 0, 0),
                                           testutil::Zone("Asia/Kolkata"), 500000000)),
            "2024-03-01T10:00:00.5+05:30");
  EXPECT_EQ(timeutil::FormatRFC3339Nano(At(absl::CivilSecond(2024, 1, 2, 3, 4, 5),
                                           testutil::Zone("America/New_York"), 123456789)),
            "2024-01-02T03:04:05.123456789-05:00");
  // With 999999999 ns the seconds still read 05, which tells truncation from rounding.
  EXPECT_EQ(timeutil::FormatRFC3339(At(absl::CivilSecond(2024, 1, 2, 3, 4, 5),
                                       testutil::Zone("Asia/Tokyo"), 999999999)),
            "2024-01-02T03:04:05+09:00");
  // A fixed zone has no name, yet a zero offset is still written as Z.
  Instant fixed{absl::FromUnixSeconds(0), timeutil::FixedZone(0)};
  EXPECT_EQ(timeutil::FormatRFC3339Nano(fixed), "1970-01-01T00:00:00Z");
}

TEST(ParseDate, StrictLayout) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-03-01", true},   {"2024-02-29", true},  {"2023-02-29", false},
      {"2024-02-30", false},  {"2024-2-01", false},  {"2024-02-01T00:00:00Z", false},
      {" 2024-02-01", false}, {"2024-13-01", false}, {"2024-00-10", false},
      {"2024-01-00", false},  {"+024-01-01", false}, {"", false},
      {"2024-04-31", false},  {"0000-01-01", true},
  };
  // "+024-01-01" has the right length and dashes, so the digit check is what rejects it. Year 0000
  // is accepted.
  for (const auto& c : cases) {
    auto got = timeutil::ParseDate(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
  }
  auto d = timeutil::ParseDate("2024-03-01");
  // Stops the test here on failure, before the empty optional would be dereferenced.
  ASSERT_TRUE(d);
  EXPECT_EQ(timeutil::FormatRFC3339Nano(*d), "2024-03-01T00:00:00Z");
  EXPECT_EQ(d->zone.name, "UTC");
}

// One month before 31 March is 31 February, which runs past the month's end by three days in 2023
// and two in 2024. Thirty days before 1 March 2024 crosses 29 February and lands on 31 January. In
// the New York case, subtracting 168 hours would give 08:00, so 09:00 shows that days are counted
// on the calendar.
TEST(AddDate, CarriesDaysThatDoNotExist) {
  EXPECT_EQ(timeutil::FormatRFC3339Nano(timeutil::AddDate(
                At(absl::CivilSecond(2023, 3, 31, 12, 0, 0), testutil::Zone("UTC")), 0, -1, 0)),
            "2023-03-03T12:00:00Z");
  EXPECT_EQ(timeutil::FormatRFC3339Nano(timeutil::AddDate(
                At(absl::CivilSecond(2024, 3, 31, 12, 0, 0), testutil::Zone("UTC")), 0, -1, 0)),
            "2024-03-02T12:00:00Z");
  EXPECT_EQ(timeutil::FormatRFC3339Nano(timeutil::AddDate(
                At(absl::CivilSecond(2024, 3, 1, 8, 0, 0), testutil::Zone("UTC"), 42), 0, 0, -30)),
            "2024-01-31T08:00:00.000000042Z");
  // Same wall-clock time across a daylight-saving change.
  EXPECT_EQ(timeutil::FormatRFC3339Nano(timeutil::AddDate(
                At(absl::CivilSecond(2024, 3, 12, 9, 0, 0), testutil::Zone("America/New_York")), 0,
                0, -7)),
            "2024-03-05T09:00:00-05:00");
}

}  // namespace
