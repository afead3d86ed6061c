// The health listener of the service binary: both probes answer the empty registry's report,
// an empty HEALTHCHECK_PORT means 11011, and a health port that is taken ends the process.
// The stores point at a closed loopback port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/netns.h"
#include "services/cost/e2e/service.h"

namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

testutil::Env ServiceEnv(const std::string& health_port) {
  return {{"HEALTHCHECK_PORT", health_port},
          {"CLICKHOUSE_HOST", "127.0.0.1"},
          {"CLICKHOUSE_PORT", std::to_string(testutil::FreePort())},
          {"TZ", "UTC"}};
}

std::string InfoLine(int port) {
  return "Health check listening on http://0.0.0.0:" + std::to_string(port);
}

// One request to the health port, on a connection of its own.
std::optional<testutil::HttpResponse> Probe(int port, const std::string& method,
                                            const std::string& target) {
  testutil::HttpClient c(port, std::chrono::seconds(10));
  if (!c.ok()) return std::nullopt;
  return c.RoundTrip(e2e::Request(method, target));
}

TEST(HealthE2ETest, BothProbesAnswerTheEmptyRegistrysReportAndOtherPathsAre404) {
  const int port = testutil::FreePort();
  e2e::Service service(ServiceEnv(std::to_string(port)));
  ASSERT_TRUE(service.process().started()) << service.process().error();
  auto line = service.process().WaitForLine(InfoLine(port));
  ASSERT_TRUE(line) << "no info line";
  EXPECT_THAT(*line, StartsWith(R"({"level":"info",)"));
  ASSERT_TRUE(e2e::WaitListening(port, service.process()));

  for (std::string path : {"/liveness", "/readiness"}) {
    for (std::string method : {"GET", "PUT"}) {
      SCOPED_TRACE(method + " " + path);
      auto res = Probe(port, method, path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->Header("Content-Type"), "application/json");
      EXPECT_THAT(
          res->body,
          MatchesRegex(R"(\{"status":"OK","timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[^"]+Z",)"
                       R"("system":\{"version":"[^"]+","goroutines_count":[1-9][0-9]*,)"
                       R"("total_alloc_bytes":[1-9][0-9]*,"heap_objects_count":[1-9][0-9]*,)"
                       R"("alloc_bytes":[1-9][0-9]*\}\})"));
      EXPECT_THAT(res->body, Not(HasSubstr("failures")));
      EXPECT_THAT(res->body, Not(HasSubstr("redis_stats")));
      // A probe's answer is of its moment: never kept, never sniffed.
      EXPECT_EQ(res->Header("Cache-Control"), "no-store");
      EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
    }
  }
  for (std::string path : {"/health", "/liveness/", "/readiness?x", "/cost/fleet"}) {
    SCOPED_TRACE(path);
    auto res = Probe(port, "GET", path);
    ASSERT_TRUE(res);
    if (path == "/readiness?x") {
      EXPECT_EQ(res->status, 200);  // the query does not matter
      continue;
    }
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
  }
}

// In a network namespace of the service's own (this thread joins it), where 11011 is free
// whatever holds it on the machine.
TEST(HealthE2ETest, EmptyHealthPortMeansTheDefault11011) {
  testutil::OwnNetwork net;
  if (net.not_permitted()) GTEST_SKIP() << net.error();
  ASSERT_TRUE(net.ok()) << net.error();
  e2e::Service service(ServiceEnv(""));
  ASSERT_TRUE(service.process().started()) << service.process().error();
  ASSERT_TRUE(service.process().WaitForLine(InfoLine(11011)));
  ASSERT_TRUE(e2e::WaitListening(11011, service.process()));
  auto res = Probe(11011, "GET", "/liveness");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, StartsWith(R"({"status":"OK",)"));
}

TEST(HealthE2ETest, TakenHealthPortEndsTheProcessWithStatus1) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  const int port = taken.local_endpoint().port();
  e2e::Service service(ServiceEnv(std::to_string(port)));
  testutil::Process& p = service.process();
  ASSERT_TRUE(p.started()) << p.error();
  // The cost API's port is free: only the health listener can end the process.
  auto status = p.Wait();
  ASSERT_TRUE(status) << "the service kept running";
  EXPECT_EQ(*status, 1);
  // The exit waits for the log writer: the info line, then the fatal line with the
  // listener's error as its only message.
  bool info = false, fatal = false;
  for (const std::string& l : p.Lines()) {
    if (l.find(InfoLine(port)) != std::string::npos) info = true;
    if (l.find(R"("level":"fatal")") != std::string::npos) {
      fatal = true;
      EXPECT_TRUE(info) << "fatal line without the info line before it";
      EXPECT_THAT(l, MatchesRegex(R"(\{"level":"fatal",("stack":"[^"]*",)?"error":"[^"]+",)"
                                  R"("time":"[^"]+","caller":"[^"]+server\.cpp:[0-9]+"\})"));
    }
  }
  EXPECT_TRUE(fatal) << p.Output();
}

}  // namespace
