// The logger as a process sees it: the global level, the exit of fatal events, the drop
// line, the local zone of "time". Each case runs logger_probe in a fresh process.
#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pkg/testutil/process.h"

namespace {

using testutil::Process;

const std::string kProbe = LOGGER_PROBE_PATH;

// The probe's environment: nothing.
const testutil::Env kNoEnv;

// The "message" of each JSON line, "raw:<text>" for the probe's own lines.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  static const std::regex kMessage(R"re("message":"([^"]*)"\}$)re");
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!line.starts_with("{")) {
      out.push_back("raw:" + line);
    } else if (std::regex_search(line, m, kMessage)) {
      out.push_back(m[1].str());
    } else {
      out.push_back("unparsed:" + line);
    }
  }
  return out;
}

TEST(LogLevel, DecidesWhichLinesAreWrittenAndWhetherFatalExitsAtOnce) {
  struct Case {
    std::optional<std::string> level;  // absent: the level is never set
    std::vector<std::string> written;  // before the fatal call
    bool fatal_sent;                   // the fatal event got as far as its fields
  };
  const std::vector<std::string> all = {"debug line", "info line", "error line"};
  const std::vector<std::string> info_up = {"info line", "error line"};
  const std::vector<std::string> error_only = {"error line"};
  const std::vector<Case> cases = {
      {std::nullopt, info_up, true},
      {"info", info_up, true},
      {"INFO", info_up, true},
      {"DEBUG", all, true},
      {"Debug", all, true},
      {"warn", error_only, true},
      {"3", error_only, true},
      {"-1", all, true},
      {"trace", all, true},
      {"-128", all, true},
      {"fatal", {}, true},
      {"4", {}, true},
      {"panic", {}, false},  // fatal filtered out: exit at the level call
      {"disabled", {}, false},
      {"5", {}, false},
      {"127", {}, false},
      {"100", {}, false},
  };
  for (const Case& c : cases) {
    const std::string name = c.level ? "level \"" + *c.level + "\"" : "no level set";
    std::vector<std::string> args = {"levels"};
    if (c.level) args.push_back(*c.level);
    Process child(kProbe, kNoEnv, args);
    ASSERT_TRUE(child.started()) << child.error();
    EXPECT_EQ(child.Wait(), 1) << name;

    std::vector<std::string> got = Messages(child.Lines());
    std::vector<std::string> want = c.written;
    // A fatal event that is sent waits for its line to be written before the exit.
    if (c.fatal_sent) want.insert(want.end(), {"raw:fields evaluated", "fatal line"});
    EXPECT_EQ(got, want) << name;
  }
}

TEST(DropLine, FollowsTheLinesAfterAGapWithTheirCount) {
  Process child(kProbe, kNoEnv, {"drop"});
  ASSERT_TRUE(child.started()) << child.error();
  EXPECT_EQ(child.Wait(), 0);
  const std::vector<std::string> lines = child.Lines();
  ASSERT_EQ(lines.size(), 501u);
  std::vector<std::string> want;
  for (int i = 1000; i < 1500; ++i) want.push_back("line " + std::to_string(i));
  want.push_back("logger dropped 1000 messages");
  EXPECT_EQ(Messages(lines), want);
  // The alert is an error line from the logger's own source file, without a stack.
  const std::regex alert(
      R"re(\{"level":"error","time":"[^"]+","caller":")re" + std::string(COST_SOURCE_DIR) +
      R"re(/pkg/logger/logger\.cpp:\d+","message":"logger dropped 1000 messages"\})re");
  EXPECT_TRUE(std::regex_match(lines.back(), alert)) << lines.back();
}

TEST(Fatal, ExitsWithoutWaitingForTheWriter) {
  // The writer is held: nothing can be written, and the exit must not wait for it.
  Process child(kProbe, kNoEnv, {"fatal-held"});
  ASSERT_TRUE(child.started()) << child.error();
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.Output(), "");
}

// A fatal event may name the process's exit status; its line is written as any fatal one's.
TEST(Fatal, EndsTheProcessWithTheStatusItNames) {
  for (const int status : {2, 1, 255}) {
    Process child(kProbe, kNoEnv, {"fatal-status", std::to_string(status)});
    ASSERT_TRUE(child.started()) << child.error();
    EXPECT_EQ(child.Wait(), status);
    EXPECT_EQ(Messages(child.Lines()), std::vector<std::string>{"fatal line"}) << status;
  }
}

// The counts of the repeat limit are not lost to the exit, and a fatal line is never held back.
TEST(Fatal, WritesTheCountsOfTheLinesLeftOutBeforeItsOwn) {
  Process child(kProbe, kNoEnv, {"repeats"});
  ASSERT_TRUE(child.started()) << child.error();
  EXPECT_EQ(child.Wait(), 1);
  const std::vector<std::string> lines = child.Lines();
  ASSERT_EQ(lines.size(), 4u) << child.Output();
  EXPECT_EQ(Messages(lines), (std::vector<std::string>(4, "same line")));
  EXPECT_THAT(lines[2], ::testing::StartsWith(R"({"level":"error","suppressed":3,"time":)"));
  EXPECT_THAT(lines[3], ::testing::StartsWith(R"({"level":"fatal","time":)"));
}

TEST(Fatal, TheFatalLineCarriesTheStackOfTheOutermostError) {
  struct Case {
    std::string kind;
    std::string message;
    bool stack;
  };
  const std::vector<Case> cases = {
      {"stack", "listen tcp :8077: address in use", true},
      {"wrapped", "listen tcp :8077: address in use", false},
      {"plain", "listen tcp :8077: address in use", false},
  };
  for (const Case& c : cases) {
    Process child(kProbe, kNoEnv, {"fatal-flushed", c.kind});
    ASSERT_TRUE(child.started()) << child.error();
    EXPECT_EQ(child.Wait(), 1) << c.kind;
    const std::vector<std::string> lines = child.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.kind << ": " << child.Output();
    const std::string probe = std::string(COST_SOURCE_DIR) + "/pkg/logger/logger_probe.cpp";
    const std::string stack =
        c.stack ? R"re("stack":"func:main line:\d+ source:logger_probe\.cpp\\n.*",)re" : "";
    const std::regex want(R"re(\{"level":"fatal",)re" + stack + R"re("error":")re" + c.message +
                          R"re(","time":"[^"]+","caller":")re" + probe +
                          R"re(:\d+","message":"Failed to start server"\})re");
    EXPECT_TRUE(std::regex_match(lines[0], want)) << c.kind << ": " << lines[0];
  }
}

TEST(Output, AClosedStandardOutputLosesLinesButNotTheProcess) {
  Process child(kProbe, kNoEnv, {"lines", "3000"});
  ASSERT_TRUE(child.started()) << child.error();
  child.CloseOutput();
  EXPECT_EQ(child.Wait(), 0);
}

TEST(Time, IsTheLocalZonesWallClockWithoutFraction) {
  struct Case {
    std::string tz;
    std::string suffix;
  };
  const std::vector<Case> cases = {{"UTC", "Z"},
                                   {"Asia/Kolkata", "+05:30"},
                                   {"Asia/Kathmandu", "+05:45"},
                                   {"America/Lima", "-05:00"}};
  for (const Case& c : cases) {
    testutil::Env env = kNoEnv;
    env.emplace_back("TZ", c.tz);
    const absl::Time before = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()));
    Process child(kProbe, env, {"one"});
    ASSERT_TRUE(child.started()) << child.error();
    EXPECT_EQ(child.Wait(), 0);
    const absl::Time after = absl::Now();
    const std::vector<std::string> lines = child.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.tz;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"re("time":"([^"]*)")re"))) << lines[0];
    const std::string text = m[1].str();
    EXPECT_TRUE(text.ends_with(c.suffix)) << c.tz << ": " << text;
    EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - c.suffix.size()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
        << c.tz << ": " << text;
    absl::Time t;
    std::string err;
    ASSERT_TRUE(absl::ParseTime("%Y-%m-%dT%H:%M:%S%Ez", text, &t, &err)) << text << ": " << err;
    EXPECT_GE(t, before) << text;
    EXPECT_LE(t, after) << text;
  }
}

}  // namespace
