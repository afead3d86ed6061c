// The binary's command line as a user meets it: --help, --version and a wrong argument, run
// as child processes. None of them may start the service: no log line, no listener, no
// connection to a store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/process.h"
#include "services/cost/e2e/service.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct CliRun {
  int status = -1;
  std::string out;  // standard output, or standard error when asked for
};

// Runs the binary with `args`; with `stderr_only` its standard error comes back instead of
// its standard output (through a shell that swaps them).
CliRun RunCost(const std::vector<std::string>& args, const testutil::Env& env, bool stderr_only) {
  std::vector<std::string> argv = args;
  std::string program = COST_EXECUTABLE;
  if (stderr_only) {
    std::string cmd = "exec \"$0\"";
    for (std::size_t i = 0; i < args.size(); ++i) cmd += " \"$" + std::to_string(i + 1) + "\"";
    argv.insert(argv.begin(), {"-c", cmd + " 2>&1 >/dev/null", program});
    program = "/bin/sh";
  }
  testutil::Process p(program, env, argv);
  CliRun r;
  if (!p.started()) return r;
  r.status = p.Wait(std::chrono::seconds(10)).value_or(-1);
  for (const std::string& line : p.Lines()) r.out += line + "\n";
  return r;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(store_.port(), 0);
    env_ = {{"PORT", std::to_string(port_)},
            {"HEALTHCHECK_PORT", std::to_string(health_)},
            {"CLICKHOUSE_HOST", "127.0.0.1"},
            {"CLICKHOUSE_PORT", std::to_string(store_.port())},
            {"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"},
            {"REMOTE_CLICKHOUSE_PORT", std::to_string(store_.port())}};
  }
  // Nothing was started: no store dialled, both ports still free.
  void ExpectNothingStarted() {
    EXPECT_FALSE(store_.Dialled()) << "the store was dialled";
    EXPECT_TRUE(e2e::PortFree(port_)) << "PORT was taken";
    EXPECT_TRUE(e2e::PortFree(health_)) << "HEALTHCHECK_PORT was taken";
  }

  e2e::StoreStandIn store_;
  int port_ = testutil::FreePort();
  int health_ = testutil::FreePort();
  testutil::Env env_;
};

TEST_F(CliTest, VersionPrintsOneLineAndStartsNothing) {
  const CliRun r = RunCost({"--version"}, env_, false);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(
      std::regex_match(r.out, std::regex(R"(cost \d+\.\d+\.\d+ \(revision [0-9a-z-]+\)\n)")))
      << r.out;
  ExpectNothingStarted();
}

TEST_F(CliTest, HelpListsTheSettingsAndStartsNothing) {
  for (const std::string flag : {"--help", "-h"}) {
    const CliRun r = RunCost({flag}, env_, false);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_THAT(r.out, StartsWith("Usage: cost [-h | --help | --version]\n")) << flag;
    EXPECT_THAT(r.out, HasSubstr("\n  HEALTH_CHECK_STORES ")) << flag;
    EXPECT_EQ(r.out.find("{\"level\""), std::string::npos) << flag << ": a log line: " << r.out;
  }
  ExpectNothingStarted();
}

TEST_F(CliTest, AnyOtherArgumentFailsWithStatusTwoOnStandardError) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-v"}, {"--port=8077"}, {"serve"}, {"-h", "now"}}) {
    const std::string shown = args.size() == 1 ? args[0] : args[1];
    const CliRun err = RunCost(args, env_, true);
    EXPECT_EQ(err.status, 2) << shown;
    EXPECT_THAT(err.out, HasSubstr("unexpected argument \"" + shown + "\"")) << shown;
    const CliRun out = RunCost(args, env_, false);
    EXPECT_EQ(out.status, 2) << shown;
    EXPECT_EQ(out.out, "") << shown << ": standard output should stay empty";
  }
  ExpectNothingStarted();
}

}  // namespace
