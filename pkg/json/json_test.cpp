/*
 * These tests pin down the exact bytes the JSON writer produces and the calls it refuses. Most of
 * them pass a callback to Encode or EncodeLine, which runs it on a fresh Writer and returns either
 * the finished text or an error. Number and time cases also call AppendDouble and AppendTime
 * directly, so the bare text and the text inside a document are held to the same expectation.
 * Random doubles are checked against the C library instead of a table. The last tests drive a
 * Writer by hand to see its buffer and its error between calls.
 */
#include "pkg/json/json.h"

#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "pkg/testutil/instant.h"

namespace {

using testutil::At;
using timeutil::Instant;

// A refused value is reported but does not stop the caller, which then gets an empty string
// because nothing was appended.
std::string Num(double v) {
  std::string out;
  EXPECT_TRUE(json::AppendDouble(out, v)) << v;
  return out;
}

// ---------------------------------------------------------------------------------------
// Text (the rules themselves are tested with pkg/text)

TEST(JsonText, KeysAndStringsFollowTheAnswersRules) {
  // Each input contains what its rule is about and, where possible, ordinary characters beside it,
  // so that a rule that swallows or repeats a neighbour also shows.
  const struct {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  } cases[] = {
      {"plain", "WVWZZZ1JZXW000001", "WVWZZZ1JZXW000001"},
      {"empty", "", ""},
      {"quote, backslash, controls", "a\"b\\c\n\x01", "a\\\"b\\\\c\\n\\u0001"},
      {"html characters", "<a>&", "\\u003ca\\u003e\\u0026"},
      {"separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
      {"0x7f kept", "a\x7f", "a\x7f"},
      {"invalid byte", "\u00e9\xff", "\u00e9\\ufffd"},
  };
  for (const auto& c : cases) {
    const std::string q = "\"" + c.want + "\"";
    // The same text goes in as both keys, as a member's value and as two array elements, so every
    // position that is escaped is covered. The repeated key is deliberate: the writer does not
    // look for duplicates. The empty input must give {"":"","":["",""]}.
    auto got = json::Encode([&](json::Writer& w) {
      w.BeginObject().Key(c.in).String(c.in).Key(c.in).BeginArray().String(c.in).String(c.in);
      w.EndArray().EndObject();
    });
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, "{" + q + ":" + q + "," + q + ":[" + q + "," + q + "]}") << c.name;
  }
}

// The chunk is 15 bytes long. That is odd, so a slice whose length is a power of two ends at a
// different offset in successive chunks, including inside the multi-byte characters.
TEST(JsonText, MegabyteValues) {
  // A long value of every class repeated: each repetition encodes the same way, also where
  // the escaper's slices end.
  const std::string chunk = "ab<\"\xff\u00e9\u2028\n\xe2\x82zz";
  const std::string chunk_want = "ab\\u003c\\\"\\ufffd\u00e9\\u2028\\n\\ufffd\\ufffdzz";
  std::string in, want = "\"";
  // Whole chunks only: the loop ends at 69906 of them, 1048590 bytes, the first multiple of 15
  // that reaches 1048576.
  while (in.size() < (1 << 20)) {
    in += chunk;
    want += chunk_want;
  }
  want += "\"";
  auto got =
      json::Encode([&](json::Writer& w) { w.BeginArray().String(in).String(in).EndArray(); });
  ASSERT_TRUE(got.has_value());
  // A plain comparison, because EXPECT_EQ would print both strings of several megabytes on a
  // failure.
  EXPECT_TRUE(*got == "[" + want + "," + want + "]");
}

// ---------------------------------------------------------------------------------------
// Numbers

TEST(JsonNumber, FloatsTable) {
  // Rows sit on both sides of the two notation limits: 0.000001 is plain but 9.999999e-7 is not,
  // and 999999999999999900000 is plain but 1e+21 is not. Near 1e15 doubles are 0.125 apart, so
  // 1e15 + 0.3 is stored as ...000.25 and one decimal, .2, is enough to identify it.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {12.0, "12"},
      {-3, "-3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {4.35, "4.35"},
      {-1234.5678, "-1234.5678"},
      {1.0 / 3, "0.3333333333333333"},
      {1e15 + 0.3, "1000000000000000.2"},
      {9007199254740992.0, "9007199254740992"},
      {123456789.0, "123456789"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.000123, "0.000123"},
      {6.666666666666667e-06, "0.000006666666666666667"},
      {9.999999e-7, "9.999999e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1.23e-100, "1.23e-100"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Num(c.v), c.want) << "value " << c.v;
    auto doc = json::Encode([&](json::Writer& w) { w.Double(c.v); });
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(*doc, c.want);
  }
}

// The fewest significant digits with which `v` reads back exactly, found by glibc's
// correctly rounded printf.
int ShortestDigits(double v) {
  char buf[64];
  for (int p = 1; p <= 17; ++p) {
    // The precision counts digits after the point, so p - 1 gives p significant digits. The
    // longest result, a sign, 17 digits, a point and a three-digit exponent, fits easily in the
    // buffer.
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
    if (std::strtod(buf, nullptr) == v) return p;
  }
  // Seventeen digits identify every finite double, so only a NaN, which equals nothing, would get
  // here.
  return 17;
}

TEST(JsonNumber, RandomFloatsReadBackWithTheFewestDigits) {
  // The fixed seed makes a failing value come back on the next run.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bits with an all-ones exponent are NaNs or infinities, which have no JSON text.
    if (!std::isfinite(v)) continue;
    if (i % 2 == 0) {  // also many values of everyday magnitudes
      int exp2 = 0;
      // frexp leaves a magnitude in [0.5, 1) and the new exponent lies in -80 to 79, so the
      // results run from 2^-81 to just under 2^79. That range crosses both notation limits, which
      // are near 2^-20 and 2^70.
      v = std::ldexp(std::frexp(v, &exp2), static_cast<int>(rng() % 160) - 80);
    }
    const std::string s = Num(v);
    // This comparison takes -0 and 0 as equal; the sign of zero is checked by the table above.
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
    const double a = std::fabs(v);
    const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
    if (plain) {
      ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
      if (s.find('.') != std::string::npos) {
        ASSERT_NE(s.back(), '0') << s;
      }
    } else {
      const size_t e = s.find('e');
      ASSERT_NE(e, std::string::npos) << s;
      ASSERT_TRUE(s[e + 1] == '+' || s[e + 1] == '-') << s;
      // Rejects exponents padded in the manner of printf, such as 1e-07.
      ASSERT_NE(s[e + 2], '0') << "leading zero in the exponent: " << s;
    }
    // Zero has no non-zero digit: stripping would leave 0 digits, while ShortestDigits gives 1.
    if (v == 0) continue;
    // Significant digits: everything from the first non-zero digit to the last one of
    // the mantissa (trailing zeros of a whole number in plain notation do not count).
    std::string digits;
    // Without an 'e' the find gives npos and the whole text is taken. For example, 0.000123 yields
    // 0000123, then 123, which is 3 digits; 100 yields 1, which is one digit.
    for (char ch : s.substr(0, s.find('e'))) {
      if (ch >= '0' && ch <= '9') digits.push_back(ch);
    }
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    ASSERT_EQ(static_cast<int>(digits.size()), ShortestDigits(v)) << s;
  }
}

// The extremes need all their digits, so a detour through a double, exact only up to 2^53, would
// show here.
TEST(JsonNumber, Integers) {
  auto doc = json::Encode([](json::Writer& w) {
    w.BeginArray()
        .Int(0)
        .Int(-1)
        .Int(std::numeric_limits<int64_t>::min())
        .Int(std::numeric_limits<int64_t>::max())
        .Uint(0)
        .Uint(std::numeric_limits<uint64_t>::max())
        .EndArray();
  });
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, "[0,-1,-9223372036854775808,9223372036854775807,0,18446744073709551615]");
}

TEST(JsonNumber, NanAndInfinitiesAppendNothing) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The existing byte shows that a refusal neither adds to the caller's text nor clears it.
    std::string out = "x";
    EXPECT_FALSE(json::AppendDouble(out, v));
    EXPECT_EQ(out, "x");
  }
}

// ---------------------------------------------------------------------------------------
// Times

TEST(JsonTime, QuotedRfc3339InTheInstantsOwnZone) {
  // The text itself is tested with pkg/text; here: quotes, commas, and the instant's zone.
  const timeutil::Zone utc = timeutil::UTCZone();
  // The civil time is read in the given zone: 5 * 3600 + 1800 seconds is +05:30 and the hour stays
  // 10. A fraction of 250000000 ns loses its trailing zeros and becomes .25. New York is at -04:00
  // in July because of daylight saving time.
  const struct {
    Instant t;
    const char* want;
  } cases[] = {
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), utc), "2024-03-01T10:00:00Z"},
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), utc, 123'456'789),
       "2024-03-01T10:00:00.123456789Z"},
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), timeutil::FixedZone(5 * 3600 + 1800),
          250'000'000),
       "2024-03-01T10:00:00.25+05:30"},
      {At(absl::CivilSecond(2024, 7, 1, 12, 0, 0), testutil::Zone("America/New_York")),
       "2024-07-01T12:00:00-04:00"},
      {At(absl::CivilSecond(1, 1, 1, 0, 0, 0), utc), "0001-01-01T00:00:00Z"},
      {At(absl::CivilSecond(9999, 12, 31, 23, 59, 59), utc, 999'999'999),
       "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    const std::string q = std::string("\"") + c.want + "\"";
    auto doc =
        json::Encode([&](json::Writer& w) { w.BeginArray().Time(c.t).Time(c.t).EndArray(); });
    ASSERT_TRUE(doc.has_value()) << c.want;
    EXPECT_EQ(*doc, "[" + q + "," + q + "]");
    std::string out = "x";
    ASSERT_TRUE(json::AppendTime(out, c.t));
    EXPECT_EQ(out, std::string("x") + c.want);
    EXPECT_EQ(timeutil::FormatRFC3339Nano(c.t), c.want);
  }
}

TEST(JsonTime, YearsOutsideRfc3339FailTheEncoding) {
  const timeutil::Zone utc = timeutil::UTCZone();
  for (const Instant& t :
       {At(absl::CivilSecond(10000, 1, 1, 0, 0, 0), utc),
        At(absl::CivilSecond(-1, 12, 31, 0, 0, 0), utc), Instant{absl::InfiniteFuture(), utc},
        Instant{absl::InfinitePast(), utc}}) {
    // The 1 is already in the buffer when the time fails, so the error must replace a partly
    // written array.
    auto doc = json::Encode([&](json::Writer& w) { w.BeginArray().Int(1).Time(t).EndArray(); });
    ASSERT_FALSE(doc.has_value());
    EXPECT_THAT(doc.error().Text(), testing::HasSubstr("year"));
  }
}

// ---------------------------------------------------------------------------------------
// Structure and failures

TEST(JsonWriter, NestedValuesAreCompact) {
  // Lambdas without captures convert to function pointers, so one row can be run through both
  // Encode and EncodeLine.
  const struct {
    const char* name;
    void (*fill)(json::Writer&);
    const char* want;
  } cases[] = {
      {"scalar", [](json::Writer& w) { w.Bool(true); }, "true"},
      {"null", [](json::Writer& w) { w.Null(); }, "null"},
      {"empty object", [](json::Writer& w) { w.BeginObject().EndObject(); }, "{}"},
      {"empty array", [](json::Writer& w) { w.BeginArray().EndArray(); }, "[]"},
      {"nested",
       [](json::Writer& w) {
         // Closing a container must restore the comma state of the level around it: a comma
         // follows {"b":null} and [], but none follows an opening bracket or a key.
         w.BeginObject()
             .Key("a")
             .BeginArray()
             .Int(1)
             .BeginObject()
             .Key("b")
             .Null()
             .EndObject()
             .BeginArray()
             .EndArray()
             .Bool(false)
             .EndArray()
             .Key("c")
             .BeginObject()
             .EndObject()
             .Key("d")
             .BeginObject()
             .Key("e")
             .BeginObject()
             .Key("f")
             .String("g")
             .EndObject()
             .Key("h")
             .Uint(2)
             .EndObject()
             .Key("top_cost_vins")
             .Null()
             .EndObject();
       },
       R"({"a":[1,{"b":null},[],false],"c":{},"d":{"e":{"f":"g"},"h":2},"top_cost_vins":null})"},
      {"array of objects",
       [](json::Writer& w) {
         w.BeginArray();
         for (int i = 0; i < 3; ++i) w.BeginObject().Key("i").Int(i).EndObject();
         w.EndArray();
       },
       R"([{"i":0},{"i":1},{"i":2}])"},
  };
  for (const auto& c : cases) {
    auto one = json::Encode(c.fill);
    // The error is read only when the assertion fails, which matters because an expected that
    // holds a value has no error to read.
    ASSERT_TRUE(one.has_value()) << c.name << ": " << one.error().Text();
    EXPECT_EQ(*one, c.want) << c.name;
    auto line = json::EncodeLine(c.fill);
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*line, std::string(c.want) + "\n") << c.name;
  }
}

TEST(JsonWriter, CallsThatDoNotFormOneValueFail) {
  // Some rows break a rule at the call itself, such as a key in an array. Others, such as an
  // object left open, can only be noticed when the value is finished.
  const struct {
    const char* name;
    void (*fill)(json::Writer&);
  } cases[] = {
      {"nothing written", [](json::Writer&) {}},
      {"object left open", [](json::Writer& w) { w.BeginObject().Key("a").Int(1); }},
      {"key without value", [](json::Writer& w) { w.BeginObject().Key("a").EndObject(); }},
      {"member without key", [](json::Writer& w) { w.BeginObject().Int(1).EndObject(); }},
      {"key in an array", [](json::Writer& w) { w.BeginArray().Key("a").Int(1).EndArray(); }},
      {"key at top level", [](json::Writer& w) { w.Key("a"); }},
      {"two keys in a row",
       [](json::Writer& w) { w.BeginObject().Key("a").Key("b").Int(1).EndObject(); }},
      {"wrong closer", [](json::Writer& w) { w.BeginObject().EndArray(); }},
      {"closer without opener", [](json::Writer& w) { w.Int(1).EndArray(); }},
      {"second top-level value", [](json::Writer& w) { w.Int(1).Int(2); }},
  };
  for (const auto& c : cases) {
    auto got = json::EncodeLine(c.fill);
    ASSERT_FALSE(got.has_value()) << c.name << " gave " << *got;
    EXPECT_THAT(got.error().Text(), testing::StartsWith("json: ")) << c.name;
  }
}

TEST(JsonWriter, NonFiniteFloatMidwayFailsTheWholeEncoding) {
  const struct {
    double v;
    const char* text;
  } cases[] = {{std::nan(""), "NaN"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const auto& c : cases) {
    json::Writer w;
    w.BeginObject().Key("vin").String("V1").Key("total_cloud_cost_usd").Double(1.5);
    ASSERT_FALSE(w.Error());
    // Bytes shows the unfinished text while the encoding is good, here without its closing brace.
    EXPECT_EQ(w.Bytes(), R"({"vin":"V1","total_cloud_cost_usd":1.5)");
    // The key is accepted before its value fails, so the clearing also has to remove a comma and a
    // key that were already written.
    w.Key("savings_percent").Double(c.v);
    ASSERT_TRUE(w.Error());
    EXPECT_THAT(w.Error().Text(), testing::HasSubstr(c.text));
    EXPECT_EQ(w.Bytes(), "");
    // Everything after the failure is ignored, and the first failure stays.
    w.Key("sample_count").Uint(3).EndObject().String("x");
    EXPECT_EQ(w.Bytes(), "");
    EXPECT_THAT(w.Error().Text(), testing::HasSubstr(c.text));

    // Here the bad number lies two containers deep, with a good one on each side, and the failure
    // must still come out through Finish.
    auto line = json::EncodeLine([&](json::Writer& w2) {
      w2.BeginObject().Key("a").BeginArray().Double(1).Double(c.v).Double(2).EndArray().EndObject();
    });
    ASSERT_FALSE(line.has_value());
    EXPECT_THAT(line.error().Text(), testing::HasSubstr(c.text));
    auto one = json::Encode([&](json::Writer& w2) { w2.Double(c.v); });
    ASSERT_FALSE(one.has_value());
  }
}

TEST(JsonWriter, TakeHandsOverTheBytes) {
  json::Writer w;
  w.Reserve(64);
  w.BeginArray().String("a").EndArray();
  // Take returns the buffer as it stands; unlike Finish it does not check that the value is
  // complete.
  EXPECT_EQ(w.Take(), R"(["a"])");
}

}  // namespace
