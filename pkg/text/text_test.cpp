/*
 * Holds decoding, escaping, time formatting and the parsing of addresses and numbers to tables of
 * expected results and to judges that share no code with them. The judges are glibc's iconv for
 * valid UTF-8, absl's formatter for times, and the small encoder and unescaper defined here.
 * Escaping tests go through a helper that writes into both kinds of output buffer, or compare the
 * two themselves, so the buffers are held to the same bytes. Random inputs come from generators
 * with fixed seeds, so a failing round comes back on the next run with the same standard library.
 */
#include <iconv.h>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pkg/text/escape.h"
#include "pkg/text/hostport.h"
#include "pkg/text/integer.h"
#include "pkg/text/rfc3339.h"
#include "pkg/text/utf8.h"

namespace {

// An independent UTF-8 encoder for building inputs and reading escapes back.
void AppendCodePoint(std::string& out, uint32_t cp) {
  // The lead byte carries the top bits and each following byte six more: U+20AC gives 0xE0 | 2,
  // 0x80 | 2, 0x80 | 0x2C, that is E2 82 AC. Nothing here refuses surrogates, so the loops over
  // all code points skip them before calling.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// glibc's UTF-8 decoder as the judge of validity: the length of the well-formed sequence at
// the start of `s`, or 0.
size_t ValidPrefix(std::string_view s) {
  // Opened once and kept for the whole run, since the random tests call this for hundreds of
  // thousands of inputs. The byte order is named in "UTF-32LE" so that no byte order mark takes
  // the place of the character in `out`.
  static iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  // With null buffers iconv only goes back to its initial state, so that a sequence broken off in
  // the last call cannot affect this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Room for exactly one UTF-32 character: the conversion has to stop after the first, however
  // much valid text follows.
  char out[4];
  // iconv's signature wants a non-const pointer to its input; it moves the pointer and leaves the
  // bytes alone.
  char* in = const_cast<char*>(s.data());
  char* op = out;
  // Four bytes are enough, as no UTF-8 sequence is longer.
  size_t il = std::min<size_t>(s.size(), 4), ol = sizeof out;
  const size_t before = il;
  iconv(cd, &in, &il, &op, &ol);
  // A full `out` means that one character was converted, and the drop in `il` is its length: for
  // C3 A9 'x' it goes from 3 to 1, which gives 2. For an invalid or cut-short start nothing is
  // written, `ol` stays 4 and the answer is 0.
  return ol == 0 ? before - il : 0;  // one character converted
}

// ---------------------------------------------------------------------------------------
// UTF-8

TEST(DecodeUTF8, CodePointsAndWhatStartsNoSequence) {
  const struct {
    const char* name;
    // A std::string, so that an input can hold a zero byte and still have its full length.
    std::string in;
    char32_t cp;
    // 0 where the text starts with no well-formed sequence; the row's code point is then not
    // compared.
    size_t length;
  } cases[] = {
      {"ascii", "A", U'A', 1},
      {"nul", std::string("\0x", 2), 0, 1},
      {"two bytes", "\u00e9x", 0xE9, 2},
      {"three bytes", "\u20ac", 0x20AC, 3},
      {"four bytes", "\U0001F600", 0x1F600, 4},
      {"first two-byte", "\u0080", 0x80, 2},
      {"last two-byte", "\u07ff", 0x7FF, 2},
      {"first three-byte", "\u0800", 0x800, 3},
      {"below the surrogates", "\ud7ff", 0xD7FF, 3},
      {"above the surrogates", "\ue000", 0xE000, 3},
      {"last three-byte", "\uffff", 0xFFFF, 3},
      {"first four-byte", "\U00010000", 0x10000, 4},
      {"last code point", "\U0010FFFF", 0x10FFFF, 4},
      {"only the first character", "\u00e9\u00e9", 0xE9, 2},
      {"stray continuation", "\x80", 0, 0},
      {"last continuation byte", "\xbf", 0, 0},
      {"overlong two-byte", "\xc0\x80", 0, 0},
      {"overlong two-byte c1", "\xc1\xbf", 0, 0},
      {"overlong three-byte", "\xe0\x9f\xbf", 0, 0},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, 0},
      {"high surrogate", "\xed\xa0\x80", 0, 0},
      {"low surrogate", "\xed\xbf\xbf", 0, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead byte f5", "\xf5\x80\x80\x80", 0, 0},
      {"lead byte ff", "\xff", 0, 0},
      {"cut short", "\xe2\x82", 0, 0},
      {"continuation missing", std::string("\xe2\x82") + "A", 0, 0},
      {"lead byte before a lead byte", "\xc3\xc3\xa9", 0, 0},
  };
  for (const auto& c : cases) {
    const text::UTF8Char got = text::DecodeUTF8(c.in);
    EXPECT_EQ(got.length, c.length) << c.name;
    if (c.length != 0) {
      EXPECT_EQ(static_cast<uint32_t>(got.code_point), static_cast<uint32_t>(c.cp)) << c.name;
    }
  }
}

TEST(DecodeUTF8, ReadsNothingPastTheEndOfTheText) {
  // A well-formed sequence whose tail lies outside the view is cut short.
  const std::string full = "\U0001F600";
  // The missing bytes lie in memory right behind the view, so a decoder that trusted the lead byte
  // over the view's size would find them and answer 4.
  for (size_t n = 1; n < full.size(); ++n) {
    EXPECT_EQ(text::DecodeUTF8(std::string_view(full).substr(0, n)).length, 0u) << n << " bytes";
  }
}

TEST(DecodeUTF8, EveryCodePointReadsBack) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no well-formed UTF-8, so there is nothing to read back.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    AppendCodePoint(s, cp);
    const text::UTF8Char got = text::DecodeUTF8(s);
    // The length is compared with what the encoder above produced. An assertion ends the test at
    // the first mismatch, where an expectation could report more than a million.
    ASSERT_EQ(got.length, s.size()) << "U+" << std::hex << cp;
    ASSERT_EQ(static_cast<uint32_t>(got.code_point), cp);
  }
}

TEST(UTF8SequenceLength, AgreesWithGlibcOnRandomBytes) {
  // Bytes that start, continue or break sequences at every boundary of the ranges.
  const unsigned char alphabet[] = {'a',  0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                    0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                    0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  // A fixed seed, so that every run tries the same inputs.
  std::mt19937 rng(5);
  // One to four bytes: enough for a whole sequence of any length, and for shorter ones followed by
  // something else or cut off by the end.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1), len(1, 4);
  for (int round = 0; round < 200000; ++round) {
    std::string s;
    // The length is drawn once, in the loop's first clause; after that each pass draws one byte.
    for (size_t n = len(rng); n > 0; --n) s.push_back(static_cast<char>(alphabet[pick(rng)]));
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    ASSERT_EQ(text::UTF8SequenceLength(p, p + s.size()), ValidPrefix(s))
        << ::testing::PrintToString(s);
  }
}

// ---------------------------------------------------------------------------------------
// Escaping

// A buffer of the second kind AppendEscaped takes (extend/shrink), as the log line is.
struct ExtendBuffer {
  std::string bytes;
  char* Extend(size_t n) {
    // The new room is filled with '#', so a count that is off, with too little taken back or a
    // byte never written, shows up when the result is compared with the std::string one.
    bytes.resize(bytes.size() + n, '#');
    // data() is taken after the resize, which may have moved the bytes. The pointer holds until
    // the next resize.
    return bytes.data() + bytes.size() - n;
  }
  // Takes back the unused tail, so `n` must not exceed what the last Extend added.
  void Shrink(size_t n) { bytes.resize(bytes.size() - n); }
};

// Escapes `in` into a std::string and into an ExtendBuffer, which take different branches of
// AppendAtMost, and reports a failure when the bytes differ. The std::string result is returned
// either way, so the caller's own comparison still runs.
template <text::EscapeRules Rules>
std::string Escaped(std::string_view in) {
  std::string out;
  text::AppendEscaped<Rules>(out, in);
  ExtendBuffer buffer;
  text::AppendEscaped<Rules>(buffer, in);
  // Compared as a plain condition, here and in the other tests on long texts: EXPECT_EQ would
  // print both strings, which can be megabytes.
  EXPECT_TRUE(buffer.bytes == out) << "the two kinds of buffer differ";
  return out;
}

std::string LogEscaped(std::string_view in) { return Escaped<text::kLogRules>(in); }
std::string JSONEscaped(std::string_view in) { return Escaped<text::kJSONRules>(in); }

TEST(AppendEscaped, EveryClassUnderBothRules) {
  const struct {
    const char* name;
    std::string in;
    std::string log;
    std::string json;
  } cases[] = {
      {"empty", "", "", ""},
      {"plain ascii", "WVWZZZ1JZXW000001 a-b_c.d/e~", "WVWZZZ1JZXW000001 a-b_c.d/e~",
       "WVWZZZ1JZXW000001 a-b_c.d/e~"},
      {"quote and backslash", "say \"hi\" a\\b", R"(say \"hi\" a\\b)", R"(say \"hi\" a\\b)"},
      {"short escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)", R"(\b\f\n\r\t)"},
      {"nul", std::string("a\0b", 3), R"(a\u0000b)", R"(a\u0000b)"},
      {"other controls lower-case hex", "\x01\x0b\x0e\x1a\x1f", R"(\u0001\u000b\u000e\u001a\u001f)",
       R"(\u0001\u000b\u000e\u001a\u001f)"},
      {"0x7f", "a\x7f", R"(a\u007f)", "a\x7f"},
      {"html characters", "<a href=\"x\">&amp;/</a>", R"(<a href=\"x\">&amp;/</a>)",
       R"(\u003ca href=\"x\"\u003e\u0026amp;/\u003c/a\u003e)"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"neighbours of the separators", "\u2027\u202a", "\u2027\u202a", "\u2027\u202a"},
      {"valid multi-byte", "Grüße, 日本, 😀\uFFFD", "Grüße, 日本, 😀\uFFFD", "Grüße, 日本, 😀\uFFFD"},
      {"range edges", "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF",
       "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF",
       "\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF"},
      {"lone 0xff", std::string("a\xff") + "b", R"(a\ufffdb)", R"(a\ufffdb)"},
      {"0xfe and 0xf5", "\xfe\xf5", R"(\ufffd\ufffd)", R"(\ufffd\ufffd)"},
      {"stray continuations", "\x80\xbf", R"(\ufffd\ufffd)", R"(\ufffd\ufffd)"},
      {"overlong two-byte", "\xc0\xaf", R"(\ufffd\ufffd)", R"(\ufffd\ufffd)"},
      {"overlong two-byte c1", "\xc1\xbf", R"(\ufffd\ufffd)", R"(\ufffd\ufffd)"},
      {"overlong three-byte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)",
       R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)",
       R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"cut short at the end", "x\xe2\x82", R"(x\ufffd\ufffd)", R"(x\ufffd\ufffd)"},
      {"cut short before ascii", std::string("\xe2\x82") + "A", R"(\ufffd\ufffdA)",
       R"(\ufffd\ufffdA)"},
      {"emoji cut short before '<'", "\xf0\x9f\x98<", R"(\ufffd\ufffd\ufffd<)",
       R"(\ufffd\ufffd\ufffd\u003c)"},
      {"lead byte before a lead byte", "\xc3\xc3\xa9", "\\ufffd\u00e9", "\\ufffd\u00e9"},
      {"invalid among valid", "é\xffé", R"(é\ufffdé)", R"(é\ufffdé)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogEscaped(c.in), c.log) << c.name;
    EXPECT_EQ(JSONEscaped(c.in), c.json) << c.name;
  }
}

TEST(AppendEscaped, FindsASpecialByteAtEveryPositionOfEveryLength) {
  // The scan goes in blocks and overlapping loads; a byte that needs a look must be found
  // wherever it falls, and one that does not must not stop the run.
  const struct {
    // The byte or character placed in the text, then what it becomes under the log rules and under
    // the JSON rules. Where the output equals the input, the scan may stop there but must copy it
    // unchanged.
    std::string raw, log, json;
  } specials[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\x01", R"(\u0001)", R"(\u0001)"},
      {"\x7f", R"(\u007f)", "\x7f"},
      {"<", "<", R"(\u003c)"},
      {">", ">", R"(\u003e)"},
      {"&", "&", R"(\u0026)"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"},
      {"\x80", R"(\ufffd)", R"(\ufffd)"},
      {"é", "é", "é"},
      {"\u2028", "\u2028", R"(\u2028)"},
  };
  // With SSE2 these lengths reach each branch of FindSpecial: the byte loop below 4, two 4-byte
  // loads up to 7, two 8-byte loads up to 15, and from 16 on whole blocks with tails of every size
  // from 0 to 15.
  for (size_t len = 1; len <= 50; ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (const auto& s : specials) {
        // Different letters before and after, so that a run copied from the wrong side of the
        // special byte is noticed. `len` counts that byte as one; a character of three bytes makes
        // the input two longer.
        const std::string a(pos, 'a'), b(len - pos - 1, 'b');
        const std::string in = a + s.raw + b;
        ASSERT_EQ(LogEscaped(in), a + s.log + b) << "length " << in.size() << ", position " << pos;
        ASSERT_EQ(JSONEscaped(in), a + s.json + b)
            << "length " << in.size() << ", position " << pos;
      }
    }
  }
}

// An independent reading of escaped text (without quotes): undoes the escapes.
std::string Unescape(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    // Steps from the backslash to the letter that says which escape it is.
    const char e = q[++i];
    if (e == 'u') {
      const std::string hex(q.substr(i + 1, 4));
      // Four digits reach U+FFFF at most, and no surrogate pairs are put together: the escaper
      // copies characters above that as raw UTF-8, so it writes none.
      AppendCodePoint(out, static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
      // Moves to the last digit; the loop's own step then goes past it.
      i += 4;
      continue;
    }
    // The two-character escapes: the letter after the backslash and the byte it stands for.
    constexpr std::string_view kLetters = "\"\\nrtbf", kBytes = "\"\\\n\r\t\b\f";
    // The two strings run in parallel: 'r' is at index 3 of kLetters, and kBytes[3] is the
    // carriage return. A letter found in neither form, such as '/', is reported as a failure.
    const size_t k = kLetters.find(e);
    if (k == std::string_view::npos) {
      ADD_FAILURE() << "unknown escape " << e;
      continue;
    }
    out.push_back(kBytes[k]);
  }
  return out;
}

// What the escaped text must never hold raw under `rules`.
void ExpectNothingRaw(std::string_view q, text::EscapeRules rules) {
  // A failed ASSERT returns from this function only, so the calling test goes on to its next
  // check.
  for (size_t i = 0; i < q.size(); ++i) {
    const unsigned char b = q[i];
    ASSERT_GE(b, 0x20) << "raw control byte at " << i;
    ASSERT_NE(b, '"') << "bare quote at " << i;
    if (rules.del) {
      ASSERT_NE(b, 0x7F) << "raw 0x7f at " << i;
    }
    if (rules.html) {
      ASSERT_TRUE(b != '<' && b != '>' && b != '&') << "raw HTML character at " << i;
    }
    if (b == '\\') ++i;  // the escaped character
  }
  // These are three-byte sequences, which the loop over single bytes cannot recognise, hence a
  // search of the whole text.
  if (rules.line_separators) {
    EXPECT_EQ(q.find("\u2028"), std::string_view::npos);
    EXPECT_EQ(q.find("\u2029"), std::string_view::npos);
  }
}

TEST(AppendEscaped, EveryCodePointReadsBackUnderBothRules) {
  // Nearly 4.4 million bytes once filled, far above the 4096 of one slice, so this also runs the
  // path for long texts.
  std::string all;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) AppendCodePoint(all, cp);
  }
  for (const std::string& q : {LogEscaped(all), JSONEscaped(all)}) {
    // This looks for the six-character escape. U+FFFD itself is in the input too, but as a valid
    // character it is copied raw and does not match.
    EXPECT_EQ(q.find("\\ufffd"), std::string::npos) << "a valid character was replaced";
    EXPECT_TRUE(Unescape(q) == all);
  }
  // Reading back is not enough: Unescape passes raw bytes through, so a "<" left unescaped would
  // still come back right.
  ExpectNothingRaw(LogEscaped(all), text::kLogRules);
  ExpectNothingRaw(JSONEscaped(all), text::kJSONRules);
}

TEST(AppendEscaped, RandomBytesAreReplacedPerInvalidByte) {
  // Bytes that start, continue or break sequences, mixed with ASCII that needs escapes.
  const unsigned char alphabet[] = {'a',  '"',  '\\', '<',  '&',  '\n', 0x00, 0x1f, 0x7f, 0x80,
                                    0x8f, 0x90, 0x9f, 0xa0, 0xa8, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                    0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  // Seeded like the test of UTF8SequenceLength, for the same inputs on each run. The alphabet
  // holds 0xe2, 0x80 and 0xa8, so that U+2028 can turn up among the random bytes.
  std::mt19937 rng(7);
  // Length 0 is included, so empty text is tried as well.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1), len(0, 40);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (size_t n = len(rng); n > 0; --n) in.push_back(static_cast<char>(alphabet[pick(rng)]));
    // What the text must mean: every valid sequence kept, every other byte U+FFFD.
    std::string meant;
    // Goes forward by a whole sequence or by a single byte: E2 80 'a' means two U+FFFD and then
    // the letter, not one U+FFFD for the broken pair.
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
    const std::string log = LogEscaped(in), json = JSONEscaped(in);
    ExpectNothingRaw(log, text::kLogRules);
    ExpectNothingRaw(json, text::kJSONRules);
    ASSERT_EQ(Unescape(log), meant) << "input of " << in.size() << " bytes, round " << round;
    ASSERT_EQ(Unescape(json), meant) << "input of " << in.size() << " bytes, round " << round;
  }
}

TEST(AppendEscaped, MegabyteTextsAcrossSlices) {
  // One long safe run is copied unchanged.
  const std::string plain(1 << 20, 'x');
  // At 4096 bytes a slice this is 256 slices, each of which must give back the room reserved for
  // escapes that did not occur.
  EXPECT_TRUE(LogEscaped(plain) == plain);
  EXPECT_TRUE(JSONEscaped(plain) == plain);

  // Every class repeated, so that sequences and escapes fall on every slice boundary: each
  // repetition comes out the same way.
  const std::string chunk = "ab<\"\xff\u00e9\u2028\n\x7f\xe2\x82zz";
  // The log form keeps "<" and U+2028 raw and escapes 0x7f; the JSON form below does the opposite.
  // The cut-short E2 82 becomes two replacements in both.
  const std::string log_chunk = "ab<\\\"\\ufffd\u00e9\u2028\\n\\u007f\\ufffd\\ufffdzz";
  const std::string json_chunk = "ab\\u003c\\\"\\ufffd\u00e9\\u2028\\n\x7f\\ufffd\\ufffdzz";
  std::string in, log_want, json_want;
  // All three strings grow together, so the expected texts always match the number of repetitions
  // in the input.
  while (in.size() < (1 << 20)) {
    in += chunk;
    log_want += log_chunk;
    json_want += json_chunk;
  }
  EXPECT_TRUE(LogEscaped(in) == log_want);
  EXPECT_TRUE(JSONEscaped(in) == json_want);
}

TEST(AppendEscapedBetween, PunctuationAroundShortEmptyAndLongTexts) {
  // More than two slices of 4096, so the work is done by AppendLongEscaped: `before` must come out
  // with the first slice only, and `after` only once the end is reached.
  const std::string long_text(10000, '<');
  std::string long_want;
  for (size_t i = 0; i < long_text.size(); ++i) long_want += "\\u003c";
  const struct {
    // `want` is the escaped text with its punctuation, without the "{" that the loop puts in
    // front.
    std::string before, in, after, want;
  } cases[] = {
      {",\"", "a\"b", "\":", R"(,"a\"b":)"},
      {"\"", "", "\"", R"("")"},
      {"", "x", "", "x"},
      {"[\"", long_text, "\"]", "[\"" + long_want + "\"]"},
  };
  for (const auto& c : cases) {
    // The output starts out non-empty, to show that the call appends and leaves what was there in
    // place.
    std::string out = "{";
    text::AppendEscapedBetween<text::kJSONRules>(out, c.before, c.in, c.after);
    EXPECT_TRUE(out == "{" + c.want) << c.before << " ... " << c.after;
    // The same start for the other kind of buffer, whose result must then equal the std::string
    // one.
    ExtendBuffer buffer{"{"};
    text::AppendEscapedBetween<text::kJSONRules>(buffer, c.before, c.in, c.after);
    EXPECT_TRUE(buffer.bytes == out) << c.before << " ... " << c.after;
  }
}

// ---------------------------------------------------------------------------------------
// RFC 3339

absl::TimeZone Zone(const char* name) {
  absl::TimeZone tz;
  // Only an expectation, since an ASSERT cannot be used in a function that returns a value: an
  // unknown zone is reported and the test goes on with what `tz` then holds.
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

TEST(FormatRFC3339, ZonesFractionsAndYears) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  // The instant at which clocks in `tz` show `cs`, plus `ns` nanoseconds, so that a row can be
  // written in the local time it expects to see.
  auto at = [](absl::CivilSecond cs, const absl::TimeZone& tz, int64_t ns = 0) {
    return absl::FromCivil(cs, tz) + absl::Nanoseconds(ns);
  };
  const absl::CivilSecond ten(2024, 3, 1, 10, 0, 0);
  // Trailing zeros of a fraction go but leading ones stay: 100 ns is 000000100 and is written
  // ".0000001". Half a second before the epoch truncates back to 23:59:59, not up to midnight.
  // London in January has offset zero and so gets "Z", while an offset of minus 30 seconds is not
  // zero and gives "-00:00".
  const struct {
    absl::Time t;
    absl::TimeZone tz;
    const char* nanos;    // Fraction::kUpToNanos
    const char* seconds;  // Fraction::kNone
  } cases[] = {
      {at(ten, utc), utc, "2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {at(ten, utc, 500'000'000), utc, "2024-03-01T10:00:00.5Z", "2024-03-01T10:00:00Z"},
      {at(ten, utc, 123'456'789), utc, "2024-03-01T10:00:00.123456789Z", "2024-03-01T10:00:00Z"},
      {at(ten, utc, 100), utc, "2024-03-01T10:00:00.0000001Z", "2024-03-01T10:00:00Z"},
      {at(ten, utc, 1), utc, "2024-03-01T10:00:00.000000001Z", "2024-03-01T10:00:00Z"},
      {at(ten, absl::FixedTimeZone(5 * 3600 + 1800), 250'000'000),
       absl::FixedTimeZone(5 * 3600 + 1800), "2024-03-01T10:00:00.25+05:30",
       "2024-03-01T10:00:00+05:30"},
      {at(ten, absl::FixedTimeZone(-3 * 3600)), absl::FixedTimeZone(-3 * 3600),
       "2024-03-01T10:00:00-03:00", "2024-03-01T10:00:00-03:00"},
      {at(ten, absl::FixedTimeZone(0)), absl::FixedTimeZone(0), "2024-03-01T10:00:00Z",
       "2024-03-01T10:00:00Z"},
      {at(absl::CivilSecond(2024, 3, 1, 9, 5, 7), Zone("Asia/Kathmandu")), Zone("Asia/Kathmandu"),
       "2024-03-01T09:05:07+05:45", "2024-03-01T09:05:07+05:45"},
      {at(absl::CivilSecond(2024, 1, 2, 3, 4, 5), Zone("America/New_York"), 123456789),
       Zone("America/New_York"), "2024-01-02T03:04:05.123456789-05:00",
       "2024-01-02T03:04:05-05:00"},
      {at(absl::CivilSecond(2024, 7, 1, 12, 0, 0), Zone("America/New_York")),
       Zone("America/New_York"), "2024-07-01T12:00:00-04:00", "2024-07-01T12:00:00-04:00"},
      {at(absl::CivilSecond(2024, 1, 2, 3, 4, 5), Zone("Asia/Tokyo"), 999999999),
       Zone("Asia/Tokyo"), "2024-01-02T03:04:05.999999999+09:00", "2024-01-02T03:04:05+09:00"},
      {at(absl::CivilSecond(2024, 1, 15, 8, 0, 0), Zone("Europe/London"), 40),
       Zone("Europe/London"), "2024-01-15T08:00:00.00000004Z", "2024-01-15T08:00:00Z"},
      // An offset with seconds keeps its sign and drops the seconds.
      {at(ten, absl::FixedTimeZone(-30)), absl::FixedTimeZone(-30), "2024-03-01T10:00:00-00:00",
       "2024-03-01T10:00:00-00:00"},
      {absl::FromUnixNanos(-500'000'000), utc, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {at(absl::CivilSecond(1, 1, 1, 0, 0, 0), utc), utc, "0001-01-01T00:00:00Z",
       "0001-01-01T00:00:00Z"},
      {at(absl::CivilSecond(9999, 12, 31, 23, 59, 59), utc, 999'999'999), utc,
       "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
      // Outside RFC 3339: printf's %04d.
      {at(absl::CivilSecond(10000, 1, 1, 0, 0, 0), utc), utc, "10000-01-01T00:00:00Z",
       "10000-01-01T00:00:00Z"},
      {at(absl::CivilSecond(-1, 12, 31, 0, 0, 0), utc, 5), utc, "-001-12-31T00:00:00.000000005Z",
       "-001-12-31T00:00:00Z"},
      {at(absl::CivilSecond(-12345, 1, 1, 0, 0, 0), utc), utc, "-12345-01-01T00:00:00Z",
       "-12345-01-01T00:00:00Z"},
      {absl::InfiniteFuture(), utc, "9223372036854775807-12-31T23:59:59.9223372036854775807Z",
       "9223372036854775807-12-31T23:59:59Z"},
      {absl::InfinitePast(), utc, "-9223372036854775808-01-01T00:00:00Z",
       "-9223372036854775808-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::FormatRFC3339(c.t, c.tz, text::Fraction::kUpToNanos), c.nanos);
    EXPECT_EQ(text::FormatRFC3339(c.t, c.tz, text::Fraction::kNone), c.seconds);
  }
}

TEST(FormatRFC3339, SameTextAsAbslAcrossZonesAndInstants) {
  // absl writes "+00:00" where we write "Z", and fewer than four digits for early years;
  // within years 1000-9999 and zones of whole minutes that is the only difference.
  auto absl_text = [](absl::Time t, const absl::TimeZone& tz, const char* format) {
    std::string s = absl::FormatTime(format, t, tz);
    // Exactly the last six characters are swapped for "Z"; other offsets stay as absl wrote them.
    if (s.ends_with("+00:00")) s.replace(s.size() - 6, 6, "Z");
    return s;
  };
  // The offset of minus 17 minutes has zero hours, so its sign must come from the whole offset:
  // "-00:17". The local zone makes part of the run depend on the machine it runs on.
  const std::vector<absl::TimeZone> zones = {absl::UTCTimeZone(),
                                             absl::LocalTimeZone(),
                                             absl::FixedTimeZone(-(9 * 3600 + 30 * 60)),
                                             absl::FixedTimeZone(-(17 * 60)),
                                             Zone("Australia/Lord_Howe"),
                                             Zone("Europe/Moscow"),
                                             Zone("America/St_Johns")};
  std::mt19937_64 rng(3);
  // 1900 to 2200, any nanosecond.
  std::uniform_int_distribution<int64_t> secs(-2208988800LL, 7258118400LL), nanos(0, 999999999);
  for (int i = 0; i < 20000; ++i) {
    // Every third instant is a whole second, which must have no fraction at all. Of the others,
    // every fifth has its nanoseconds divided by 1000, leaving at most 999999 and so at least
    // three leading zeros, as in ".000999999".
    const absl::Time t = absl::FromUnixSeconds(secs(rng)) +
                         absl::Nanoseconds(i % 3 == 0 ? 0 : nanos(rng) / (i % 5 == 0 ? 1000 : 1));
    // Seven zones, taken in turn; as 7 shares no factor with 3 or 5, each zone meets each kind of
    // fraction.
    const absl::TimeZone& tz = zones[i % zones.size()];
    ASSERT_EQ(text::FormatRFC3339(t, tz, text::Fraction::kUpToNanos),
              absl_text(t, tz, absl::RFC3339_full));
    ASSERT_EQ(text::FormatRFC3339(t, tz, text::Fraction::kNone),
              absl_text(t, tz, absl::RFC3339_sec));
  }
}

// ---------------------------------------------------------------------------------------
// host:port

TEST(ParseHostPort, OneRuleForEveryAddress) {
  using Kind = text::HostPortError::Kind;
  // The split is at the last colon, brackets or not: "[::1]" gives host "[:" and port "1]", so the
  // error is a bad port and not a missing one. In "[a]b]:1" the outer brackets are removed first
  // and the inner one is then refused.
  const struct {
    const char* addr;
    std::optional<Kind> error;  // absent: parsed
    const char* host;           // the host, or the host part of the error
    // This and the next field are compared only in rows that parse; in error rows their values
    // have no effect.
    uint16_t port;
    bool bracketed;
  } cases[] = {
      {"localhost:9000", {}, "localhost", 9000, false},
      {"127.0.0.1:1", {}, "127.0.0.1", 1, false},
      {"[::1]:9000", {}, "::1", 9000, true},
      {"[fe80::1%eth0]:9000", {}, "fe80::1%eth0", 9000, true},
      {"[localhost]:9000", {}, "localhost", 9000, true},
      {":8077", {}, "", 8077, false},
      {"[]:1", {}, "", 1, true},
      {"db:0", {}, "db", 0, false},
      {"db:00080", {}, "db", 80, false},
      // The port: one to five digits up to 65535, nothing else.
      {"8077", Kind::kMissingPort, "", 0, false},
      {"", Kind::kMissingPort, "", 0, false},
      {"host:", Kind::kInvalidPort, "host", 0, false},
      {"db:000080", Kind::kInvalidPort, "db", 0, false},
      {"db:65536", Kind::kInvalidPort, "db", 0, false},
      {"db:+90", Kind::kInvalidPort, "db", 0, false},
      {"db: 9000", Kind::kInvalidPort, "db", 0, false},
      {"db:9000 ", Kind::kInvalidPort, "db", 0, false},
      {"[::1]", Kind::kInvalidPort, "[:", 0, false},
      // The host: a colon only between brackets, visible ASCII but / @ [ ].
      {"::1:9000", Kind::kInvalidHost, "::1", 0, false},
      {"a:b:c", Kind::kInvalidPort, "a:b", 0, false},
      {"a:b:1", Kind::kInvalidHost, "a:b", 0, false},
      {"[::1:9000", Kind::kInvalidHost, "[::1", 0, false},
      {"[a]b]:1", Kind::kInvalidHost, "a]b", 0, true},
      {"a b:9000", Kind::kInvalidHost, "a b", 0, false},
      {"a\tb:9000", Kind::kInvalidHost, "a\tb", 0, false},
      {"user@db:9000", Kind::kInvalidHost, "user@db", 0, false},
      {"db/x:9000", Kind::kInvalidHost, "db/x", 0, false},
      {"d\x7f:9000", Kind::kInvalidHost, "d\x7f", 0, false},
      {"d\xc3\xa9:9000", Kind::kInvalidHost, "d\xc3\xa9", 0, false},
      // A bad port is named before a bad host.
      {"a b:x", Kind::kInvalidPort, "a b", 0, false},
  };
  for (const auto& c : cases) {
    // Names the address in each failure message of this pass.
    SCOPED_TRACE(c.addr);
    const auto got = text::ParseHostPort(c.addr);
    if (!c.error) {
      // Stops before `got` is dereferenced below without a value. The message is built only on
      // failure, when there is an error to read.
      ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error().kind);
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
      EXPECT_EQ(got->bracketed, c.bracketed);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << got->host << " " << got->port;
    EXPECT_EQ(got.error().kind, *c.error);
    // The error carries the host as it was split, brackets removed, even when the port was at
    // fault.
    EXPECT_EQ(got.error().host, c.host);
  }
}

TEST(ParsePort, OneToFiveDigitsUpTo65535) {
  // "000080" is refused for its length although its value is 80, and "65536" for its value
  // although its length is fine. "99999999999" fails on length before any arithmetic, so it cannot
  // wrap into the range.
  const struct {
    const char* text;
    std::optional<uint16_t> want;
  } cases[] = {
      {"0", 0},
      {"80", 80},
      {"00080", 80},
      {"000080", std::nullopt},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"+80", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8a", std::nullopt},
      {"0x50", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::ParsePort(c.text), c.want) << c.text;
}

// ---------------------------------------------------------------------------------------
// Integers

TEST(ParseInt, OnlyPlainSignedDecimals) {
  // Length is no limit here, unlike for a port: "0009223372036854775807" has 22 digits and is
  // still the largest value, while one more than that value is refused. The sign rows show that
  // exactly one sign is taken, and that a digit must follow it.
  const struct {
    // A std::string, so that "5" followed by a zero byte reaches the parser with both bytes.
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+5", 5},
      {"-0", 0},
      {"+0", 0},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0009223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5\n", std::nullopt},
      {std::string("5\0", 2), std::nullopt},
      {"1_0", std::nullopt},
      {"1,000", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5", std::nullopt},
      {"5m", std::nullopt},
      {"\u0665", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) {
    // PrintToString quotes the input and escapes its control bytes, so that "5\n" and a trailing
    // zero byte can be told from "5" in a failure.
    EXPECT_EQ(text::ParseInt(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
