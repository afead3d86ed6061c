// The pieces of one liveness answer with the empty registry: the process metrics, a whole
// measurement that selects no check, and the encoding of the report.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "pkg/coro/task.h"
#include "pkg/health/health.h"

namespace {

void BM_NewSystemMetrics(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(health::NewSystemMetrics());
}
BENCHMARK(BM_NewSystemMetrics);

// Measurements one after another on one io_context, as one connection's probes run.
void BM_MeasureEmpty(benchmark::State& state) {
  auto h = *health::New();
  boost::asio::io_context io(1);
  for (auto _ : state) {
    boost::asio::co_spawn(
        io,
        [&]() -> coro::Task<void> {
          benchmark::DoNotOptimize(
              co_await h->Measure(health::Context(), health::GetLivenessCheck));
        },
        boost::asio::detached);
    io.run();
    io.restart();
  }
}
BENCHMARK(BM_MeasureEmpty);

void BM_EncodeReport(benchmark::State& state) {
  health::Check c;
  c.timestamp = timeutil::Now();
  c.system = health::NewSystemMetrics();
  for (auto _ : state) benchmark::DoNotOptimize(health::Encode(c));
}
BENCHMARK(BM_EncodeReport);

}  // namespace

BENCHMARK_MAIN();
