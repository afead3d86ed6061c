// The peer of the per-VIN answer in bench/api/run: our own client sending the service's
// per-VIN statement in a loop, with nothing around it.
//
//   api_vin_loop ADDR VIN FROM TO CONCURRENCY SECONDS
//
// CONCURRENCY coroutines, spread over the service's I/O threads as its connections are,
// share one handle with the service's pool settings; each runs the statement for VIN over
// FROM..TO (unix seconds, rendered as the service renders local instants) and scans the
// row into the service's targets, again and again, for SECONDS. Prints "answers=<count>
// seconds=<measured wall time>"; a failed statement ends the program with status 1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/coro/task.h"
#include "pkg/app/runtime.h"

namespace {

constexpr char kStatement[] =
    "SELECT\nvin,\nmin(timestamp) as start_time,\nmax(timestamp) as end_time,\n"
    "sum(cloud_cost_usd) as total_cloud_cost,\nsum(onprem_cost_usd) as total_onprem_cost,\n"
    "avg(cpu_cores) as avg_cpu,\navg(memory_gb) as avg_memory,\ncount() as samples\n"
    "FROM vin_cost_metrics\nWHERE vin = ? AND timestamp BETWEEN ? AND ?\n"
    "AND timestamp GLOBAL NOT IN (SELECT window_end FROM vin_cost_windows "
    "WHERE window_end BETWEEN ? AND ? GROUP BY window_end HAVING countIf(state = 'done') = 0)\n"
    "GROUP BY vin";

coro::Task<bool> Loop(clickhouse::Conn& conn, std::string vin, timeutil::Instant from,
                      timeutil::Instant to, std::chrono::steady_clock::time_point end,
                      std::atomic<uint64_t>& answers) {
  std::string v, out_vin;
  timeutil::Instant start, last;
  double cloud = 0, onprem = 0, cpu = 0, mem = 0;
  uint64_t samples = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<clickhouse::Param> args{clickhouse::Param(vin), clickhouse::Param(from),
                                        clickhouse::Param(to), clickhouse::Param(from),
                                        clickhouse::Param(to)};
    clickhouse::Row row = co_await conn.QueryRow(kStatement, std::move(args));
    if (auto err = row.Scan({&out_vin, &start, &last, &cloud, &onprem, &cpu, &mem, &samples})) {
      std::fprintf(stderr, "api_vin_loop: %s\n", std::string(err.Text()).c_str());
      co_return false;
    }
    answers.fetch_add(1, std::memory_order_relaxed);
  }
  co_return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: api_vin_loop ADDR VIN FROM TO CONCURRENCY SECONDS\n");
    return 2;
  }
  clickhouse::Options options;
  options.addr = argv[1];
  auto conn = clickhouse::Conn::Open(options);
  if (!conn) return 2;
  const timeutil::Instant from{absl::FromUnixSeconds(std::atoll(argv[3])), timeutil::LocalZone()};
  const timeutil::Instant to{absl::FromUnixSeconds(std::atoll(argv[4])), timeutil::LocalZone()};
  const int concurrency = std::atoi(argv[5]);
  const double seconds = std::atof(argv[6]);

  std::atomic<uint64_t> answers{0};
  app::IoThreads& threads = app::IoThreads::Get();
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::vector<std::future<bool>> loops;
  for (int i = 0; i < concurrency; ++i) {
    loops.push_back(boost::asio::co_spawn(
        threads.Next(), Loop(**conn, argv[2], from, to, end, answers), boost::asio::use_future));
  }
  bool ok = true;
  for (auto& f : loops) ok = f.get() && ok;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("answers=%llu seconds=%.3f\n", static_cast<unsigned long long>(answers.load()), took);
  std::fflush(stdout);
  // The I/O threads never stop: end the process here.
  std::_Exit(ok ? 0 : 1);
}
