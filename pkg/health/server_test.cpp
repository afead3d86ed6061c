// The probe handlers and the health server's Serve, in this process. The health listener of
// the service binary is tested end to end in services/cost/e2e/health_e2e_test.cpp.
#include "pkg/health/server.h"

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

namespace health {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testutil::IoLoop;

// The failing checks' log lines of this process are not what these tests look at.
[[maybe_unused]] const bool kQuietLog = [] {
  // Runs during static initialization, before the first test; the lambda returns a value only so
  // that a namespace-scope variable can carry the call.
  logger::internal::SetOutput(open("/dev/null", O_WRONLY | O_CLOEXEC));
  return true;
}();

// ---------------------------------------------------------------------------------------
// The probe handlers on a router of their own, in this process.

CheckFunc Result(std::string text) {
  // Empty text gives the empty error, so the check passes; other text fails it with that text. The
  // coroutine reads the text from the closure, so the stored function must outlive each run.
  return [text](Context) -> coro::Task<errors::Error> {
    co_return text.empty() ? errors::Error() : errors::New(text);
  };
}

// Copied out of the Response, so it stays valid after Serve's local one is gone. The optional
// tells a missing header from an empty one.
struct Answer {
  int status;
  std::optional<std::string> content_type;
  std::string body;
};

// Drives the router without a socket: fills in the request by hand, runs the routed task to its
// end on the loop and copies out what the handler wrote. The target gets a question mark only with
// a query: "/liveness" and "verbose=1" give "/liveness?verbose=1".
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

// One set of checks and what each probe must answer. Status and state are given apart because 200
// goes with both "OK" and "partially available". The name becomes the test's suffix, so it must be
// unique and hold only letters, digits and underscores.
struct ProbeCase {
  std::string what;
  std::vector<Config> checks;
  int liveness_status;
  std::string liveness_state;
  int readiness_status;
  std::string readiness_state;
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

// Both probes are asked four times each on one registry, so the answer must also stay the same
// from one request to the next.
TEST_P(ProbeTest, StatusCodeFollowsTheReportAndTheBodyIsTheWholeReport) {
  const ProbeCase& tc = GetParam();
  IoLoop loop;
  auto h = *New();
  // An error is true when set, so ASSERT_FALSE demands that the registration succeeded.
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
      // Matched from the first byte with the closing quote included, so for "OK" the body must
      // begin {"status":"OK","timestamp":" and a longer state would not pass.
      EXPECT_THAT(a.body, StartsWith(R"({"status":")" + state + R"(","timestamp":")"));
      EXPECT_THAT(a.body, HasSubstr(R"("system":{"version":")"));
      EXPECT_THAT(a.body, testing::EndsWith("}}"));  // one document, no line feed
    }
  }
}

// The cases cross two flags of a failing check: vital decides whether liveness sees it,
// skip_on_err whether it lowers the state to partial or to unavailable. So "db" failing with
// neither flag leaves liveness at 200 and readiness at 503; with skip_on_err alone readiness stays
// at 200 but says "partially available".
INSTANTIATE_TEST_SUITE_P(
    Handlers, ProbeTest,
    ::testing::Values(
        ProbeCase{"empty", {}, 200, "OK", 200, "OK"},
        ProbeCase{"skip_on_err_failure_is_partial_and_200",
                  {{.name = "cache", .skip_on_err = true, .check = Result("down"), .vital = true}},
                  200,
                  "partially available",
                  200,
                  "partially available"},
        ProbeCase{"vital_failure_is_503_on_both",
                  {{.name = "db", .check = Result("down"), .vital = true}},
                  503,
                  "unavailable",
                  503,
                  "unavailable"},
        ProbeCase{"non_vital_failure_only_fails_readiness",
                  {{.name = "db", .check = Result("down")},
                   {.name = "me", .check = Result(""), .vital = true}},
                  200,
                  "OK",
                  503,
                  "unavailable"},
        ProbeCase{"non_vital_skip_failure",
                  {{.name = "db", .skip_on_err = true, .check = Result("down")}},
                  200,
                  "OK",
                  200,
                  "partially available"}),
    [](const auto& info) { return info.param.what; });

TEST(HandlerTest, UnavailableAnswerCarriesTheFullReportAndTheRequestContextStaysWithTheProbe) {
  IoLoop loop;
  auto h = *New();
  // Shared between the test and the check's closure; the optional stays empty if the check never
  // runs, which the assertion below catches.
  auto seen = std::make_shared<std::optional<Context>>();
  ASSERT_FALSE(
      loop.Run(h->Register({.name = "db", .check = [seen](Context c) -> coro::Task<errors::Error> {
                              *seen = c;
                              co_return errors::New("dial \"db\": refused");
                            }})));
  httpserver::Response w;
  httpserver::Request r;
  r.method = "GET";
  r.path = r.target = "/readiness";
  // Calls the handler method directly, without a router. It takes both objects by reference, so
  // they must outlive the run.
  loop.Run(h->ReadinessFunc(w, r));
  // The measurement's own context, bounded by the check's time-out (1 s by default): a
  // request that goes away stops no check another probe may share.
  ASSERT_TRUE(seen->has_value());
  EXPECT_TRUE((*seen)->deadline().has_value());
  // Cancelled only after the answer is complete: a context derived from the request's would turn
  // cancelled with it, even now.
  r.context.Cancel();
  EXPECT_FALSE((*seen)->Cancelled());
  EXPECT_EQ(w.Status(), 503);
  // The expression must match the whole body, so an added or reordered key fails. The quotes
  // around db come back escaped, as JSON needs. The goroutines count must be at least 1, while the
  // memory figures may be 0.
  EXPECT_THAT(w.Body(),
              MatchesRegex(R"(\{"status":"unavailable","timestamp":"[^"]+",)"
                           R"("failures":\{"db":"dial \\"db\\": refused"\},)"
                           R"("system":\{"version":"[^"]+","goroutines_count":[1-9][0-9]*,)"
                           R"("total_alloc_bytes":[0-9]+,"heap_objects_count":[0-9]+,)"
                           R"("alloc_bytes":[0-9]+\}\})"));
}

// Paths match exactly: a trailing slash, a longer path or another letter case finds no handler.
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
  // Takes the path on the process-wide router, and nothing here gives it back, so no later test in
  // this process can register it again.
  auto first = *New();
  ASSERT_FALSE(httpserver::DefaultRouter().Handle("/readiness", first->ReadinessHandler()));
  const int port = testutil::FreePort();
  IoLoop loop;
  // Serve registers "/readiness" before "/liveness", so the error names the first and the second
  // is never tried. Returning before the listen call is also what lets this run end.
  const errors::Error err = loop.Run(HealthCheckServer(std::to_string(port)).Serve({}));
  EXPECT_EQ(err.Text(), "multiple registrations for /readiness");
  testutil::HttpClient client(port);
  EXPECT_FALSE(client.ok()) << "something listens on the health port";
}

// The report is unavailable, which would answer 503 if it could be encoded, so the 500 shows that
// the encoder's failure outranks the report's own status.
TEST(WriteReportTest, AnEncodingFailureAnswers500WithTheEncodersTextAndKeepsTheJsonType) {
  Check report;
  report.status = Status::kUnavailable;
  // The five-digit year is what makes this report impossible to encode.
  report.timestamp.time =
      absl::FromCivil(absl::CivilSecond(12000, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  // Encoded here as well, so that the expected body comes from the encoder's own error and not
  // from a copy of its wording.
  auto encoded = Encode(report);
  ASSERT_FALSE(encoded.has_value());

  httpserver::Response w;
  WriteReport(w, report);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), encoded.error().Text() + "\n");
}

}  // namespace
}  // namespace health
