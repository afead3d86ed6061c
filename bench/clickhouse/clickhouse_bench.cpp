// One measured operation of our ClickHouse client, for bench/clickhouse/run:
//
//   clickhouse_bench insert ADDR TABLE ROWS   one batch of ROWS cost samples
//   clickhouse_bench select ADDR TABLE        every row, scanned into typed targets
//
// Prints "ms=<wall time of the operation>", and for insert "peak_bytes=<growth of the
// process's peak resident memory during the insert>" and "raw_bytes=<size of the column
// data on the wire>". The rows are generated before the clock starts, as the peer's rows
// come from a file made beforehand.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/coro/task.h"

namespace {

namespace asio = boost::asio;
using timeutil::Instant;

struct Sample {
  std::string vin;
  Instant ts;
  double cpu, mem, cloud, onprem;
  uint32_t pods;
};

// The same rows as the peer's input file (see run): VIN from the row number, one
// collection instant, costs derived from the number.
std::vector<Sample> MakeSamples(std::size_t n) {
  std::vector<Sample> rows;
  rows.reserve(n);
  const Instant ts{absl::FromUnixSeconds(1709251200), timeutil::UTCZone()};
  for (std::size_t i = 0; i < n; ++i) {
    char vin[24];
    std::snprintf(vin, sizeof vin, "VIN%014zu", i);
    const double x = static_cast<double>(i % 1000);
    rows.push_back({vin, ts, x / 100, x / 50, x / 10000, x / 20000, 1});
  }
  return rows;
}

long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

coro::Task<int> Insert(std::shared_ptr<clickhouse::Conn> conn, std::string table, std::size_t n) {
  const std::vector<Sample> rows = MakeSamples(n);
  std::size_t raw = 0;
  for (const Sample& s : rows) raw += 1 + s.vin.size() + 4 + 4 * 8 + 4;
  // Peak memory from here on: reset the high-water mark to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long base_kb = StatusKB("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  auto batch = co_await conn->PrepareBatch("INSERT INTO " + table);
  if (!batch) {
    std::cerr << batch.error().Text() << "\n";
    co_return 1;
  }
  for (const Sample& s : rows) {
    if (auto e = batch->Append(
            {std::string_view(s.vin), s.ts, s.cpu, s.mem, s.cloud, s.onprem, s.pods})) {
      std::cerr << e.Text() << "\n";
      co_return 1;
    }
  }
  const double append_ms = Ms(start);
  if (auto e = co_await batch->Send()) {
    std::cerr << e.Text() << "\n";
    co_return 1;
  }
  const double ms = Ms(start);
  const long peak_kb = StatusKB("VmHWM:");
  std::cout << "ms=" << ms << "\nappend_ms=" << append_ms
            << "\npeak_bytes=" << (peak_kb - base_kb) * 1024 << "\nraw_bytes=" << raw << "\n";
  co_return 0;
}

coro::Task<int> Select(std::shared_ptr<clickhouse::Conn> conn, std::string table) {
  const auto start = std::chrono::steady_clock::now();
  auto rows = co_await conn->Query(
      "SELECT vin, timestamp, cpu_cores, memory_gb, cloud_cost_usd, onprem_cost_usd, pod_count "
      "FROM " +
      table);
  if (!rows) {
    std::cerr << rows.error().Text() << "\n";
    co_return 1;
  }
  Sample s;
  std::size_t n = 0;
  double check = 0;
  while (co_await rows->Next()) {
    if (auto e = rows->Scan({&s.vin, &s.ts, &s.cpu, &s.mem, &s.cloud, &s.onprem, &s.pods})) {
      std::cerr << e.Text() << "\n";
      co_return 1;
    }
    check += s.cloud + static_cast<double>(s.vin.size());
    ++n;
  }
  if (rows->Err()) {
    std::cerr << rows->Err().Text() << "\n";
    co_return 1;
  }
  std::cout << "ms=" << Ms(start) << "\nrows=" << n << "\ncheck=" << check << "\n";
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: clickhouse_bench insert|select ADDR TABLE [ROWS]\n";
    return 2;
  }
  const std::string mode = argv[1];
  clickhouse::Options o;
  o.addr = argv[2];
  auto conn = clickhouse::Conn::Open(o);
  if (!conn) return 1;
  asio::io_context ctx(1);
  int rc = 1;
  auto task = mode == "insert" ? Insert(*conn, argv[3], argc > 4 ? std::stoul(argv[4]) : 1000000)
                               : Select(*conn, argv[3]);
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, int r) { rc = e ? 1 : r; });
  ctx.run();
  return rc;
}
