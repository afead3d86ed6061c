// Statement parameters rendered into statement text. That the server reads each rendered
// instant as the intended one is checked against a real server in clickhouse_test.
#include <gtest/gtest.h>

#include <limits>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/instant.h"

namespace clickhouse {
namespace {

using testutil::At;
using timeutil::Instant;

// Each case renders one parameter through "SELECT ?" and compares the whole text, so a change in
// quoting, zone suffix or clamping shows as an exact mismatch. The instant cases go through both
// forms in render.cpp: Unix seconds for local and fixed zones, wall-clock text for named zones,
// and the fallback to seconds where that text would be ambiguous or out of the calendar.
TEST(RenderQueryTest, RendersEachParameterKind) {
  const timeutil::Zone berlin = testutil::Zone("Europe/Berlin"),
                       tokyo = testutil::Zone("Asia/Tokyo");
  // The kind decides the rendering here, not the time zone: although this zone runs on UTC, kLocal
  // makes it come out as Unix seconds and never as a wall-clock text.
  const timeutil::Zone local{absl::UTCTimeZone(), timeutil::ZoneKind::kLocal, ""};
  // The offset is 5 h 30 min, 19800 seconds. It must not show in the result, because Unix seconds
  // are the same in every zone.
  const timeutil::Zone fixed = timeutil::FixedZone(5 * 3600 + 1800);
  const struct {
    const char* what;
    Param param;
    const char* server_tz;
    // Held as std::string because one expected text contains a NUL. That case gives its length, 6
    // bytes for two quotes around 4 raw bytes; a plain C string would end at the NUL.
    std::string want;
  } cases[] = {
      {"plain text", std::string("ABC123"), "UTC", "'ABC123'"},
      {"quote", std::string("it's"), "UTC", R"('it\'s')"},
      {"backslash", std::string(R"(a\b)"), "UTC", R"('a\\b')"},
      {"backslash before quote", std::string(R"(\')"), "UTC", R"('\\\'')"},
      {"NUL and newline stay raw", std::string("a\0b\n", 4), "UTC", std::string("'a\0b\n'", 6)},
      {"question mark in a value is not a placeholder", std::string("?"), "UTC", "'?'"},
      {"integer", int64_t{42}, "UTC", "42"},
      {"negative integer", int64_t{-7}, "UTC", "-7"},
      {"smallest integer", std::numeric_limits<int64_t>::min(), "UTC", "-9223372036854775808"},
      {"local zone", At(1709251200, local), "UTC", "toDateTime('1709251200')"},
      {"fixed offset", At(1709251200, fixed), "UTC", "toDateTime('1709251200')"},
      {"fraction dropped", At(1709251200, local, 999999999), "UTC", "toDateTime('1709251200')"},
      {"epoch", At(0, local), "UTC", "toDateTime(0)"},
      {"below five digits unquoted", At(9999, local), "UTC", "toDateTime(9999)"},
      {"five digits quoted", At(10000, local), "UTC", "toDateTime('10000')"},
      {"before 1970 clamps to the epoch", At(-86400 * 365, local), "UTC", "toDateTime(0)"},
      {"after 2106 clamps to the end", At(int64_t{5000000000}, local), "UTC",
       "toDateTime('4294967295')"},
      {"server's zone", At(1709251200, berlin), "Europe/Berlin",
       "toDateTime('2024-03-01 01:00:00')"},
      {"another zone", At(1709251200, tokyo), "Europe/Berlin",
       "toDateTime('2024-03-01 09:00:00', 'Asia/Tokyo')"},
      {"UTC on a Berlin server", At(1709251200, timeutil::UTCZone()), "Europe/Berlin",
       "toDateTime('2024-03-01 00:00:00', 'UTC')"},
      {"UTC on a UTC server", At(1709251200, timeutil::UTCZone()), "UTC",
       "toDateTime('2024-03-01 00:00:00')"},
      {"UTC on an Etc/UTC server: names differ", At(1709251200, timeutil::UTCZone()), "Etc/UTC",
       "toDateTime('2024-03-01 00:00:00', 'UTC')"},
      {"first 02:30 of the repeated hour", At(1729989000, berlin), "Europe/Berlin",
       "toDateTime(1729989000)"},
      {"second 02:30 of the repeated hour", At(1729992600, berlin), "UTC",
       "toDateTime(1729992600, 'Europe/Berlin')"},
      {"the day before the change is text", At(1729989000 - 86400, berlin), "Europe/Berlin",
       "toDateTime('2024-10-26 02:30:00')"},
      {"end of range in Tokyo is in 2106", At(int64_t{9000000000}, tokyo), "UTC",
       "toDateTime(4294967295, 'Asia/Tokyo')"},
      {"2106 in the server's zone", At(4291747200, berlin), "Europe/Berlin",
       "toDateTime(4291747200)"},
      {"last day of 2105 is text", At(4291743600 - 1, berlin), "Europe/Berlin",
       "toDateTime('2105-12-31 23:59:59')"},
      {"epoch west of UTC is 1969", At(0, testutil::Zone("America/New_York")), "UTC",
       "toDateTime(0, 'America/New_York')"},
      {"epoch east of UTC is text", At(0, tokyo), "UTC",
       "toDateTime('1970-01-01 09:00:00', 'Asia/Tokyo')"},
  };
  for (const auto& c : cases) {
    // A one-element array converts to the span RenderQuery takes and matches the single
    // placeholder in the query.
    const Param args[] = {c.param};
    auto got = RenderQuery("SELECT ?", args, c.server_tz);
    // The check must stop the test before *got is read, since an error holds no text. The message
    // after << is built only on failure, so error() is not called on a good result.
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(*got, "SELECT " + c.want) << c.what;
  }
}

// Arguments are consumed strictly left to right, one for each "?", and the count is compared
// before any of them is rendered. The three kinds are mixed so that a swapped order would change
// the text.
TEST(RenderQueryTest, PlaceholdersInOrderAndCountMismatch) {
  const Param args[] = {std::string("V1"), int64_t{3}, At(1709251200, timeutil::UTCZone())};
  auto got = RenderQuery("WHERE vin = ? AND n < ? AND ts >= ?", args, "UTC");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "WHERE vin = 'V1' AND n < 3 AND ts >= toDateTime('2024-03-01 00:00:00')");

  // No placeholders with an empty span is a match of 0 and 0, so the statement comes back
  // unchanged.
  auto none = RenderQuery("SELECT 1", {}, "UTC");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "SELECT 1");

  // The last case shows that a "?" inside quotes still counts as a placeholder. The expected texts
  // carry the "clickhouse: " prefix, which is not part of the message RenderQuery builds.
  const struct {
    const char* query;
    std::size_t args;
    const char* text;
  } mismatches[] = {
      {"SELECT ?, ?", 1, "clickhouse: statement has 2 placeholders but 1 arguments were given"},
      {"SELECT 1", 1, "clickhouse: statement has 0 placeholders but 1 arguments were given"},
      {"SELECT '?'", 0, "clickhouse: statement has 1 placeholders but 0 arguments were given"},
  };
  for (const auto& m : mismatches) {
    // Takes the first m.args elements of the array above, so the count in a case must not exceed
    // 3. Their values don't matter, as the mismatch is found first.
    auto r = RenderQuery(m.query, std::span<const Param>(args, m.args), "UTC");
    ASSERT_FALSE(r.has_value()) << m.query;
    EXPECT_EQ(r.error().Text(), m.text);
  }
}

// Literals and identifiers escape only the backslash and their own quote: the other kind of
// quote, NUL and line breaks go through as they are, which is how the server reads them.
TEST(QuoteTest, LiteralsAndIdentifiersEscapeTheirOwnQuote) {
  // One input is checked in both quotings side by side: it's gains a backslash only as a literal,
  // a`b only as an identifier, and a backslash is doubled in both.
  const struct {
    std::string in, literal, identifier;
  } cases[] = {
      {"", "''", "``"},
      {"vin_cost_metrics", "'vin_cost_metrics'", "`vin_cost_metrics`"},
      {"it's", R"('it\'s')", "`it's`"},
      {"a`b", "'a`b'", R"(`a\`b`)"},
      {R"(a\b)", R"('a\\b')", R"(`a\\b`)"},
      {R"(\')", R"('\\\'')", R"(`\\'`)"},
      {std::string("a\0b\n", 4), std::string("'a\0b\n'", 6), std::string("`a\0b\n`", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteLiteral(c.in), c.literal) << c.in;
    EXPECT_EQ(QuoteIdentifier(c.in), c.identifier) << c.in;
  }
  // AppendQuoted must add to what the string already holds, which RenderQuery relies on when it
  // builds a statement piece by piece.
  std::string out = "x = ";
  AppendQuoted(out, "it's", '\'');
  EXPECT_EQ(out, R"(x = 'it\'s')");
}

}  // namespace
}  // namespace clickhouse
