// Runs one collection cycle of the service against the stores named by the service's own
// settings (services/cost/config) and prints, on one line, its wall time and the memory it took:
//   cycle_ms=<ms> peak_above_idle_kb=<kB> idle_rss_kb=<kB>
// "Idle" is the process after start-up (handles open, tables created), just before the
// cycle; the peak is the resident set's high-water mark during the cycle. The service's
// log lines go to LOG_FILE (default /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <absl/time/clock.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/coro/task.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/logger_internal.h"
#include "pkg/app/runtime.h"
#include "services/cost/collector/collector.h"
#include "services/cost/config/config.h"
#include "services/cost/store/store.h"

namespace {

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

template <typename T>
T Await(coro::Task<T> task) {
  return boost::asio::co_spawn(app::IoThreads::Get().At(0), std::move(task),
                               boost::asio::use_future)
      .get();
}

}  // namespace

int main() {
  const char* log_file = std::getenv("LOG_FILE");
  const int log_fd =
      open(log_file != nullptr ? log_file : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
  logger::internal::SetOutput(log_fd);

  const config::Loaded settings = config::Load(config::ProcessEnvironment());
  if (errors::Error err = settings.Error()) {
    std::fprintf(stderr, "bench_collector_cycle: %s\n", err.Text().c_str());
    return 2;
  }
  logger::SetGlobalLevel(settings.config.log_level);
  const store::Store store = Await(store::InitClickhouse(settings.config.store));

  // Reset the high-water mark so that it covers the cycle only.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long idle = StatusKb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  // The window that ends now, whole seconds as the grid's are.
  const collector::DueWindow window{.end = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()))};
  (void)Await(collector::CollectMetrics(store, window, collector::Interval::FromMinutes(15),
                                        costmodel::PriceList{}));
  const auto end = std::chrono::steady_clock::now();
  const long peak = StatusKb("VmHWM");
  logger::internal::Flush();

  std::printf("cycle_ms=%.1f peak_above_idle_kb=%ld idle_rss_kb=%ld\n",
              std::chrono::duration<double, std::milli>(end - start).count(), peak - idle, idle);
  std::fflush(stdout);
  _exit(0);
}
