// The cost service: brings the service up in its fixed order on the main thread and then
// serves the cost API there for the rest of the process's life.
#include <absl/time/time.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <string>
#include <utility>

#include "pkg/health/server.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/app/app.h"
#include "pkg/utils/app/runtime.h"
#include "pkg/utils/envtool/env.h"
#include "services/cost/handlers/handlers.h"
#include "services/cost/services/clickhouse.h"
#include "services/cost/services/collector.h"

int main() {
  app::Setup("cost", [] {});

  // Store handles and local tables: InitClickhouse, waited for before anything listens.
  boost::asio::co_spawn(app::IoThreads::Get().At(0), services::InitClickhouse(),
                        boost::asio::use_future)
      .get();

  const int64_t collectorInterval = envtool::GetEnvInt("COLLECTOR_INTERVAL_MINUTES", 15);
  // Minutes to nanoseconds in 64-bit arithmetic; a product that does not fit is an
  // interval the collector refuses (it then runs every 15 minutes).
  const absl::Duration interval = services::collectorIntervalOf(collectorInterval);

  // Collector task: StartMetricsCollector(interval) on a task of its own, not waited for.
  boost::asio::co_spawn(app::IoThreads::Get().Next(), services::StartMetricsCollector(interval),
                        boost::asio::detached);

  // The API router, apart from the process-wide default router that the health routes use.
  httpserver::Router router;
  const std::pair<const char*, httpserver::Handler> routes[] = {
      {"/cost/vin/", handlers::GetVinCost},
      {"/cost/fleet", handlers::GetFleetCost},
      {"/cost/summary", handlers::GetCostSummary},
      {"/cost/comparison", handlers::GetCostComparison},
  };
  for (const auto& [pattern, handler] : routes) {
    // Only a malformed or repeated pattern fails, which the table above cannot hold.
    if (errors::Error err = router.Handle(pattern, handler)) {
      logger::Fatal().Err(err).Msg("Failed to register route");
    }
  }

  // Health server task: Serve of a new HealthCheckServer with no checks, result ignored.
  static health::HealthCheckServer healthServer;
  boost::asio::co_spawn(app::IoThreads::Get().Next(), healthServer.Serve({}), boost::asio::detached);

  const std::string port = envtool::GetEnv("PORT", "8077");
  // Logged before listening, so that it is there even when the port cannot be had.
  logger::Info().Msgf("Cost service listening on http://0.0.0.0:%s", port);
  const errors::Error err = httpserver::ListenAndServe(":" + port, router);
  logger::Fatal().Err(err).Msg("Failed to start server");
}
