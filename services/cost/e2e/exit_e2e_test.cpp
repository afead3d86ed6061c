// The last lines of the service process: however it ends (SIGINT or SIGTERM, a listener
// that cannot have its port), the lines it queued before are on its standard output, and a
// standard output that nobody reads holds the exit up for about a second, not for ever.
// The stores point at a closed loopback port, so that every report fails at once with an
// error line of its own.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/process.h"
#include "services/cost/e2e/service.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ::testing::HasSubstr;
using testutil::Env;
using testutil::HttpClient;

// More than a 64 KiB pipe holds (each line carries an error, a VIN, a caller path), fewer
// than the log's ring: none is dropped, so every one must be written.
constexpr int kBurst = 600;

// Every failure line is written (no repeat limit), so that the burst fills the pipe and the
// ring; a test of the limit at the exit sets its own.
Env BaseEnv() {
  return {{"CLICKHOUSE_HOST", "127.0.0.1"},
          {"CLICKHOUSE_PORT", std::to_string(testutil::FreePort())},
          {"HEALTHCHECK_PORT", std::to_string(testutil::FreePort())},
          {"LOG_REPEAT_LIMIT", "0"}};
}

std::string BurstVin(int i) {
  char vin[16];
  std::snprintf(vin, sizeof vin, "BURST%05d", i);
  return vin;
}

// Waits until the log has been quiet for a moment, so that the lines of start-up tasks (the
// first collection cycle) are out before a test counts its own.
void WaitQuiet(const e2e::Service& service) {
  std::size_t seen = service.LogMark();
  for (int quiet = 0; quiet < 30;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = service.LogMark();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
}

// kBurst report requests, one after the other on one connection; each answers 500 once its
// error line is queued.
void SendBurst(int port) {
  HttpClient client(port);
  ASSERT_TRUE(client.ok()) << client.error();
  for (int i = 0; i < kBurst; ++i) {
    std::optional<testutil::HttpResponse> res =
        client.RoundTrip(e2e::Request("GET", "/cost/vin/" + BurstVin(i)));
    ASSERT_TRUE(res) << i << ": " << client.error();
    ASSERT_EQ(res->status, 500) << i;
  }
}

// The "vin" of every "Failed to get VIN cost" line, in log order. Every line must be JSON.
std::vector<std::string> FailedVins(const std::vector<std::string>& lines) {
  std::vector<std::string> vins;
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    EXPECT_FALSE(ec) << "not a JSON line: " << line;
    if (ec || !v.is_object()) continue;
    const json::object& o = v.as_object();
    const json::value* message = o.if_contains("message");
    const json::value* vin = o.if_contains("vin");
    if (message != nullptr && *message == "Failed to get VIN cost" && vin != nullptr &&
        vin->is_string()) {
      vins.emplace_back(vin->as_string());
    }
  }
  return vins;
}

// The "suppressed" counts of the "Failed to get VIN cost" lines the repeat limit left out.
int SuppressedVinFailures(const std::vector<std::string>& lines) {
  int suppressed = 0;
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    const json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const json::object& o = v.as_object();
    const json::value* message = o.if_contains("message");
    const json::value* count = o.if_contains("suppressed");
    if (message != nullptr && *message == "Failed to get VIN cost" && count != nullptr &&
        count->is_int64()) {
      suppressed += static_cast<int>(count->as_int64());
    }
  }
  return suppressed;
}

TEST(SignalExit, LinesQueuedJustBeforeTheSignalAreAllWritten) {
  std::vector<std::string> every;
  for (int i = 0; i < kBurst; ++i) every.push_back(BurstVin(i));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    e2e::Service service(BaseEnv());
    ASSERT_TRUE(service.Ready());
    WaitQuiet(service);
    // Nobody reads while the burst runs: the pipe fills and the rest of the lines wait in
    // the ring, as they do behind a slow log collector. Reading resumes with the signal.
    service.process().PauseOutput();
    SendBurst(service.port());
    service.process().Signal(sig);
    service.process().ResumeOutput();
    EXPECT_EQ(service.process().Wait(), 1);
    const std::vector<std::string> lines = service.Lines();
    EXPECT_EQ(FailedVins(lines), every);
    EXPECT_EQ(SuppressedVinFailures(lines), 0);
  }
}

// Under the default repeat limit the burst's lines past it are counted, not written, and the
// counts still pending when the signal comes are written before the exit: every failure is
// either a line of its own, in order from the first, or in a count.
TEST(SignalExit, TheRepeatLimitsPendingCountsAreWrittenBeforeTheExit) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Env env = BaseEnv();
    env.pop_back();  // LOG_REPEAT_LIMIT: the default of 10
    e2e::Service service(env);
    ASSERT_TRUE(service.Ready());
    WaitQuiet(service);
    SendBurst(service.port());
    service.process().Signal(sig);
    EXPECT_EQ(service.process().Wait(), 1);
    const std::vector<std::string> lines = service.Lines();
    const std::vector<std::string> written = FailedVins(lines);
    ASSERT_GE(written.size(), 10u);
    ASSERT_LT(written.size(), static_cast<std::size_t>(kBurst));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(written[i], BurstVin(i));
    EXPECT_EQ(static_cast<int>(written.size()) + SuppressedVinFailures(lines), kBurst);
  }
}

TEST(SignalExit, AStandardOutputNobodyReadsHoldsTheExitUpAboutOneSecond) {
  e2e::Service service(BaseEnv());
  ASSERT_TRUE(service.Ready());
  service.process().PauseOutput();
  SendBurst(service.port());
  const auto signalled = std::chrono::steady_clock::now();
  service.process().Signal(SIGTERM);
  // One second of waiting for the writer, and a wide margin for a loaded machine or a
  // sanitizer build: what this shows is that the wait ends, not how fast.
  const std::optional<int> status = service.process().Wait(std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_EQ(status, 1);
  EXPECT_LT(took, std::chrono::seconds(5));
  // The writer was indeed stuck: the lines still in the ring at the exit are lost.
  service.process().ResumeOutput();
  ASSERT_EQ(service.process().Wait(), 1);
  EXPECT_LT(FailedVins(service.Lines()).size(), static_cast<std::size_t>(kBurst));
}

// A port that another process's listener holds, on every interface, until the end of the
// test.
class TakenPort {
 public:
  TakenPort() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 0)) {}
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST(FatalExit, TheListenersLineIsThereOnEveryStart) {
  constexpr int kStarts = 50;
  TakenPort taken;
  const std::string port = std::to_string(taken.port());
  struct Case {
    const char* name;
    const char* variable;
    const char* before;   // the line logged just before listening
    const char* message;  // the fatal line's, empty for none
  };
  const Case cases[] = {
      {"cost API", "PORT", "Cost service listening on http://0.0.0.0:", "Failed to start server"},
      {"health", "HEALTHCHECK_PORT", "Health check listening on http://0.0.0.0:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int start = 0; start < kStarts; ++start) {
      Env env = {{"CLICKHOUSE_HOST", "127.0.0.1"},
                 {"CLICKHOUSE_PORT", std::to_string(testutil::FreePort())},
                 {"PORT", std::to_string(testutil::FreePort())},
                 {"HEALTHCHECK_PORT", std::to_string(testutil::FreePort())}};
      for (auto& [name, value] : env) {
        if (name == c.variable) value = port;
      }
      testutil::Process service(COST_EXECUTABLE, env);
      ASSERT_TRUE(service.started()) << service.error();
      ASSERT_EQ(service.Wait(), 1) << "start " << start;
      const std::vector<std::string> lines = service.Lines();
      int listening = -1, fatal = -1;
      for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        if (lines[i].find(std::string(c.before) + port + "\"") != std::string::npos) listening = i;
        if (lines[i].starts_with(R"({"level":"fatal")")) fatal = i;
      }
      ASSERT_GE(fatal, 0) << "start " << start << ": no fatal line in\n" << service.Output();
      // Every line before it made it out too.
      EXPECT_THAT(lines.front(), HasSubstr(R"("message":"initializing cost")"))
          << "start " << start;
      ASSERT_GE(listening, 0) << "start " << start;
      EXPECT_GT(fatal, listening) << "start " << start;
      EXPECT_THAT(lines[fatal], HasSubstr("Address already in use")) << "start " << start;
      if (*c.message != '\0') {
        EXPECT_THAT(lines[fatal], HasSubstr(std::string("\"message\":\"") + c.message + "\""));
      }
    }
  }
}

}  // namespace
