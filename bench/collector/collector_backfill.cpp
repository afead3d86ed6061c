// Runs the service's collector on the stores named by the service's own settings
// (services/cost/config), from an empty local store, until the back-fill is done: every window
// of the horizon that was due at start collected, none due any more. Prints on one line its
// wall time, the windows done and the memory it took:
//   backfill_ms=<ms> windows=<n> peak_above_idle_kb=<kB> idle_rss_kb=<kB>
// "Idle" is the process after start-up (handles open, tables created), just before the
// collector starts; the peak is the resident set's high-water mark over the whole back-fill.
// The service's log lines go to LOG_FILE (default /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "pkg/app/runtime.h"
#include "pkg/coro/context.h"
#include "pkg/coro/task.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/logger_internal.h"
#include "services/cost/collector/collector.h"
#include "services/cost/config/config.h"
#include "services/cost/store/store.h"
#include "services/cost/telemetry/telemetry.h"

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

// The value of the series named `series` (labels included) in a scrape of the service's own
// metrics; -1 when it is not there.
double Scraped(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

}  // namespace

int main() {
  const char* log_file = std::getenv("LOG_FILE");
  const int log_fd =
      open(log_file != nullptr ? log_file : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0644);
  logger::internal::SetOutput(log_fd);

  const config::Loaded settings = config::Load(config::ProcessEnvironment());
  if (errors::Error err = settings.Error()) {
    std::fprintf(stderr, "bench_collector_backfill: %s\n", err.Text().c_str());
    return 2;
  }
  logger::SetGlobalLevel(settings.config.log_level);
  const store::Store store =
      boost::asio::co_spawn(app::IoThreads::Get().At(0),
                            store::InitClickhouse(settings.config.store), boost::asio::use_future)
          .get();
  const collector::Schedule schedule{
      .interval = collector::Interval::FromMinutes(settings.config.collector.interval_minutes),
      .backfill = settings.config.collector.backfill};

  // Reset the high-water mark so that it covers the back-fill only.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long idle = StatusKb("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const coro::Context stop = coro::Context::Cancellable();
  std::future<void> loop = boost::asio::co_spawn(
      app::IoThreads::Get().At(0),
      collector::StartMetricsCollector(store, schedule, costmodel::PriceList{}, stop),
      boost::asio::use_future);
  // Done once the collector has read where it stands, has windows done and none due; a
  // failed attempt would leave its window due.
  double done = 0;
  for (;;) {
    const std::string text = telemetry::Registry().Exposition();
    done = Scraped(text, "cost_collector_windows_total{outcome=\"done\"}");
    if (done > 0 && Scraped(text, "cost_collector_windows_due") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto end = std::chrono::steady_clock::now();
  const long peak = StatusKb("VmHWM");
  stop.Cancel();
  loop.get();
  logger::internal::Flush();

  std::printf("backfill_ms=%.1f windows=%.0f peak_above_idle_kb=%ld idle_rss_kb=%ld\n",
              std::chrono::duration<double, std::milli>(end - start).count(), done, peak - idle,
              idle);
  std::fflush(stdout);
  _exit(0);
}
