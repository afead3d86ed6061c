#include "pkg/json/json.h"

#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using timeutil::Instant;

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

std::string Num(double v) {
  std::string out;
  EXPECT_TRUE(json::AppendDouble(out, v)) << v;
  return out;
}

// ---------------------------------------------------------------------------------------
// Text

struct TextCase {
  const char* name;
  std::string in;
  std::string want;  // without the surrounding quotes
};

TEST(JsonText, EscapesEveryClassExactly) {
  const std::vector<TextCase> cases = {
      {"empty", "", ""},
      {"plain ascii", "WVWZZZ1JZXW000001 a-b_c.d/e~", "WVWZZZ1JZXW000001 a-b_c.d/e~"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"nul", std::string("a\0b", 3), "a\\u0000b"},
      {"other controls lower-case hex", "\x01\x0b\x0e\x1a\x1f", "\\u0001\\u000b\\u000e\\u001a\\u001f"},
      {"0x7f kept", "a\x7f", "a\x7f"},
      {"html characters", "<a href=\"x\">&amp;</a>",
       "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"neighbours of the separators kept", "\u2027\u202a", "\u2027\u202a"},
      {"valid multi-byte kept", "\u00e9\u20ac\U0001F600\uFFFD", "\u00e9\u20ac\U0001F600\uFFFD"},
      {"range edges kept", "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF",
       "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF"},
      {"lone 0xff", "a\xff" "b", "a\\ufffdb"},
      {"0xfe and 0xf5", "\xfe\xf5", "\\ufffd\\ufffd"},
      {"stray continuation", "\x80\xbf", "\\ufffd\\ufffd"},
      {"overlong two-byte nul", "\xc0\x80", "\\ufffd\\ufffd"},
      {"overlong two-byte c1", "\xc1\xbf", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x9f\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"high surrogate half", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"low surrogate half", "\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"truncated at the end", "x\xe2\x82", "x\\ufffd\\ufffd"},
      {"truncated before ascii", "\xe2\x82" "a", "\\ufffd\\ufffda"},
      {"truncated four-byte before ascii", "\xf0\x9f\x98<", "\\ufffd\\ufffd\\ufffd\\u003c"},
      {"lead byte before a lead byte", "\xc3\xc3\xa9", "\\ufffd\u00e9"},
      {"invalid among valid", "\u00e9\xff\u00e9", "\u00e9\\ufffd\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), "\"" + c.want + "\"") << c.name;
    // Keys follow the same rules.
    auto got = json::Encode([&](json::Writer& w) { w.BeginObject().Key(c.in).Int(1).EndObject(); });
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, "{\"" + c.want + "\":1}") << c.name;
  }
}

// An independent reading of the escaped text: undoes the escapes, so that the writer's
// output can be compared with what it should mean.
std::string Unescape(std::string_view q) {
  EXPECT_GE(q.size(), 2u);
  EXPECT_EQ(q.front(), '"');
  EXPECT_EQ(q.back(), '"');
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    const char e = q[++i];
    switch (e) {
      case '"': case '\\': out.push_back(e); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        const unsigned cp = std::stoul(std::string(q.substr(i + 1, 4)), nullptr, 16);
        i += 4;
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xC0 | cp >> 6));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | cp >> 12));
          out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        break;
      }
      default: ADD_FAILURE() << "unknown escape " << e;
    }
  }
  return out;
}

// What the output must never hold raw: controls, HTML characters, U+2028/U+2029.
void ExpectNothingUnsafe(std::string_view q) {
  const std::string_view inner = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    const unsigned char b = inner[i];
    ASSERT_GE(b, 0x20) << "raw control byte at " << i;
    ASSERT_TRUE(b != '<' && b != '>' && b != '&') << "raw HTML character at " << i;
    ASSERT_NE(b, '"') << "bare quote at " << i;
    if (b == '\\') ++i;  // the escaped character
  }
  EXPECT_EQ(inner.find("\u2028"), std::string_view::npos);
  EXPECT_EQ(inner.find("\u2029"), std::string_view::npos);
}

// glibc's UTF-8 decoder as the judge of validity: the length of the valid sequence at the
// start of `s`, or 0.
size_t ValidPrefix(std::string_view s) {
  static iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char out[4];
  char* in = const_cast<char*>(s.data());
  char* op = out;
  size_t il = std::min<size_t>(s.size(), 4), ol = sizeof out;
  const size_t before = il;
  iconv(cd, &in, &il, &op, &ol);
  return ol == 0 ? before - il : 0;  // one character converted
}

TEST(JsonText, EveryCodePointRoundTrips) {
  std::string all;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x80) {
      all.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      all.push_back(static_cast<char>(0xC0 | cp >> 6));
      all.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      all.push_back(static_cast<char>(0xE0 | cp >> 12));
      all.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      all.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      all.push_back(static_cast<char>(0xF0 | cp >> 18));
      all.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      all.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      all.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  const std::string q = Quoted(all);
  ExpectNothingUnsafe(q);
  EXPECT_EQ(q.find("\\ufffd"), std::string::npos) << "a valid character was replaced";
  EXPECT_TRUE(Unescape(q) == all);
}

TEST(JsonText, RandomBytesAreReplacedPerInvalidByte) {
  // Bytes that start, continue, or break sequences, mixed with ASCII that needs escapes.
  const unsigned char alphabet[] = {'a', '"', '\\', '<', '&', '\n', 0x00, 0x1f, 0x7f,
                                    0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xa8, 0xbf, 0xc0, 0xc1,
                                    0xc2, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5,
                                    0xff};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1), len(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (size_t n = len(rng); n > 0; --n) in.push_back(static_cast<char>(alphabet[pick(rng)]));
    // What the text must mean: every valid sequence kept, every other byte U+FFFD.
    std::string meant;
    for (size_t i = 0; i < in.size();) {
      const size_t n = ValidPrefix(std::string_view(in).substr(i));
      if (n == 0) {
        meant += "\uFFFD";
        ++i;
      } else {
        meant.append(in, i, n);
        i += n;
      }
    }
    const std::string q = Quoted(in);
    ExpectNothingUnsafe(q);
    ASSERT_EQ(Unescape(q), meant) << "input of " << in.size() << " bytes, round " << round;
  }
}

TEST(JsonText, MegabyteValues) {
  // One long safe run is copied unchanged.
  const std::string plain(1 << 20, 'x');
  EXPECT_TRUE(Quoted(plain) == "\"" + plain + "\"");

  // A long value of every class repeated: each repetition encodes the same way.
  const std::string chunk = "ab<\"\xff\u00e9\u2028\n\xe2\x82zz";
  const std::string chunk_want = "ab\\u003c\\\"\\ufffd\u00e9\\u2028\\n\\ufffd\\ufffdzz";
  std::string in, want = "\"";
  while (in.size() < (1 << 20)) {
    in += chunk;
    want += chunk_want;
  }
  want += "\"";
  auto got = json::Encode([&](json::Writer& w) { w.BeginArray().String(in).EndArray(); });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == "[" + want + "]");
}

// ---------------------------------------------------------------------------------------
// Numbers

TEST(JsonNumber, FloatsTable) {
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
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
    if (std::strtod(buf, nullptr) == v) return p;
  }
  return 17;
}

TEST(JsonNumber, RandomFloatsReadBackWithTheFewestDigits) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    if (i % 2 == 0) {  // also many values of everyday magnitudes
      int exp2 = 0;
      v = std::ldexp(std::frexp(v, &exp2), static_cast<int>(rng() % 160) - 80);
    }
    const std::string s = Num(v);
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
      ASSERT_NE(s[e + 2], '0') << "leading zero in the exponent: " << s;
    }
    if (v == 0) continue;
    // Significant digits: everything from the first non-zero digit to the last one of
    // the mantissa (trailing zeros of a whole number in plain notation do not count).
    std::string digits;
    for (char ch : s.substr(0, s.find('e'))) {
      if (ch >= '0' && ch <= '9') digits.push_back(ch);
    }
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    ASSERT_EQ(static_cast<int>(digits.size()), ShortestDigits(v)) << s;
  }
}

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
  EXPECT_EQ(*doc,
            "[0,-1,-9223372036854775808,9223372036854775807,0,18446744073709551615]");
}

TEST(JsonNumber, NanAndInfinitiesAppendNothing) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(json::AppendDouble(out, v));
    EXPECT_EQ(out, "x");
  }
}

// ---------------------------------------------------------------------------------------
// Times

Instant At(absl::CivilSecond cs, const timeutil::Zone& zone, int64_t ns = 0) {
  return Instant{absl::FromCivil(cs, zone.tz) + absl::Nanoseconds(ns), zone};
}

timeutil::Zone Named(const char* name) {
  auto z = timeutil::NamedZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(timeutil::UTCZone());
}

TEST(JsonTime, ZonesAndFractions) {
  const timeutil::Zone utc = timeutil::UTCZone();
  const struct {
    Instant t;
    const char* want;
  } cases[] = {
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), utc), "2024-03-01T10:00:00Z"},
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), utc, 500'000'000), "2024-03-01T10:00:00.5Z"},
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), utc, 123'456'789), "2024-03-01T10:00:00.123456789Z"},
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), utc, 100), "2024-03-01T10:00:00.0000001Z"},
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), utc, 1), "2024-03-01T10:00:00.000000001Z"},
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), timeutil::FixedZone(5 * 3600 + 1800), 250'000'000),
       "2024-03-01T10:00:00.25+05:30"},
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), timeutil::FixedZone(-3 * 3600)), "2024-03-01T10:00:00-03:00"},
      {At(absl::CivilSecond(2024, 3, 1, 10, 0, 0), timeutil::FixedZone(0)), "2024-03-01T10:00:00Z"},
      {At(absl::CivilSecond(2024, 3, 1, 9, 5, 7), Named("Asia/Tokyo")), "2024-03-01T09:05:07+09:00"},
      {At(absl::CivilSecond(2024, 3, 1, 9, 5, 7), Named("Asia/Kathmandu")), "2024-03-01T09:05:07+05:45"},
      {At(absl::CivilSecond(2024, 7, 1, 12, 0, 0), Named("America/New_York")), "2024-07-01T12:00:00-04:00"},
      {At(absl::CivilSecond(2024, 1, 1, 12, 0, 0), Named("America/New_York")), "2024-01-01T12:00:00-05:00"},
      {At(absl::CivilSecond(2024, 1, 15, 8, 0, 0), Named("Europe/London"), 40), "2024-01-15T08:00:00.00000004Z"},
      {Instant{absl::FromUnixNanos(-500'000'000), utc}, "1969-12-31T23:59:59.5Z"},
      {At(absl::CivilSecond(1, 1, 1, 0, 0, 0), utc), "0001-01-01T00:00:00Z"},
      {At(absl::CivilSecond(9999, 12, 31, 23, 59, 59), utc, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto doc = json::Encode([&](json::Writer& w) { w.Time(c.t); });
    ASSERT_TRUE(doc.has_value()) << c.want;
    EXPECT_EQ(*doc, std::string("\"") + c.want + "\"");
    EXPECT_EQ(timeutil::FormatRFC3339Nano(c.t), c.want);
  }
}

TEST(JsonTime, SameTextAsTheTimeFormatterAcrossZones) {
  const std::vector<timeutil::Zone> zones = {
      timeutil::UTCZone(), timeutil::LocalZone(), timeutil::FixedZone(-(9 * 3600 + 30 * 60)),
      timeutil::FixedZone(-(17 * 60 + 30)), Named("Australia/Lord_Howe"), Named("Europe/Moscow"),
      Named("America/St_Johns")};
  std::mt19937_64 rng(3);
  // 1900 to 2200, any nanosecond.
  std::uniform_int_distribution<int64_t> secs(-2208988800LL, 7258118400LL), nanos(0, 999999999);
  for (int i = 0; i < 20000; ++i) {
    const Instant t{absl::FromUnixSeconds(secs(rng)) +
                        absl::Nanoseconds(i % 3 == 0 ? 0 : nanos(rng) / (i % 5 == 0 ? 1000 : 1)),
                    zones[i % zones.size()]};
    std::string out;
    ASSERT_TRUE(json::AppendTime(out, t));
    ASSERT_EQ(out, timeutil::FormatRFC3339Nano(t));
  }
}

TEST(JsonTime, YearsOutsideRfc3339FailTheEncoding) {
  const timeutil::Zone utc = timeutil::UTCZone();
  for (const Instant& t : {At(absl::CivilSecond(10000, 1, 1, 0, 0, 0), utc), At(absl::CivilSecond(-1, 12, 31, 0, 0, 0), utc),
                           Instant{absl::InfiniteFuture(), utc},
                           Instant{absl::InfinitePast(), utc}}) {
    auto doc = json::Encode([&](json::Writer& w) { w.BeginArray().Int(1).Time(t).EndArray(); });
    ASSERT_FALSE(doc.has_value());
    EXPECT_THAT(doc.error().Text(), testing::HasSubstr("year"));
  }
}

// ---------------------------------------------------------------------------------------
// Structure and failures

TEST(JsonWriter, NestedValuesAreCompact) {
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
         w.BeginObject()
             .Key("a").BeginArray().Int(1).BeginObject().Key("b").Null().EndObject()
             .BeginArray().EndArray().Bool(false).EndArray()
             .Key("c").BeginObject().EndObject()
             .Key("d").BeginObject().Key("e").BeginObject().Key("f").String("g").EndObject()
             .Key("h").Uint(2).EndObject()
             .Key("top_cost_vins").Null()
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
    ASSERT_TRUE(one.has_value()) << c.name << ": " << one.error().Text();
    EXPECT_EQ(*one, c.want) << c.name;
    auto line = json::EncodeLine(c.fill);
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*line, std::string(c.want) + "\n") << c.name;
  }
}

TEST(JsonWriter, CallsThatDoNotFormOneValueFail) {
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
    EXPECT_EQ(w.Bytes(), R"({"vin":"V1","total_cloud_cost_usd":1.5)");
    w.Key("savings_percent").Double(c.v);
    ASSERT_TRUE(w.Error());
    EXPECT_THAT(w.Error().Text(), testing::HasSubstr(c.text));
    EXPECT_EQ(w.Bytes(), "");
    // Everything after the failure is ignored, and the first failure stays.
    w.Key("sample_count").Uint(3).EndObject().String("x");
    EXPECT_EQ(w.Bytes(), "");
    EXPECT_THAT(w.Error().Text(), testing::HasSubstr(c.text));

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
  EXPECT_EQ(w.Take(), R"(["a"])");
}

}  // namespace
