#include "pkg/health/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "pkg/logger/logger_internal.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "pkg/testutil/process.h"

namespace health {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::IoLoop;

// The failing checks' log lines of this process are not what these tests look at.
[[maybe_unused]] const bool kQuietLog = [] {
  logger::internal::SetOutput(open("/dev/null", O_WRONLY | O_CLOEXEC));
  return true;
}();

// ---------------------------------------------------------------------------------------
// The probe handlers on a router of their own, in this process.

CheckFunc Result(std::string text) {
  return [text](Context) -> coro::Task<errors::Error> {
    co_return text.empty() ? errors::Error() : errors::New(text);
  };
}

struct Answer {
  int status;
  std::optional<std::string> content_type;
  std::string body;
};

Answer Serve(IoLoop& loop, httpserver::Router& router, std::string method, std::string path,
             std::string query = "") {
  httpserver::Response w;
  httpserver::Request r;
  r.method = method;
  r.path = path;
  r.raw_query = query;
  r.target = query.empty() ? path : path + "?" + query;
  loop.Run(router.Serve(w, r));
  return Answer{w.Status(), w.Header("Content-Type"), w.Body()};
}

struct ProbeCase {
  std::string what;
  std::vector<Config> checks;
  int liveness_status;
  std::string liveness_state;
  int readiness_status;
  std::string readiness_state;
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, StatusCodeFollowsTheReportAndTheBodyIsTheWholeReport) {
  const ProbeCase& tc = GetParam();
  IoLoop loop;
  auto h = *New();
  for (const Config& c : tc.checks) ASSERT_FALSE(loop.Run(h->Register(c)));
  httpserver::Router router;
  ASSERT_FALSE(router.Handle("/readiness", h->ReadinessHandler()));
  ASSERT_FALSE(router.Handle("/liveness", h->LivenessHandler()));

  for (const auto& [path, status, state] :
       {std::tuple{"/liveness", tc.liveness_status, tc.liveness_state},
        std::tuple{"/readiness", tc.readiness_status, tc.readiness_state}}) {
    // Any method, any query.
    for (std::string method : {"GET", "POST", "DELETE", "BREW"}) {
      SCOPED_TRACE(std::string(path) + " " + method);
      Answer a = Serve(loop, router, method, path, method == "POST" ? "verbose=1" : "");
      EXPECT_EQ(a.status, status);
      EXPECT_EQ(a.content_type, "application/json");
      EXPECT_THAT(a.body, StartsWith(R"({"status":")" + state + R"(","timestamp":")"));
      EXPECT_THAT(a.body, HasSubstr(R"("system":{"version":")"));
      EXPECT_THAT(a.body, testing::EndsWith("}}"));  // one document, no line feed
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ProbeTest,
    ::testing::Values(
        ProbeCase{"empty", {}, 200, "OK", 200, "OK"},
        ProbeCase{"skip_on_err_failure_is_partial_and_200",
                  {{.Name = "cache", .SkipOnErr = true, .Check = Result("down"), .Vital = true}},
                  200, "partially available", 200, "partially available"},
        ProbeCase{"vital_failure_is_503_on_both",
                  {{.Name = "db", .Check = Result("down"), .Vital = true}},
                  503, "unavailable", 503, "unavailable"},
        ProbeCase{"non_vital_failure_only_fails_readiness",
                  {{.Name = "db", .Check = Result("down")}, {.Name = "me", .Check = Result(""), .Vital = true}},
                  200, "OK", 503, "unavailable"},
        ProbeCase{"non_vital_skip_failure",
                  {{.Name = "db", .SkipOnErr = true, .Check = Result("down")}},
                  200, "OK", 200, "partially available"}),
    [](const auto& info) { return info.param.what; });

TEST(HandlerTest, UnavailableAnswerCarriesTheFullReportAndTheRequestContextReachesTheCheck) {
  IoLoop loop;
  auto h = *New();
  auto seen = std::make_shared<httpserver::Context*>(nullptr);
  ASSERT_FALSE(
      loop.Run(h->Register({.Name = "db", .Check = [seen](Context c) -> coro::Task<errors::Error> {
                              *seen = c.get();
                              co_return errors::New("dial \"db\": refused");
                            }})));
  httpserver::Response w;
  httpserver::Request r;
  r.method = "GET";
  r.path = r.target = "/readiness";
  loop.Run(h->ReadinessFunc(w, r));
  EXPECT_EQ(*seen, r.context.get());
  EXPECT_EQ(w.Status(), 503);
  EXPECT_THAT(w.Body(), MatchesRegex(R"(\{"status":"unavailable","timestamp":"[^"]+",)"
                                     R"("failures":\{"db":"dial \\"db\\": refused"\},)"
                                     R"("system":\{"version":"[^"]+","goroutines_count":[1-9][0-9]*,)"
                                     R"("total_alloc_bytes":[0-9]+,"heap_objects_count":[0-9]+,)"
                                     R"("alloc_bytes":[0-9]+\}\})"));
}

TEST(HandlerTest, OtherPathsAreTheRoutersNotFound) {
  IoLoop loop;
  auto h = *New();
  httpserver::Router router;
  ASSERT_FALSE(router.Handle("/readiness", h->ReadinessHandler()));
  ASSERT_FALSE(router.Handle("/liveness", h->LivenessHandler()));
  for (std::string path : {"/health", "/liveness/", "/readiness/x", "/Liveness", "/"}) {
    SCOPED_TRACE(path);
    Answer a = Serve(loop, router, "GET", path);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found\n");
  }
}

// The probe paths take one handler each on the default router, so Serve runs once per
// process; a second one returns the router's error instead of listening.
TEST(HandlerTest, ServeWhoseProbePathIsTakenReturnsTheRoutersErrorAndDoesNotListen) {
  auto first = *New();
  ASSERT_FALSE(httpserver::DefaultRouter().Handle("/readiness", first->ReadinessHandler()));
  const int port = testutil::FreePort();
  ASSERT_EQ(setenv("HEALTHCHECK_PORT", std::to_string(port).c_str(), 1), 0);
  IoLoop loop;
  const errors::Error err = loop.Run(HealthCheckServer().Serve({}));
  EXPECT_EQ(err.Text(), "multiple registrations for /readiness");
  testutil::HttpClient client(port);
  EXPECT_FALSE(client.ok()) << "something listens on the health port";
}

TEST(WriteReportTest, AnEncodingFailureAnswers500WithTheEncodersTextAndKeepsTheJsonType) {
  Check report;
  report.Status = Status::kUnavailable;
  report.Timestamp.time =
      absl::FromCivil(absl::CivilSecond(12000, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  auto encoded = Encode(report);
  ASSERT_FALSE(encoded.has_value());

  httpserver::Response w;
  WriteReport(w, report);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), encoded.error().Text() + "\n");
}

// ---------------------------------------------------------------------------------------
// The health server of the real service binary.

// The service with its cost API and stores pointed at free or closed loopback ports.
testutil::Env ServiceEnv(const std::string& health_port) {
  return {{"PORT", std::to_string(testutil::FreePort())},
          {"HEALTHCHECK_PORT", health_port},
          {"CLICKHOUSE_HOST", "127.0.0.1"},
          {"CLICKHOUSE_PORT", std::to_string(testutil::FreePort())},
          {"TZ", "UTC"}};
}

std::optional<testutil::HttpResponse> Probe(int port, const std::string& method,
                                            const std::string& target) {
  // The listener opens just after the info line; retry until it accepts.
  for (int attempt = 0; attempt < 200; ++attempt) {
    testutil::HttpClient c(port, 10s);
    if (!c.ok()) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    return c.RoundTrip(method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  return std::nullopt;
}

std::string InfoLine(int port) {
  return "Health check listening on http://0.0.0.0:" + std::to_string(port);
}

TEST(ServiceTest, BothProbesAnswerTheEmptyRegistrysReportAndOtherPathsAre404) {
  int port = testutil::FreePort();
  testutil::Process p(COST_EXECUTABLE, ServiceEnv(std::to_string(port)));
  ASSERT_TRUE(p.started()) << p.error();
  auto line = p.WaitForLine(InfoLine(port));
  ASSERT_TRUE(line) << "no info line";
  EXPECT_THAT(*line, StartsWith(R"({"level":"info",)"));

  for (std::string path : {"/liveness", "/readiness"}) {
    for (std::string method : {"GET", "PUT"}) {
      SCOPED_TRACE(method + " " + path);
      auto res = Probe(port, method, path);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->Header("Content-Type"), "application/json");
      EXPECT_THAT(res->body,
                  MatchesRegex(R"(\{"status":"OK","timestamp":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[^"]+Z",)"
                               R"("system":\{"version":"[^"]+","goroutines_count":[1-9][0-9]*,)"
                               R"("total_alloc_bytes":[1-9][0-9]*,"heap_objects_count":[1-9][0-9]*,)"
                               R"("alloc_bytes":[1-9][0-9]*\}\})"));
      EXPECT_THAT(res->body, Not(HasSubstr("failures")));
      EXPECT_THAT(res->body, Not(HasSubstr("redis_stats")));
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

TEST(ServiceTest, EmptyHealthPortMeansTheDefault11011) {
  {
    // Another program may hold 11011 on a shared machine.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), 11011), ec);
    if (ec) GTEST_SKIP() << "port 11011 is taken on this machine: " << ec.message();
  }
  testutil::Process p(COST_EXECUTABLE, ServiceEnv(""));
  ASSERT_TRUE(p.started()) << p.error();
  ASSERT_TRUE(p.WaitForLine(InfoLine(11011)));
  auto res = Probe(11011, "GET", "/liveness");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, StartsWith(R"({"status":"OK",)"));
}

TEST(ServiceTest, TakenHealthPortEndsTheProcessWithStatus1) {
  asio::io_context io;
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
  int port = taken.local_endpoint().port();
  testutil::Process p(COST_EXECUTABLE, ServiceEnv(std::to_string(port)));
  ASSERT_TRUE(p.started()) << p.error();
  // The cost API's port is free: only the health listener can end the process.
  auto status = p.Wait();
  ASSERT_TRUE(status) << "the service kept running";
  EXPECT_EQ(*status, 1);
  // The exit does not wait for the log writer, so the last lines may be missing; those that
  // made it out come in order: the info line, then the fatal line with the listener's error
  // as its only message.
  bool info = false;
  for (const std::string& l : p.Lines()) {
    if (l.find(InfoLine(port)) != std::string::npos) info = true;
    if (l.find(R"("level":"fatal")") != std::string::npos) {
      EXPECT_TRUE(info) << "fatal line without the info line before it";
      EXPECT_THAT(l, MatchesRegex(R"(\{"level":"fatal",("stack":"[^"]*",)?"message":"[^"]+",)"
                                  R"("time":"[^"]+","caller":"[^"]+server\.cpp:[0-9]+"\})"));
    }
  }
}

}  // namespace
}  // namespace health
