// The settings as the binary meets them. A strict setting with a value outside its rule ends
// the start-up with status 2 and one fatal line naming the variable, the value and what is
// allowed, before a store is dialled or a port bound, and never with a password in it; the
// lenient settings keep their fallbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "pkg/testutil/net.h"
#include "pkg/testutil/process.h"
#include "services/cost/e2e/service.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace json = boost::json;

constexpr char kSeconds[] = "a whole number of seconds from 1 to 86400";
constexpr char kSwitch[] = "true or false";

// The passwords every start gets: none may show in the log.
const testutil::Env kSecrets = {{"CLICKHOUSE_PASS", "local-Pa55-secret"},
                                {"REMOTE_CLICKHOUSE_PASS", "remote-Pa55-secret"},
                                {"REDIS_PASSWORD", "redis-Pa55-secret"}};

class RefusedSettingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(store_.port(), 0); }

  // Both stores are the stand-in, both ports free ones, the passwords set.
  testutil::Env EnvWith(const testutil::Env& extra) const {
    testutil::Env env = {{"PORT", std::to_string(port_)},
                         {"HEALTHCHECK_PORT", std::to_string(health_)},
                         {"CLICKHOUSE_HOST", "127.0.0.1"},
                         {"CLICKHOUSE_PORT", std::to_string(store_.port())},
                         {"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"},
                         {"REMOTE_CLICKHOUSE_PORT", std::to_string(store_.port())}};
    env.insert(env.end(), kSecrets.begin(), kSecrets.end());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Runs the binary with `extra` and checks that it gave up as a refused setting does: status
  // 2, nothing dialled or bound, and exactly one line, a fatal one; that line's text fields.
  std::map<std::string, std::string> ExpectRefused(const testutil::Env& extra) {
    testutil::Process p(COST_EXECUTABLE, EnvWith(extra));
    EXPECT_TRUE(p.started()) << p.error();
    const e2e::GaveUp ended = e2e::WaitWatchingSockets(p);
    EXPECT_EQ(ended.status, 2);
    EXPECT_FALSE(ended.had_socket) << "a socket was open";
    EXPECT_FALSE(store_.Dialled()) << "a store was dialled";
    EXPECT_TRUE(e2e::PortFree(port_)) << "PORT is taken";
    EXPECT_TRUE(e2e::PortFree(health_)) << "HEALTHCHECK_PORT is taken";

    const std::vector<std::string> lines = p.Lines();
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    if (lines.empty()) return {};
    for (const auto& [name, secret] : kSecrets) EXPECT_THAT(lines[0], Not(HasSubstr(secret)));
    boost::system::error_code ec;
    json::value line = json::parse(lines[0], ec);
    EXPECT_FALSE(ec) << "not JSON: " << lines[0];
    if (ec || !line.is_object()) return {};
    std::map<std::string, std::string> fields;
    for (const auto& [key, value] : line.as_object()) {
      if (value.is_string()) fields[key] = value.as_string().c_str();
    }
    EXPECT_EQ(fields["level"], "fatal") << lines[0];
    EXPECT_EQ(fields["message"], "Invalid setting") << lines[0];
    EXPECT_TRUE(fields.contains("time") && fields.contains("caller")) << lines[0];
    return fields;
  }

  e2e::StoreStandIn store_;
  int port_ = testutil::FreePort();
  int health_ = testutil::FreePort();
};

TEST_F(RefusedSettingTest, EachStrictSettingWithABadValueEndsTheStartUp) {
  const struct {
    const char* name;
    const char* value;
    const char* allowed;
  } cases[] = {
      {"COLLECTOR_ENABLED", "flase", kSwitch},
      {"COLLECTOR_ENABLED", "FALSE", kSwitch},
      {"HEALTH_CHECK_STORES", "yes", kSwitch},
      {"HEALTH_CHECK_STORES", " true", kSwitch},
      {"HTTP_HEADER_TIMEOUT_SECONDS", "abc", kSeconds},
      {"HTTP_IDLE_TIMEOUT_SECONDS", "-5", kSeconds},
      {"HTTP_WRITE_TIMEOUT_SECONDS", "0", kSeconds},
      {"API_REQUEST_TIMEOUT_SECONDS", "86401", kSeconds},
      {"CLICKHOUSE_DIAL_TIMEOUT_SECONDS", "86401", kSeconds},
      {"CLICKHOUSE_READ_TIMEOUT_SECONDS", "1.5", kSeconds},
      {"LOG_REPEAT_LIMIT", "-1", "a whole number from 0 to 1000000"},
      {"LOG_REPEAT_LIMIT", "ten", "a whole number from 0 to 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto line = ExpectRefused({{c.name, c.value}});
    EXPECT_EQ(line["error"], std::string(c.name) + "=\"" + c.value + "\": must be " + c.allowed);
  }
}

// Several refused settings: still one line, naming each of them.
TEST_F(RefusedSettingTest, SeveralBadValuesShareTheOneLine) {
  auto line =
      ExpectRefused({{"HEALTH_CHECK_STORES", "1"}, {"CLICKHOUSE_READ_TIMEOUT_SECONDS", "5m"}});
  const std::string& error = line["error"];
  EXPECT_THAT(error, HasSubstr("HEALTH_CHECK_STORES=\"1\": must be true or false"));
  EXPECT_THAT(
      error, HasSubstr("CLICKHOUSE_READ_TIMEOUT_SECONDS=\"5m\": must be " + std::string(kSeconds)));
}

// A password used as a strict setting's value shows nowhere, and the line is written at the
// level asked for, as any fatal line is.
TEST_F(RefusedSettingTest, ThePasswordsNeverShowAndTheLevelHolds) {
  auto line = ExpectRefused({{"COLLECTOR_ENABLED", "flase"}, {"LOG_LEVEL", "FATAL"}});
  EXPECT_EQ(line["error"], "COLLECTOR_ENABLED=\"flase\": must be true or false");

  // Above fatal: no line at all, and still status 2.
  testutil::Process quiet(COST_EXECUTABLE,
                          EnvWith({{"COLLECTOR_ENABLED", "flase"}, {"LOG_LEVEL", "disabled"}}));
  ASSERT_TRUE(quiet.started()) << quiet.error();
  EXPECT_EQ(quiet.Wait(), 2);
  EXPECT_EQ(quiet.Output(), "");
  EXPECT_FALSE(store_.Dialled());
}

// --help and --version come before the settings: a bad value does not stop them.
TEST_F(RefusedSettingTest, HelpIsPrintedWhateverTheSettings) {
  testutil::Process p(COST_EXECUTABLE, EnvWith({{"COLLECTOR_ENABLED", "flase"}}), {"--help"});
  ASSERT_TRUE(p.started()) << p.error();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Output(), HasSubstr("\n  COLLECTOR_ENABLED "));
  EXPECT_THAT(p.Output(), Not(HasSubstr("\"level\"")));
}

// The lenient settings keep their fallbacks: a LOG_LEVEL that names no level writes every
// level, debug included, and the service starts.
TEST(LenientSettingTest, ALogLevelThatNamesNoLevelWritesEveryLevel) {
  e2e::Service service({{"CLICKHOUSE_HOST", "127.0.0.1"},
                        {"CLICKHOUSE_PORT", std::to_string(testutil::FreePort())},
                        {"COLLECTOR_ENABLED", "false"},
                        {"LOG_LEVEL", "verbose"}});
  ASSERT_TRUE(service.Ready());
  const std::vector<std::string> lines = service.Lines();
  EXPECT_GE(e2e::IndexOf(lines, e2e::LogLine("debug", "Connection caps")), 0)
      << ::testing::PrintToString(lines);
}

}  // namespace
