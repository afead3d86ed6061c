/*
 * Calls the query rules behind the cost reports, and the JSON answer, directly, with no store and
 * no listener. The date, limit, offset and period inputs come from tables in query_cases.h, where
 * a null pointer stands for an absent parameter. Every rule that depends on the current time gets
 * a fixed instant, and instants are mostly compared as RFC 3339 text, which checks date, fraction
 * and offset in one go.
 */
#include "services/cost/handlers/handlers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "pkg/testutil/instant.h"
#include "services/cost/e2e/query_cases.h"

namespace handlers {
namespace {

using absl::CivilSecond;
using httpserver::Request;
using httpserver::Response;
using testutil::At;
using testutil::Zone;
using timeutil::FormatRFC3339Nano;
using timeutil::Instant;

// Null is told apart first because a string_view must not be built from a null pointer. An empty
// string stays a present value, so a table can hold both "absent" and "empty" cases.
std::optional<std::string_view> Opt(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string_view(s);
}

// "now" for the range rules: a fraction of a second and a zone with a half-hour offset.
const Instant& Now() {
  // Built on the first call, so the zone is looked up while a test runs and not during static
  // initialization; the last argument is in nanoseconds, hence the .5 in the expected text.
  static const Instant kNow =
      At(CivilSecond(2024, 3, 31, 12, 34, 56), Zone("Asia/Kolkata"), 500000000);
  return kNow;
}
// These two texts must change together with Now(), whose local constant of the same name hides
// this one.
constexpr char kNow[] = "2024-03-31T12:34:56.5+05:30";
// March has 31 days, so thirty calendar days before the 31st is the 1st.
constexpr char kThirtyDaysAgo[] = "2024-03-01T12:34:56.5+05:30";

TEST(TimeRangeTest, QueryDatesAndDefaults) {
  for (const e2e::DateCase& c : e2e::kDateCases) {
    const TimeRange r = TimeRangeOf(Opt(c.from), Opt(c.to), Now());
    // A null want_from or want_to in the table means that the value must fall back to its default.
    EXPECT_EQ(FormatRFC3339Nano(r.from), c.want_from ? c.want_from : kThirtyDaysAgo)
        << "from=" << (c.from ? c.from : "(absent)");
    EXPECT_EQ(FormatRFC3339Nano(r.to), c.want_to ? c.want_to : kNow)
        << "to=" << (c.to ? c.to : "(absent)");
  }
}

TEST(TimeRangeTest, DefaultsKeepTheZoneAndTheWallClockAcrossOffsetChanges) {
  // Berlin moves from +01:00 to +02:00 on 2024-03-31: thirty calendar days before 10:00 in
  // April is 10:00 in March, not 09:00.
  const Instant now = At(CivilSecond(2024, 4, 15, 10, 0, 0), Zone("Europe/Berlin"), 1);
  const TimeRange r = TimeRangeOf(std::nullopt, std::nullopt, now);
  // 15 April less 15 days is 31 March, less 15 more 16 March, before the change, hence +01:00. The
  // single nanosecond must survive the step.
  EXPECT_EQ(FormatRFC3339Nano(r.from), "2024-03-16T10:00:00.000000001+01:00");
  EXPECT_EQ(FormatRFC3339Nano(r.to), "2024-04-15T10:00:00.000000001+02:00");
  // The text shows only the offset, which many zones share, so the zone's name is checked on its
  // own.
  EXPECT_EQ(r.from.zone.name, "Europe/Berlin");

  // A given date is midnight UTC whatever the zone of now.
  const TimeRange given = TimeRangeOf("2024-03-31", "2024-04-01", now);
  // 1711843200 is 19813 whole days after the epoch, midnight UTC on 31 March; midnight in Berlin
  // would be 3600 seconds less.
  EXPECT_EQ(given.from.time, absl::FromUnixSeconds(1711843200));
  EXPECT_EQ(given.to.time, absl::FromUnixSeconds(1711929600));
  EXPECT_EQ(given.from.zone.name, "UTC");
}

TEST(LimitTest, IntegerRuleElseTen) {
  for (const e2e::LimitCase& c : e2e::kLimitCases) {
    EXPECT_EQ(FleetLimitOf(Opt(c.value)), c.want) << "limit=" << (c.value ? c.value : "(absent)");
  }
}

TEST(OffsetTest, WholeNumbersOfAtLeastZeroElseRefused) {
  for (const e2e::OffsetCase& c : e2e::kOffsetCases) {
    // A negative number in the table marks a refused value; it cannot be mistaken for a result,
    // since an accepted offset is at least 0.
    const std::optional<int64_t> want = c.want < 0 ? std::nullopt : std::optional<int64_t>(c.want);
    EXPECT_EQ(FleetOffsetOf(Opt(c.value)), want) << "offset=" << (c.value ? c.value : "(absent)");
  }
}

TEST(SeriesParamsTest, StepAndBreakdownByTheirExactNames) {
  EXPECT_EQ(SeriesBreakdownOf(std::nullopt), records::SeriesBreakdown::kNone);
  EXPECT_EQ(SeriesBreakdownOf(""), records::SeriesBreakdown::kNone);
  EXPECT_EQ(SeriesBreakdownOf("band"), records::SeriesBreakdown::kBand);
  // Even "none" is refused: the default is had by leaving the parameter out or empty, not by
  // naming it.
  for (const char* other : {"Band", "bands", " band", "vin", "none"}) {
    EXPECT_EQ(SeriesBreakdownOf(other), std::nullopt) << other;
  }
  EXPECT_EQ(SeriesStepOf(std::nullopt), records::SeriesStep::kDay);
  EXPECT_EQ(SeriesStepOf("hour"), records::SeriesStep::kHour);
  EXPECT_EQ(SeriesStepOf("Hour"), std::nullopt);
}

// The start keeps the wall clock and not the elapsed time: 10:00 on 30 March to 10:00 on 31 March
// is only 23 hours in Berlin. One month back gives 31 February, which in a leap year carries over
// by two days to 2 March.
TEST(PeriodTest, CalendarArithmeticInTheZoneOfTo) {
  // Berlin's offset changes on the 31st of March 2024 at 02:00; 2024 is a leap year.
  const Instant to = At(CivilSecond(2024, 3, 31, 10, 0, 0), Zone("Europe/Berlin"), 250000000);
  // The start of each span before `to`.
  const std::map<e2e::Span, std::string> spans = {
      {e2e::Span::kDay, "2024-03-30T10:00:00.25+01:00"},
      {e2e::Span::kWeek, "2024-03-24T10:00:00.25+01:00"},
      {e2e::Span::kMonth, "2024-03-02T10:00:00.25+01:00"},
  };
  // The handler asks for "day" when the value is absent.
  for (const e2e::PeriodCase& c : e2e::kPeriodCases) {
    const char* period = c.value ? c.value : "day";
    // A span in the table without an entry in the map makes at() throw, which fails the test
    // rather than comparing with an empty text.
    EXPECT_EQ(FormatRFC3339Nano(PeriodStart(period, to)), spans.at(c.span)) << "period=" << period;
  }

  // February 2023 has 28 days, so the same step carries over by three days, to 3 March.
  const Instant to2023 = At(CivilSecond(2023, 3, 31, 10, 0, 0), Zone("Europe/Berlin"));
  // In UTC this is still 15:30 on 31 December. A month counted there would carry from 31 November
  // to 1 December 15:30, which is 2 December in Tokyo, so the wanted 1 December holds only for
  // local arithmetic.
  const Instant new_year = At(CivilSecond(2024, 1, 1, 0, 30, 0), Zone("Asia/Tokyo"));
  struct Case {
    const char* period;
    // A reference, so the instants above must stay in scope for as long as the cases are used.
    const Instant& to;
    const char* want;
  };
  const Case cases[] = {
      {"month", to2023, "2023-03-03T10:00:00+01:00"},
      {"day", new_year, "2023-12-31T00:30:00+09:00"},
      {"month", new_year, "2023-12-01T00:30:00+09:00"},
      {"week", new_year, "2023-12-25T00:30:00+09:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(PeriodStart(c.period, c.to)), c.want) << "period=" << c.period;
  }
}

TEST(QueryTest, FirstValueAndEmptyCountsAsAbsent) {
  struct Case {
    const char* raw_query;
    const char* name;
    const char* want;  // nullptr: absent
  };
  // Besides the first value winning, the cases pin the decoding (%65 is "e", a plus sign is a
  // space that is kept), a name without "=" counting as empty, and names matching by case.
  const Case cases[] = {
      {"limit=3&limit=5", "limit", "3"},
      {"from=&from=2024-01-01", "from", nullptr},
      {"period=we%65k", "period", "week"},
      {"period=+week", "period", " week"},
      {"to", "to", nullptr},
      {"", "from", nullptr},
      {"From=2024-01-01", "from", nullptr},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "GET";
    r.raw_query = c.raw_query;
    r.target = std::string("/cost/fleet?") + c.raw_query;
    r.path = "/cost/fleet";
    const std::optional<std::string> got = QueryValue(r, c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.raw_query;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.raw_query;
    }
  }

  // The range through the request: an empty first "from" keeps the default even though a
  // second one follows.
  Request r;
  r.method = "GET";
  r.raw_query = "from=&from=2024-01-01&to=2024-02-01";
  r.path = "/cost/fleet";
  const TimeRange range = ParseTimeRange(r, Now());
  EXPECT_EQ(FormatRFC3339Nano(range.from), kThirtyDaysAgo);
  // The default keeps the zone of now while the given date is in UTC, so the two ends can differ
  // in zone. Here `from` is also later than `to`: the range is handed back as asked, neither
  // swapped nor refused.
  EXPECT_EQ(FormatRFC3339Nano(range.to), "2024-02-01T00:00:00Z");
}

TEST(RespondJSONTest, WholeValueAndOneNewlineOrAPlainTextFailure) {
  records::VinCostSummary s;
  s.vin = "A<B";
  s.start_time = At(CivilSecond(2024, 3, 1, 9, 0, 0), Zone("Asia/Tokyo"));
  s.end_time = s.start_time;
  s.sample_count = 1;
  {
    Response w;
    // Set beforehand to show that the answer replaces a content type already there.
    w.SetHeader("Content-Type", "text/html");
    RespondJson(w, s);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(w.Body(), R"({"vin":"A\u003cB","start_time":"2024-03-01T09:00:00+09:00",)"
                        R"("end_time":"2024-03-01T09:00:00+09:00","total_cloud_cost_usd":0,)"
                        R"("total_onprem_cost_usd":0,"avg_cpu_cores":0,"avg_memory_gb":0,)"
                        R"("sample_count":1,"cost_savings_usd":0,"savings_percent":0})"
                        "\n");
  }
  {
    // A NaN deep inside: nothing of the value is written; the answer is a 500 that says so.
    records::FleetCostSummary f;
    // Two copies of a good summary, of which only the last is spoilt, so the encoder has already
    // produced output by the time it meets the NaN.
    f.top_cost_vins.emplace(2, s);
    f.top_cost_vins->back().avg_cpu_cores = std::numeric_limits<double>::quiet_NaN();
    Response w;
    RespondJson(w, f);
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Header("Content-Type"), std::optional<std::string>("text/plain; charset=utf-8"));
    EXPECT_EQ(w.Body(), "Failed to encode JSON response\n");
  }
}

}  // namespace
}  // namespace handlers
