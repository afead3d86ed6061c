// A throwaway Prometheus for tests: Debian's prometheus in a fresh temporary folder, on a
// free loopback port, scraping one target's /metrics at a short interval, stopped (and its
// folder removed) when the object goes away.
//
//   testutil::PrometheusServer prom("127.0.0.1:" + std::to_string(health_port));
//   ASSERT_TRUE(prom.ok()) << prom.error();
//   auto up = prom.WaitFor("up", testutil::PrometheusServer::AnyEquals(1));
//   ASSERT_TRUE(up) << prom.error();
//
// And promtool's own check of an exposition text:
//
//   EXPECT_EQ(testutil::PromtoolCheckMetrics(text), "");
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/testutil/process.h"

namespace testutil {

// One element of an instant vector.
struct PromSample {
  std::map<std::string, std::string> labels;  // "__name__" included when the series has one
  double value = 0;
  double timestamp = 0;  // of the evaluation, in Unix seconds
};

class PrometheusServer {
 public:
  using Accept = std::function<bool(const std::vector<PromSample>&)>;

  // Starts Prometheus scraping http://`target`/metrics (target "host:port") every
  // `interval`, and waits until it is ready. A failure to start is reported as a test
  // failure and ok() is false.
  explicit PrometheusServer(std::string target,
                            std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Stops Prometheus and removes its folder.
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  bool ok() const { return process_ != nullptr; }
  int port() const { return port_; }
  // What went wrong last.
  const std::string& error() const { return error_; }

  // The instant vector `promql` evaluates to now; absent (see error()) when the query fails
  // or its result is not a vector.
  std::optional<std::vector<PromSample>> Query(std::string_view promql);
  // Evaluates `promql` every 100 ms until `accept` holds for the result, and returns that
  // result; absent when `timeout` passes first (error() then shows the last result).
  std::optional<std::vector<PromSample>> WaitFor(
      std::string_view promql, const Accept& accept,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until Prometheus has finished a scrape that started after this call, so that
  // what the target did before the call is in the stored samples.
  bool WaitForNextScrape(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Accepts a vector that has a sample equal to `value`.
  static Accept AnyEquals(double value);
  // Accepts a vector with one sample whose value satisfies `pred`.
  static Accept One(std::function<bool(double)> pred);

 private:
  // The body of GET `path_and_query`, or absent (see error()).
  std::optional<std::string> Get(const std::string& path_and_query);

  std::string dir_;
  int port_ = 0;
  std::string error_;
  std::unique_ptr<Process> process_;
};

// Runs `promtool check metrics` on `exposition` and returns what it printed, with its exit
// status when that was not 0 ("" for an exposition it finds nothing to say about).
std::string PromtoolCheckMetrics(std::string_view exposition);

// `s` percent-encoded for a URL's query (every byte but the unreserved ones).
std::string QueryEscape(std::string_view s);

}  // namespace testutil
