// The registry served over HTTP and scraped by a real Prometheus: what Prometheus stores is
// what the process counted.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <string>

#include "pkg/httpserver/httpserver.h"
#include "pkg/metrics/metrics.h"
#include "pkg/metrics/process.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/prometheus_server.h"
#include "pkg/app/runtime.h"

namespace metrics {
namespace {

namespace asio = boost::asio;
using testutil::PrometheusServer;
using testutil::PromSample;

// A registry on its own listener; both live until the process ends, as a service's do.
struct Served {
  // Plain pointers with no destructor, because Serve() runs detached on an I/O thread and the
  // handler keeps using the registry after a Served local is gone.
  Registry* registry = new Registry();
  httpserver::Router* router = new httpserver::Router();
  httpserver::Server* server = nullptr;
  // Stays -1 when the constructor returns early. A constructor cannot use ASSERT_*, so the test
  // checks the port before it goes on.
  int port = -1;

  Served() {
    // The handler captures the registry pointer by value and not `this`, since the route outlives
    // the Served object.
    errors::Error err = router->Handle(
        "/metrics",
        [reg = registry](httpserver::Response& res, httpserver::Request&) -> coro::Task<void> {
          res.SetHeader("Content-Type", kContentType);
          res.Write(reg->Exposition());
          co_return;
        });
    if (err) {
      ADD_FAILURE() << err.Text();
      return;
    }
    // Port 0 lets the kernel pick a free port, so Port() is read only after Listen() has
    // succeeded.
    server = new httpserver::Server("127.0.0.1:0", *router);
    if ((err = server->Listen())) {
      ADD_FAILURE() << err.Text();
      return;
    }
    asio::co_spawn(app::IoThreads::Get().At(0), server->Serve(), asio::detached);
    port = server->Port();
  }
};

TEST(ScrapeTest, PrometheusStoresWhatTheProcessCounted) {
  Served served;
  ASSERT_GT(served.port, 0);
  Registry& reg = *served.registry;
  auto events = reg.AddCounter("test_events_total", "Events seen.", {"kind"});
  ASSERT_TRUE(events);
  // The observations below fall on either side of these bounds: 0.005 lands under 0.01, and 0.5
  // between 0.1 and 1.
  const double bounds[] = {0.01, 0.1, 1};
  auto latency = reg.AddHistogram("test_latency_seconds", "Latency.", {}, bounds);
  ASSERT_TRUE(latency);
  // An errors::Error converts to true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(AddProcessMetrics(reg));
  ASSERT_FALSE(AddBuildInfo(reg, "test_build_info", "9.9.9", "feedbeef"));
  Counter& a = (*events)->WithLabels({"a"});
  Histogram& h = (*latency)->WithLabels({});

  PrometheusServer prom("127.0.0.1:" + std::to_string(served.port));
  ASSERT_TRUE(prom.ok()) << prom.error();
  // `up` becomes 1 only after a successful scrape, so this shows the target is reachable before
  // any value is compared.
  ASSERT_TRUE(prom.WaitFor("up{job=\"cost\"}", PrometheusServer::AnyEquals(1))) << prom.error();

  // A counter moves between scrapes by what was counted.
  a.Increment(7);
  // Queries read what Prometheus has stored and not the live registry, so each change needs
  // another scrape before it can be seen.
  ASSERT_TRUE(prom.WaitForNextScrape()) << prom.error();
  auto first = prom.Query("test_events_total{kind=\"a\"}");
  ASSERT_TRUE(first) << prom.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].value, 7);
  // Counters are cumulative: 7 from before plus 5 now must be stored as 12.
  a.Increment(5);
  ASSERT_TRUE(prom.WaitForNextScrape()) << prom.error();
  auto second = prom.Query("test_events_total{kind=\"a\"}");
  ASSERT_TRUE(second) << prom.error();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].value, 12);

  // A histogram's count and buckets.
  for (int i = 0; i < 30; ++i) h.Observe(0.005);
  // Buckets are cumulative too: all 37 observations count in the total, but only the 30 of 0.005
  // are in le="0.01".
  for (int i = 0; i < 7; ++i) h.Observe(0.5);
  ASSERT_TRUE(prom.WaitForNextScrape()) << prom.error();
  auto count = prom.Query("test_latency_seconds_count");
  ASSERT_TRUE(count) << prom.error();
  ASSERT_EQ(count->size(), 1u);
  EXPECT_EQ((*count)[0].value, 37);
  auto low = prom.Query("test_latency_seconds_bucket{le=\"0.01\"}");
  ASSERT_TRUE(low) << prom.error();
  ASSERT_EQ(low->size(), 1u);
  EXPECT_EQ((*low)[0].value, 30);

  // The process series and the build information, as Prometheus parsed them.
  auto fds = prom.Query("process_open_fds");
  ASSERT_TRUE(fds) << prom.error();
  ASSERT_EQ(fds->size(), 1u);
  // The exact number varies, but the listening socket alone keeps it above zero.
  EXPECT_GT((*fds)[0].value, 0);
  auto build = prom.Query("test_build_info");
  ASSERT_TRUE(build) << prom.error();
  ASSERT_EQ(build->size(), 1u);
  EXPECT_EQ((*build)[0].labels["version"], "9.9.9");
  EXPECT_EQ((*build)[0].labels["revision"], "feedbeef");
  EXPECT_EQ((*build)[0].value, 1);

  // And promtool finds nothing to say about the answer Prometheus scraped.
  testutil::HttpClient c(served.port);
  // The empty line ends the request head; HTTP/1.1 requires the Host header.
  auto res = c.RoundTrip("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(res) << c.error();
  EXPECT_EQ(res->Header("Content-Type"), std::string(kContentType));
  EXPECT_EQ(testutil::PromtoolCheckMetrics(res->body), "");
}

}  // namespace
}  // namespace metrics
