// The logger in this process: its output goes to the test log capture (set before the
// first line), and each test takes the lines it produced.
#include "pkg/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/time/clock.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/await.h"
#include "pkg/testutil/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The capture is set up before any test logs a line.
const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

// Matches only whole seconds with Z or a numeric offset, so a time with a fraction gives no match
// and fails the count in Normalize. The raw literal needs its own delimiter because the pattern
// itself contains a closing parenthesis followed by a quote.
const std::regex kTimeField(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)")re");

// The line with its time value replaced by T (after checking that there is exactly one, in
// RFC 3339 form without a fraction) and this file's path:line caller by @LINE.
std::string Normalize(const std::string& line) {
  // The iterator walks the non-overlapping matches and a default-constructed one marks the end, so
  // their distance is the number of time fields. Zero or two fail the test, yet the function still
  // returns a string for the caller to compare.
  const auto begin = std::sregex_iterator(line.begin(), line.end(), kTimeField);
  EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 1) << line;
  std::string out = std::regex_replace(line, kTimeField, R"("time":"T")");
  const std::string file = std::string("\"caller\":\"") + __FILE__ + ":";
  // Each pass shortens one caller. The loop ends because the replacement puts @ where the path
  // stood, so the same text is not found again. A caller in another source file keeps its full
  // path, which the concurrency test relies on to recognise the logger's own report lines.
  for (std::size_t at; (at = out.find(file)) != std::string::npos;) {
    out.replace(at, file.size(), "\"caller\":\"@");
  }
  return out;
}

// The level is global to the process, so the fixture saves it, lowers it to debug for the test and
// puts it back afterwards. Without that, a test that raises the level would silence the tests that
// run after it.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = logger::GlobalLevel();
    logger::SetGlobalLevel(logger::Level::kDebug);
  }
  void TearDown() override { logger::SetGlobalLevel(saved_); }

  // The lines (without their line feed) that `body` logged.
  std::vector<std::string> Lines(const std::function<void()>& body) {
    // The capture must exist before body runs and be read before it goes out of scope. A body that
    // starts threads has to join them itself, since the lines are read as soon as it returns.
    testutil::LogCapture log;
    body();
    return log.Lines();
  }

 private:
  // SetUp overwrites this before a test body runs; the initial value only keeps the member from
  // being indeterminate.
  logger::Level saved_ = logger::Level::kTrace;
};

// One row of the table below: a closure that logs a single line, and the exact text expected after
// Normalize.
struct LineCase {
  std::string name;
  std::function<void()> log;
  int line;          // where `log` calls Msg or Msgf
  std::string want;  // with "time":"T" and "caller":"@LINE"
};

// Compares whole lines, so key order counts as well as content: level, then the error, then the
// fields in call order, then time, caller and message. A closure and its __LINE__ must share one
// physical line, because the caller that gets logged is the line of the Msg or Msgf call.
TEST_F(LoggerTest, LinesHaveTheirKeysInOrder) {
  const errors::Error plain = errors::New("connection refused");
  const errors::Error with_stack = errors::WithStack("query failed");
  // Here the stack belongs to the inner error only. The outer wrapper has none, which is why the
  // case that logs it at error level expects no stack key.
  const errors::Error wrapped = errors::Wrap(with_stack, "failed to query active VINs");
  // Each case logs on the line that `line` names.
  // Each case must log on the line of its __LINE__.
  // clang-format off
  const std::vector<LineCase> cases = {
      {"info message", [] { logger::Info().Msg("Local ClickHouse connection initialized"); }, __LINE__,
       R"({"level":"info","time":"T","caller":"@LINE","message":"Local ClickHouse connection initialized"})"},
      {"debug message", [] { logger::Debug().Msg("No active VINs found"); }, __LINE__,
       R"({"level":"debug","time":"T","caller":"@LINE","message":"No active VINs found"})"},
      {"error without error", [] { logger::Error().Msg("Local ClickHouse does not support TTL"); }, __LINE__,
       R"({"level":"error","time":"T","caller":"@LINE","message":"Local ClickHouse does not support TTL"})"},
      {"error, field, message: the error under its own key, before the fields", [&] { logger::Error().Err(plain).Str("vin", "ABC123").Msg("Failed to get VIN cost"); }, __LINE__,
       R"({"level":"error","error":"connection refused","vin":"ABC123","time":"T","caller":"@LINE","message":"Failed to get VIN cost"})"},
      {"empty message with an error: the error key only, before time", [&] { logger::Error().Err(plain).Msg(""); }, __LINE__,
       R"({"level":"error","error":"connection refused","time":"T","caller":"@LINE"})"},
      {"empty message without error: no message key", [] { logger::Info().Msg(""); }, __LINE__,
       R"({"level":"info","time":"T","caller":"@LINE"})"},
      {"absent error adds nothing", [] { logger::Error().Err(errors::Error()).Msg("x"); }, __LINE__,
       R"({"level":"error","time":"T","caller":"@LINE","message":"x"})"},
      {"info with a stack error: no stack", [&] { logger::Info().Err(with_stack).Msg("x"); }, __LINE__,
       R"({"level":"info","error":"query failed","time":"T","caller":"@LINE","message":"x"})"},
      {"debug with a stack error: no stack", [&] { logger::Debug().Err(with_stack).Msg("x"); }, __LINE__,
       R"({"level":"debug","error":"query failed","time":"T","caller":"@LINE","message":"x"})"},
      {"error with a wrapper around a stack error: no stack", [&] { logger::Error().Err(wrapped).Msg("x"); }, __LINE__,
       R"({"level":"error","error":"failed to query active VINs: query failed","time":"T","caller":"@LINE","message":"x"})"},
      {"the logger's own error call has no stack flag", [&] { logger::GetLogger().Error().Err(with_stack).Msg("x"); }, __LINE__,
       R"({"level":"error","error":"query failed","time":"T","caller":"@LINE","message":"x"})"},
      {"fields in call order", [] { logger::Info().Str("b", "2").Str("a", "1").Str("b", "3").Msg("m"); }, __LINE__,
       R"({"level":"info","b":"2","a":"1","b":"3","time":"T","caller":"@LINE","message":"m"})"},
      {"integer fields as numbers, among text fields", [] { logger::Error().Int("rows_stored", 65536).Str("a", "1").Int("k\"n", -9223372036854775807 - 1).Msg("m"); }, __LINE__,
       R"({"level":"error","rows_stored":65536,"a":"1","k\"n":-9223372036854775808,"time":"T","caller":"@LINE","message":"m"})"},
      {"keys and values escaped", [] { logger::Info().Str("k\"ey", "a\tb\nc").Msg("q\"uote"); }, __LINE__,
       R"({"level":"info","k\"ey":"a\tb\nc","time":"T","caller":"@LINE","message":"q\"uote"})"},
      {"Msgf with a text", [] { logger::Info().Msgf("Cost service listening on http://0.0.0.0:%s", std::string("8077")); }, __LINE__,
       R"({"level":"info","time":"T","caller":"@LINE","message":"Cost service listening on http://0.0.0.0:8077"})"},
      {"Msgf with an integer", [] { logger::Info().Msgf("Collected and stored cost metrics for %d VINs", std::size_t{42}); }, __LINE__,
       R"({"level":"info","time":"T","caller":"@LINE","message":"Collected and stored cost metrics for 42 VINs"})"},
      {"Msgf with a duration", [] { logger::Info().Msgf("Starting metrics collector with %v interval", absl::Minutes(15)); }, __LINE__,
       R"({"level":"info","time":"T","caller":"@LINE","message":"Starting metrics collector with 15m0s interval"})"},
      {"Msgf result escaped", [] { logger::Info().Msgf("initializing %s", "a\"b"); }, __LINE__,
       R"({"level":"info","time":"T","caller":"@LINE","message":"initializing a\"b"})"},
  };
  // clang-format on
  for (const LineCase& c : cases) {
    std::vector<std::string> lines = Lines(c.log);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    std::string want = c.want;
    want.replace(want.find("@LINE"), 5, "@" + std::to_string(c.line));
    EXPECT_EQ(Normalize(lines[0]), want) << c.name;
  }
}

// made_at and logged_at are computed as __LINE__ + 1, so each must stay directly above the
// statement it describes; even a comment put between them would shift the number. The logging
// statement must also stay on one line, since the caller is where Msg is called.
TEST_F(LoggerTest, ErrorEventsCarryTheStackTheErrorRecorded) {
  // The stack and the caller name these lines.
  // clang-format off
  const int made_at = __LINE__ + 1;
  const errors::Error err = errors::WithStack("boom");
  const int logged_at = __LINE__ + 1;
  std::vector<std::string> lines = Lines([&] { logger::Error().Err(err).Str("vin", "V").Msg("Failed"); });
  ASSERT_EQ(lines.size(), 1u);
  // clang-format on

  const std::regex shape(
      R"re(\{"level":"error","stack":"(.*)","error":"boom","vin":"V","time":"T","caller":"@(\d+)","message":"Failed"\})re");
  // The match results keep iterators into the string they were made from, so the normalized line
  // is held in a named variable that outlives them rather than passed as a temporary.
  std::smatch m;
  const std::string line = Normalize(lines[0]);
  ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
  EXPECT_EQ(m[2].str(), std::to_string(logged_at));

  // One escaped line feed after every frame; the first frame is the test body itself.
  std::string stack = m[1].str();
  // Stops the test here for a shorter stack: size() - 2 would wrap around to a huge offset and
  // substr would throw.
  ASSERT_GE(stack.size(), 2u);
  EXPECT_EQ(stack.substr(stack.size() - 2), "\\n");
  std::vector<std::string> frames;
  // The separator is two characters, a backslash and an n, because the stack is read in its
  // JSON-escaped form; hence the step of 2. Text after the last separator would not be collected,
  // which is why the ending is checked first.
  for (std::size_t start = 0, end; (end = stack.find("\\n", start)) != std::string::npos;
       start = end + 2) {
    frames.push_back(stack.substr(start, end - start));
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_LE(frames.size(), 32u);
  // The function name may contain spaces, as in (anonymous namespace), while the source must be a
  // bare file name: a slash or a space in it fails the match.
  const std::regex frame(R"re(func:\S.* line:\d+ source:[^/ ]+)re");
  for (const std::string& f : frames) EXPECT_TRUE(std::regex_match(f, frame)) << f;
  EXPECT_EQ(
      frames[0],
      "func:(anonymous "
      "namespace)::LoggerTest_ErrorEventsCarryTheStackTheErrorRecorded_Test::TestBody() line:" +
          std::to_string(made_at) + " source:logger_test.cpp");
  // value_or turns a missing stack into a readable mismatch instead of an access to an empty
  // optional. It also ties the two functions together: marshalling an error gives the same text as
  // marshalling its recorded frames.
  EXPECT_EQ(logger::MarshalStack(err).value_or("absent"), logger::MarshalFrames(err.Stack()));
}

// A stack deeper in the chain is not searched for. Plain, merely wrapped and absent errors all
// give nothing, although the wrapped one has an inner error with a stack.
TEST_F(LoggerTest, MarshalStackAsksOnlyTheOutermostError) {
  const errors::Error inner = errors::WithStack("inner");
  EXPECT_FALSE(logger::MarshalStack(errors::New("plain")).has_value());
  EXPECT_FALSE(logger::MarshalStack(errors::Wrap(inner, "context")).has_value());
  EXPECT_FALSE(logger::MarshalStack(errors::Error()).has_value());
  const std::optional<std::string> own =
      logger::MarshalStack(errors::WrapWithStack(inner, "context"));
  // An assertion that ends the test, because the optional is dereferenced next. The expected
  // prefix stops at "line:", so this test does not depend on where its statements stand.
  ASSERT_TRUE(own.has_value());
  EXPECT_THAT(
      *own,
      ::testing::StartsWith(
          "func:(anonymous "
          "namespace)::LoggerTest_MarshalStackAsksOnlyTheOutermostError_Test::TestBody() line:"));
}

TEST(MarshalFrames, TrimsNamesAndPaths) {
  struct Case {
    std::vector<errors::Frame> frames;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"github.com/acme/cost/pkg/store.GetVinCostSummary", "/src/pkg/store/query.go", 41}},
       "func:GetVinCostSummary line:41 source:query.go\n"},
      {{{"cost/services.(*Collector).collectMetrics", "/a/b/collector.go", 7}},
       "func:(*Collector).collectMetrics line:7 source:collector.go\n"},
      {{{"a/b/c.d.e", "x.cpp", 3}}, "func:d.e line:3 source:x.cpp\n"},
      {{{"services::cost::InitClickhouse()", "/work/services/cost/services/clickhouse.cpp", 12}},
       "func:services::cost::InitClickhouse() line:12 source:clickhouse.cpp\n"},
      {{{"", "/lost/file.cpp", 99}}, "func:unknown line:0 source:unknown\n"},
      {{{"main", "", 0}}, "func:main line:0 source:unknown\n"},
      {{{"f", "/a/f.cpp", 1}, {"g", "/b/g.cpp", 2}},
       "func:f line:1 source:f.cpp\nfunc:g line:2 source:g.cpp\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(logger::MarshalFrames(c.frames), c.want);
}

TEST_F(LoggerTest, EscapingAppliesToEveryTextOfALine) {
  std::vector<std::string> lines = Lines([] {
    logger::Error()
        .Err(errors::New("bad \x7f byte \xff"))
        .Str("vin\n", "<&é\t")
        .Msg("quote \" and \\");
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("error":"bad \u007f byte \ufffd","vin\n":"<&é\t",)"));
  EXPECT_THAT(lines[0], ::testing::EndsWith(R"("message":"quote \" and \\"})"));
}

TEST(SetGlobalLevel, AcceptsNamesEmptyTextAndSmallNumbers) {
  struct Case {
    std::string in;
    std::optional<int> want;  // absent: rejected
  };
  // Names are accepted in any of the letter cases tried, and the empty text gives 6. Otherwise the
  // whole text must be a decimal integer from -128 to 127, with an optional sign and leading
  // zeros: 007 gives 7, while 128, 1.0 and a name with a space beside it are rejected.
  const std::vector<Case> cases = {
      {"trace", -1},
      {"debug", 0},
      {"DEBUG", 0},
      {"Debug", 0},
      {"info", 1},
      {"INFO", 1},
      {"warn", 2},
      {"error", 3},
      {"fatal", 4},
      {"panic", 5},
      {"", 6},
      {"disabled", 7},
      {"Disabled", 7},
      {"3", 3},
      {"-1", -1},
      {"+1", 1},
      {"007", 7},
      {"100", 100},
      {"127", 127},
      {"-128", -128},
      {"128", std::nullopt},
      {"-129", std::nullopt},
      {"200", std::nullopt},
      {"verbose", std::nullopt},
      {"warning", std::nullopt},
      {" info", std::nullopt},
      {"info ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x1", std::nullopt},
      {"+", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  // This test does not use the fixture, so it saves the level itself and restores it at the end
  // through the numeric text form.
  const logger::Level saved = logger::GlobalLevel();
  for (const Case& c : cases) {
    // An Error that converts to false means success. Starting each case from warn lets the
    // rejected branch show that a bad text leaves the level as it was.
    ASSERT_FALSE(logger::SetGlobalLevel("warn"));
    const errors::Error err = logger::SetGlobalLevel(c.in);
    if (c.want) {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(static_cast<int>(logger::GlobalLevel()), *c.want) << c.in;
    } else {
      ASSERT_TRUE(err) << c.in;
      // The rejected text must appear in quotes in the error, so that whoever set it can see what
      // was read, including stray spaces.
      EXPECT_THAT(err.Text(), HasSubstr("\"" + c.in + "\""));
      EXPECT_EQ(logger::GlobalLevel(), logger::Level::kWarn) << c.in << " changed the level";
    }
  }
  ASSERT_FALSE(logger::SetGlobalLevel(std::to_string(static_cast<int>(saved))));
}

// Chained calls on a filtered event still work and leave it disabled, so callers need no check of
// their own. Of the sends in the first block only the error passes.
TEST_F(LoggerTest, TheGlobalLevelFiltersEventsStartedAfterIt) {
  ASSERT_FALSE(logger::SetGlobalLevel("error"));
  std::vector<std::string> lines = Lines([] {
    EXPECT_FALSE(logger::Debug().Enabled());
    EXPECT_FALSE(logger::Info().Str("k", "v").Enabled());
    logger::Info().Msgf("info %d", 1);
    logger::Error().Msg("error 1");
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("message":"error 1")"));

  // 100 lies above every named level, so even errors are filtered; the next step shows that
  // lowering the level brings lines back.
  ASSERT_FALSE(logger::SetGlobalLevel("100"));
  EXPECT_TRUE(Lines([] { logger::Error().Msg("error 2"); }).empty());
  ASSERT_FALSE(logger::SetGlobalLevel("Debug"));
  EXPECT_EQ(Lines([] { logger::Debug().Msg("debug 3"); }).size(), 1u);
}

TEST_F(LoggerTest, AnEventThatIsNeverSentWritesNothing) {
  std::vector<std::string> lines = Lines([] {
    {
      logger::Event e = logger::Info();
      e.Str("k", "v");
    }
    {
      // A fatal event that is never sent does not end the process.
      logger::Event f = logger::Fatal();
      f.Str("k", "v");
    }
    logger::Event moved = logger::Error();
    moved.Str("a", "1");
    // The move carries the field gathered so far to the target. Sending the moved-from event must
    // then write nothing, so the one line holds both a and b.
    logger::Event target = std::move(moved);
    moved.Msg("not sent: moved from");
    target.Str("b", "2").Msg("sent once");
  });
  ASSERT_EQ(lines.size(), 1u);
  const std::string line = Normalize(lines[0]);
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"re(\{"level":"error","a":"1","b":"2","time":"T","caller":"@\d+","message":"sent once"\})re")))
      << line;
}

TEST(FormatMessage, WritesTheVerbsAndFlagsMisuse) {
  using logger::FormatArg;
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string want;
  };
  // %v takes text, integers and durations alike. Misuse never throws but is written into the
  // result, with the value kept where there is one: a text given to %d yields %!d(x), and a spare
  // argument is appended as %!(EXTRA 1). The smallest 64-bit integer is written as a subtraction
  // because its magnitude does not fit a signed literal.
  const std::vector<Case> cases = {
      {"initializing %s", {FormatArg("cost")}, "initializing cost"},
      {"%d VINs", {FormatArg(0)}, "0 VINs"},
      {"%d", {FormatArg(int64_t{-9223372036854775807 - 1})}, "-9223372036854775808"},
      {"%d", {FormatArg(uint64_t{18446744073709551615u})}, "18446744073709551615"},
      {"every %v", {FormatArg(absl::Hours(1))}, "every 1h0m0s"},
      {"every %v", {FormatArg(std::chrono::seconds(90))}, "every 1m30s"},
      {"%v and %v", {FormatArg("a"), FormatArg(5)}, "a and 5"},
      {"100%%", {}, "100%"},
      {"%s", {}, "%!s(MISSING)"},
      {"%d", {FormatArg("x")}, "%!d(x)"},
      {"%x", {FormatArg(5)}, "%!x(5)"},
      {"tail %", {}, "tail %!(NOVERB)"},
      {"%s", {FormatArg("a"), FormatArg(1)}, "a%!(EXTRA 1)"},
      {"no verbs", {}, "no verbs"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(logger::FormatMessage(c.format, c.args), c.want) << c.format;
}

TEST_F(LoggerTest, MegabyteValuesAreWrittenWholeAndEscaped) {
  // Every escaping class, invalid bytes at every position of the repetition.
  const std::string unit = "ab\"\\\n\x01\x7f<&é\xff日本";
  const std::string unit_escaped = R"(ab\"\\\n\u0001\u007f<&é\ufffd日本)";
  std::string value, value_escaped;
  // Both strings grow by the same number of repetitions, so they stay counterparts. A unit is 18
  // bytes in UTF-8, so the loop stops after 174,763 of them, at 3,145,734 bytes, just past 3 MiB.
  while (value.size() < (3u << 20)) {
    value += unit;
    value_escaped += unit_escaped;
  }
  const std::string message(1 << 20, 'm');
  std::vector<std::string> lines = Lines([&] {
    logger::Info().Str("big", value).Msg(message);
    logger::Info().Msg("after");
  });
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = R"({"level":"info","big":")" + value_escaped;
  const std::string tail = R"(","message":")" + message + R"("})";
  // Guards the subtraction below, which would wrap around on a shorter line, and shows that head
  // and tail do not overlap.
  ASSERT_GT(lines[0].size(), head.size() + tail.size());
  EXPECT_TRUE(lines[0].starts_with(head));
  EXPECT_TRUE(lines[0].ends_with(tail));
  // What lies between is the short part: time and caller.
  const std::string middle =
      lines[0].substr(head.size(), lines[0].size() - head.size() - tail.size());
  // Only the short middle goes through regular expressions. Common std::regex implementations
  // recurse as they match, so a line of several megabytes could exhaust the stack; the long parts
  // are compared directly instead.
  const std::string normalized = Normalize(middle);
  EXPECT_TRUE(std::regex_match(normalized, std::regex(R"re(","time":"T","caller":"@\d+)re")))
      << normalized;
  EXPECT_THAT(lines[1], HasSubstr(R"("message":"after")"));
}

TEST_F(LoggerTest, ConcurrentProducersNeverTearLinesAndKeepTheirOrder) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 400;
  std::vector<std::string> lines = Lines([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs. Each
      // producer pads with its own letter, t * 40 times: none for producer 0, 280 times h for
      // producer 7.
      threads.emplace_back([t] {
        const std::string producer = std::to_string(t);
        // Lines of very different lengths, so that a torn line could not look whole.
        const std::string pad(static_cast<std::size_t>(t) * 40, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesEach; ++i) {
          logger::Info()
              .Str("producer", producer)
              .Str("seq", std::to_string(i))
              .Str("pad", pad)
              .Msg("concurrent");
        }
      });
    }
    // The threads must be joined before the closure returns, both because Lines reads the capture
    // right after it and because destroying a joinable std::thread ends the process.
    for (auto& th : threads) th.join();
  });
  const std::regex data(
      R"re(\{"level":"info","producer":"(\d)","seq":"(\d+)","pad":"([a-z]*)","time":"T","caller":"@\d+","message":"concurrent"\})re");
  // The logger's own report of lost lines. Its caller lies in logger.cpp, so Normalize leaves the
  // path whole and the pattern has to allow for any directory before it.
  const std::regex dropped(
      R"re(\{"level":"error","time":"T","caller":"[^"]*/pkg/logger/logger\.cpp:\d+","message":"logger dropped (\d+) messages"\})re");
  std::map<int, int> last;
  int data_lines = 0;
  long reported = 0;
  for (const std::string& raw : lines) {
    const std::string line = Normalize(raw);
    std::smatch m;
    if (std::regex_match(line, m, dropped)) {
      reported += std::stol(m[1].str());
      continue;
    }
    ASSERT_TRUE(std::regex_match(line, m, data)) << "torn or unknown line: " << line.substr(0, 200);
    const int producer = std::stoi(m[1].str());
    const int seq = std::stoi(m[2].str());
    EXPECT_EQ(m[3].str(), std::string(static_cast<std::size_t>(producer) * 40,
                                      static_cast<char>('a' + producer)));
    auto it = last.find(producer);
    if (it != last.end()) {
      // Strictly greater, not the previous number plus one: lost lines may leave gaps, but a
      // repeated or reordered line fails.
      EXPECT_GT(seq, it->second) << "producer " << producer << " out of order";
    }
    last[producer] = seq;
    ++data_lines;
  }
  // Lines are only lost with a report. A report can itself be lost, but only to a later
  // gap, whose report then follows: the last one is always written.
  if (reported == 0) {
    // With no loss reported, all 8 * 400 = 3200 lines must be there.
    EXPECT_EQ(data_lines, kThreads * kLinesEach);
  }
}

// ---- the repeat limit and echoed values ----

// Sleeps until just after the next whole second of the clock, so that what follows has
// (nearly) a whole second to itself.
void StartOfASecond() {
  const int64_t now = absl::GetCurrentTimeNanos();
  // Integer division drops the fraction of the second. At 7.3 s this gives 8.005 s, a sleep of 705
  // ms; exactly on a second it waits for the next one. The extra 5 ms put the wake-up clearly past
  // the boundary.
  const int64_t next = (now / 1'000'000'000 + 1) * 1'000'000'000 + 5'000'000;
  std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
}

// One call site, at the level and with the message given.
void LogAt(logger::Level level, const std::string& message) {
  // Every call through here reports the same caller, so lines differ in kind only by level and
  // message. kLogAtLine counts back two lines to this statement, so nothing may be inserted
  // between them.
  logger::GetLogger().WithLevel(level).Msg(message);
}
const int kLogAtLine = __LINE__ - 2;

// The repeat limit is global too, so it is set back to 0, which means no limit. The override must
// also call the base TearDown, or the saved level would not be restored.
class RepeatLimitTest : public LoggerTest {
 protected:
  void TearDown() override {
    logger::SetRepeatLimit(0);
    LoggerTest::TearDown();
  }
};

TEST_F(RepeatLimitTest, KindsPastTheLimitAreCountedAndReportedOnceTheSecondHasEnded) {
  logger::SetRepeatLimit(3);
  testutil::LogCapture log;
  StartOfASecond();
  // Kinds: a message at one call site and level. Two messages at one site, and one message
  // at two levels, are four kinds; another call site with the same message a fifth.
  for (int i = 0; i < 10; ++i) LogAt(logger::Level::kError, "Failed to get VIN cost");
  // With a limit of 3, the ten lines above leave 3 written and 7 suppressed, these five leave 2
  // suppressed and the four at info leave 1. The two at debug stay below the limit and produce no
  // report.
  for (int i = 0; i < 5; ++i) LogAt(logger::Level::kError, "Failed to get fleet cost");
  for (int i = 0; i < 4; ++i) LogAt(logger::Level::kInfo, "Failed to get VIN cost");
  for (int i = 0; i < 2; ++i) LogAt(logger::Level::kDebug, "Below the limit");
  for (int i = 0; i < 7; ++i) {
    // Fields are not part of the kind: seven different vin values still count as one, so only 0, 1
    // and 2 are written and 4 lines are suppressed. other_line counts back to this statement, so
    // the distance between the two must stay as it is.
    logger::Error().Str("vin", std::to_string(i)).Msg("Failed to get VIN cost");
  }
  const int other_line = __LINE__ - 2;

  // The reports come after the second has ended.
  std::vector<std::string> lines;
  ASSERT_TRUE(testutil::Eventually([&] {
    // The lines are read afresh on each poll and stay in the outer variable for the checks below.
    // Four reports are awaited, one for each kind that went past the limit.
    lines = log.Lines();
    int reports = 0;
    for (const auto& l : lines) reports += l.find(R"("suppressed":)") != std::string::npos;
    return reports == 4;
  }));
  std::map<std::string, int> written;
  std::vector<std::string> reports;
  for (const std::string& raw : lines) {
    const std::string line = Normalize(raw);
    if (line.find(R"("suppressed":)") != std::string::npos) {
      reports.push_back(line);
    } else {
      // The key is the line up to its time, so caller and message are left out. The two error
      // messages logged through LogAt therefore share one key, which is why 3 + 3 = 6 is expected
      // for it.
      ++written[line.substr(0, line.find(R"(,"time")"))];
    }
  }
  // The first three of each kind; every line of a kind below the limit.
  EXPECT_EQ(written, (std::map<std::string, int>{
                         {R"({"level":"error")", 6},
                         {R"({"level":"info")", 3},
                         {R"({"level":"debug")", 2},
                         {R"({"level":"error","vin":"0")", 1},
                         {R"({"level":"error","vin":"1")", 1},
                         {R"({"level":"error","vin":"2")", 1},
                     }));
  // Each report: the kind's level, the count, and the kind's own caller and message.
  const std::string at = "@" + std::to_string(kLogAtLine);
  // Compared without regard to order, since the test fixes which reports appear but not which kind
  // is reported first.
  EXPECT_THAT(reports,
              testing::UnorderedElementsAre(
                  R"({"level":"error","suppressed":7,"time":"T","caller":")" + at +
                      R"(","message":"Failed to get VIN cost"})",
                  R"({"level":"error","suppressed":2,"time":"T","caller":")" + at +
                      R"(","message":"Failed to get fleet cost"})",
                  R"({"level":"info","suppressed":1,"time":"T","caller":")" + at +
                      R"(","message":"Failed to get VIN cost"})",
                  R"({"level":"error","suppressed":4,"time":"T","caller":"@)" +
                      std::to_string(other_line) + R"(","message":"Failed to get VIN cost"})"));

  // A new second: the kind is written again, from its first line on.
  const std::vector<std::string> next = Lines([] {
    StartOfASecond();
    LogAt(logger::Level::kError, "Failed to get VIN cost");
  });
  // The earlier suppression must not carry over: the first line of the new second is written, and
  // no second report for the old one follows.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].find("suppressed"), std::string::npos);
}

TEST_F(RepeatLimitTest, ZeroWritesEveryLine) {
  logger::SetRepeatLimit(0);
  const std::vector<std::string> lines = Lines([] {
    for (int i = 0; i < 200; ++i) LogAt(logger::Level::kError, "again");
  });
  EXPECT_EQ(lines.size(), 200u);
}

// A line marked Unlimited is written however many of its kind came in the second, and
// counts for no report; the lines of the same site that are not marked stay limited.
TEST_F(RepeatLimitTest, UnlimitedLinesAreWrittenPastTheLimit) {
  logger::SetRepeatLimit(3);
  testutil::LogCapture log;
  StartOfASecond();
  // The two calls alternate, so the marked lines are shown not to use up the allowance of their
  // unmarked neighbour: all 20 of the former are written, but only 3 of the latter.
  for (int i = 0; i < 20; ++i) {
    logger::Info().Unlimited().Msgf("Collected and stored cost metrics for %d VINs", 300);
    logger::Info().Msg("Limited");
  }
  std::vector<std::string> lines;
  ASSERT_TRUE(testutil::Eventually([&] {
    // The report comes only after the second has ended, so its arrival is the sign that the counts
    // can be checked.
    lines = log.Lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(R"("suppressed":)") != std::string::npos;
    });
  }));
  std::map<std::string, int> written;
  for (const std::string& line : lines) {
    // The message is the last key, so the text from here on is free of time and caller and can
    // serve as a map key. Reports get a prefix, since otherwise the one for Limited would be
    // counted as a fourth written line.
    const std::size_t at = line.find(R"("message":")");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string kind = line.find(R"("suppressed":)") != std::string::npos ? "report of " : "";
    ++written[kind + line.substr(at)];
  }
  EXPECT_EQ(written, (std::map<std::string, int>{
                         {R"("message":"Collected and stored cost metrics for 300 VINs"})", 20},
                         {R"("message":"Limited"})", 3},
                         {R"(report of "message":"Limited"})", 1},
                     }));
}

TEST_F(LoggerTest, EchoedValuesAreCutAtTheBoundOnACharacterBoundary) {
  struct Case {
    std::string what;
    std::string value;
    std::string want;  // the field's value as written
  };
  // The prefix is 10 bytes long, so the whole value is exactly 300000 bytes, the number its cut
  // notice must give.
  const std::string long_path = "/cost/vin/" + std::string(300000 - 10, 'A');
  // "é" is two bytes: one that would straddle the bound goes whole after it.
  const std::string straddling = std::string(1023, 'x') + "é" + "tail";
  // The bound is 1024 bytes, and a value of exactly that size is untouched. The notice gives the
  // original size in bytes, not characters: 1023 + 2 + 4 = 1029 for the straddling value, of which
  // 1023 bytes remain because half an é would be invalid UTF-8.
  const std::vector<Case> cases = {
      {"short", "/cost/vin/5YJ3E1EA7KF000001", "/cost/vin/5YJ3E1EA7KF000001"},
      {"exactly the bound", std::string(1024, 'v'), std::string(1024, 'v')},
      {"long", long_path, long_path.substr(0, 1024) + "...(cut, 300000 bytes)"},
      {"straddling", straddling, std::string(1023, 'x') + "...(cut, 1029 bytes)"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines =
        Lines([&] { logger::Error().Echo("path", c.value).Msg("Handler threw"); });
    ASSERT_EQ(lines.size(), 1u) << c.what;
    // The expected prefix includes the closing quote and the start of the time key, so a value
    // that runs on past the cut would fail. The failure text shows only the first 80 bytes and the
    // size, to keep the output short.
    EXPECT_TRUE(lines[0].starts_with(R"({"level":"error","path":")" + c.want + R"(","time")"))
        << c.what << ": " << lines[0].substr(0, 80) << "... " << lines[0].size() << " bytes";
  }
}

}  // namespace
