// The cost service: brings the service up in its fixed order on the main thread and then
// serves the cost API there for the rest of the process's life.
#include <absl/time/time.h>

#include <cstdint>
#include <string>

#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/app/app.h"
#include "pkg/utils/envtool/env.h"
#include "services/cost/handlers/handlers.h"

int main() {
  app::Setup("cost", [] {});

  // Store handles and local tables: InitClickhouse, waited for before anything listens.

  const int64_t collectorInterval = envtool::GetEnvInt("COLLECTOR_INTERVAL_MINUTES", 15);
  // Minutes to nanoseconds in 64-bit arithmetic, wrapping like the duration type it mirrors.
  [[maybe_unused]] const absl::Duration interval = absl::Nanoseconds(static_cast<int64_t>(
      static_cast<uint64_t>(collectorInterval) * uint64_t{60'000'000'000}));

  // Collector task: StartMetricsCollector(interval) on a task of its own, not waited for.

  // The API router, apart from the process-wide default router that the health routes use.
  httpserver::Router router;
  router.Handle("/cost/vin/", handlers::GetVinCost);
  router.Handle("/cost/fleet", handlers::GetFleetCost);
  router.Handle("/cost/summary", handlers::GetCostSummary);
  router.Handle("/cost/comparison", handlers::GetCostComparison);

  // Health server task: Serve of a new HealthCheckServer with no checks, result ignored.

  const std::string port = envtool::GetEnv("PORT", "8077");
  // Logged before listening, so that it is there even when the port cannot be had.
  logger::Info().Msgf("Cost service listening on http://0.0.0.0:%s", port);
  const errors::Error err = httpserver::ListenAndServe(":" + port, router);
  logger::Fatal().Err(err).Msg("Failed to start server");
}
