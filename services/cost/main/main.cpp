// The cost service: brings the service up in its fixed order on the main thread and then
// serves the cost API there for the rest of the process's life.
#include <absl/strings/str_cat.h>
#include <absl/time/time.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/auth/bearer.h"
#include "pkg/buildinfo/buildinfo.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/health/health.h"
#include "pkg/health/server.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/observer.h"
#include "pkg/app/app.h"
#include "pkg/app/memory.h"
#include "pkg/app/runtime.h"
#include "pkg/tls/tls.h"
#include "services/cost/collector/collector.h"
#include "services/cost/config/config.h"
#include "services/cost/costmodel/pricelist.h"
#include "services/cost/handlers/handlers.h"
#include "services/cost/main/cli.h"
#include "services/cost/store/store.h"
#include "services/cost/telemetry/telemetry.h"

namespace {

// How often every process reads the state of the store that the reports follow.
constexpr absl::Duration kStoreStateEvery = absl::Seconds(5);

// How long a store check may take, slot wait and dial included; the ping holds no slot past it.
constexpr absl::Duration kStoreCheckTimeout = absl::Seconds(2);

// The checks own their copy of the store (a coroutine parameter lives in its frame): a
// measurement drops a check's result after its time-out but never the check itself.
coro::Task<errors::Error> PingLocal(store::Store store) {
  co_return co_await store.PingLocal(kStoreCheckTimeout);
}
coro::Task<errors::Error> PingRemote(store::Store store) {
  co_return co_await store.PingRemote(kStoreCheckTimeout);
}

// The readiness checks of HEALTH_CHECK_STORES=true: the local store decides readiness (every
// report needs it); the remote one only degrades it to "partially available" (reports go on,
// collections fail). Neither is vital: liveness never follows a store. Off, the registry
// stays empty: every replica shares the one local store, so its outage would take all of
// them out of service at once.
std::vector<health::Config> StoreChecks(const store::Store& store, bool check_stores) {
  if (!check_stores) return {};
  health::Config local{.name = "local_store", .timeout = kStoreCheckTimeout};
  local.check = [store](health::Context) { return PingLocal(store); };
  health::Config remote{.name = "remote_store", .timeout = kStoreCheckTimeout, .skip_on_err = true};
  remote.check = [store](health::Context) { return PingRemote(store); };
  return {std::move(local), std::move(remote)};
}

// Descriptors kept for the stores' pools and dials, the log, the I/O threads' own and what
// the process opens now and then (/proc for its metrics).
constexpr std::uint64_t kReservedFiles = 256;
// The health listener's share: probes and scrapes need a few connections, never thousands.
constexpr std::uint64_t kMaxHealthConnections = 1024;

struct ListenerLimits {
  httpserver::Limits api;
  httpserver::Limits health;
};

// Both listeners' limits: the time-outs `limits` has, and caps. The open-file limit, which the
// service raises to the hard limit, is shared so that a flood of either listener leaves
// descriptors for the other one and for the stores: the health listener gets a sixteenth (at
// most 1024), the stores a fixed reserve, the API the rest.
ListenerLimits MakeListenerLimits(const httpserver::Limits& limits) {
  ListenerLimits l{limits, limits};
  const std::uint64_t files = httpserver::RaiseOpenFileLimit();
  if (files == 0) return l;  // unknown: no caps, as before
  const std::uint64_t health = std::clamp<std::uint64_t>(files / 16, 16, kMaxHealthConnections);
  const std::uint64_t api =
      files > kReservedFiles + health + 16 ? files - kReservedFiles - health : 16;
  l.api.max_connections = api;
  l.health.max_connections = health;
  logger::Debug()
      .Int("open_files", static_cast<std::int64_t>(files))
      .Int("api_connections", static_cast<std::int64_t>(api))
      .Int("health_connections", static_cast<std::int64_t>(health))
      .Msg("Connection caps");
  return l;
}

// Ends the start-up as a refused setting does: `variable` names what to mend.
[[noreturn]] void InvalidSetting(std::string_view variable, const errors::Error& err) {
  logger::Fatal(2).Err(errors::Wrap(err, variable)).Msg("Invalid setting");
  std::abort();  // not reached: a fatal line ends the process
}

// The TLS context of the store whose variables start with `prefix` ("" or "REMOTE_"), when
// it speaks TLS; a file that does not make one ends the start-up.
std::shared_ptr<tls::Context> StoreTls(std::string_view prefix, const config::StoreTls& settings) {
  if (!settings.secure) return nullptr;
  auto ctx = tls::MakeClientContext(settings.files);
  if (!ctx) {
    const char* file = ctx.error().file == tls::File::kCa     ? "CLICKHOUSE_CA_FILE"
                       : ctx.error().file == tls::File::kCert ? "CLICKHOUSE_CERT_FILE"
                                                              : "CLICKHOUSE_KEY_FILE";
    InvalidSetting(absl::StrCat(std::string(prefix), file), ctx.error().error);
  }
  return *ctx;
}

// What the service reads again while it runs, looked at every 5 s and on SIGHUP; a change
// that cannot be used leaves what is in force and says why.
void ReloadWhileRunning(std::shared_ptr<auth::TokenFile> tokens,
                        std::shared_ptr<tls::ServerCredentials> certificate) {
  if (!tokens && !certificate) return;
  app::LookEveryAndOnHangup(absl::Seconds(5), [tokens, certificate] {
    if (tokens) {
      const auth::TokenFile::Refresh r = tokens->Reload();
      if (r.error) {
        logger::Error().Err(r.error).Msg("Failed to reload the API tokens, the ones in force stay");
      } else if (r.reloaded) {
        logger::Info()
            .Int("tokens", static_cast<std::int64_t>(tokens->Count()))
            .Msg("API tokens reloaded");
      }
    }
    if (certificate) {
      const tls::ServerCredentials::Refresh r = certificate->Reload();
      if (r.error) {
        logger::Error().Err(r.error).Msg(
            "Failed to reload the API certificate, the one in force stays");
      } else if (r.reloaded) {
        logger::Info().Msg("API certificate reloaded");
      }
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: --help and --version must start nothing, not even the logger.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (const cli::Outcome o = cli::Parse(args, buildinfo::Version(), buildinfo::Revision());
      !o.serve) {
    std::fputs(o.out.c_str(), stdout);
    std::fputs(o.err.c_str(), stderr);
    std::fflush(nullptr);
    return o.status;
  }

  // Every setting, read before anything starts; nothing logs yet.
  const config::Loaded loaded = config::Load(config::ProcessEnvironment());
  const config::Config& settings = loaded.config;

  // Before the logger's thread and the I/O threads: an arena, once made, stays.
  (void)app::BoundMallocArenas(app::IoThreads::DefaultSize(), settings.heap.malloc_arena_max,
                               settings.heap.glibc_tunables);

  // Before the first line, so that every line is counted and written at the level asked
  // for. A refused setting is that first line: it ends the start-up before any store is
  // dialled or port bound, with the status of a bad argument.
  logger::SetObserver(&telemetry::LogObserver());
  logger::SetGlobalLevel(settings.log_level);
  logger::SetRepeatLimit(settings.log_repeat_limit);
  if (errors::Error err = loaded.Error()) logger::Fatal(2).Err(err).Msg("Invalid setting");

  // What the files of the settings hold, read once now; files that cannot be used end the
  // start-up as a refused setting does, before any store is dialled or port bound.
  store::StoreConfig store_config = settings.store;
  store_config.local.tls = StoreTls("", settings.local_tls);
  store_config.remote.tls = StoreTls("REMOTE_", settings.remote_tls);
  std::shared_ptr<auth::TokenFile> tokens;
  if (!settings.api_tokens_file.empty()) {
    auto loaded_tokens = auth::TokenFile::Load(settings.api_tokens_file);
    if (!loaded_tokens) InvalidSetting("API_TOKENS_FILE", loaded_tokens.error());
    tokens = std::move(*loaded_tokens);
  }
  std::shared_ptr<tls::ServerCredentials> certificate;
  if (!settings.api_tls.cert_file.empty()) {
    auto loaded_certificate = tls::ServerCredentials::Load(settings.api_tls);
    if (!loaded_certificate) {
      InvalidSetting(
          loaded_certificate.error().file == tls::File::kKey ? "TLS_KEY_FILE" : "TLS_CERT_FILE",
          loaded_certificate.error().error);
    }
    certificate = std::move(*loaded_certificate);
  }
  app::Setup("cost", [] {});

  // The price list is the first thing read after the settings: a bad one must end the
  // process before it has touched a store or opened a port.
  costmodel::PriceList prices;
  if (const std::string& path = settings.price_list; !path.empty()) {
    auto prices_read = costmodel::LoadPriceList(path);
    if (!prices_read) {
      logger::Fatal().Err(prices_read.error()).Msg("Failed to load the price list");
    }
    prices = std::move(*prices_read);
    logger::Info().Msgf("Using the price list %s", path);
  }

  // Waited for: no listener may open, and no probe answer, before the local tables exist
  // or have failed. The store reports to the metrics through the observers handed to it.
  store::StoreObservers observers{.local = telemetry::StoreObserver("local"),
                                  .remote = telemetry::StoreObserver("remote"),
                                  .watch_pool = telemetry::WatchPool};
  const store::Store store =
      boost::asio::co_spawn(app::IoThreads::Get().At(0),
                            store::InitClickhouse(store_config, std::move(observers)),
                            boost::asio::use_future)
          .get();
  // Refused like the settings read at the start, once the server has said so.
  if (const errors::Error& err = store.ClusterRefusal()) {
    logger::Fatal(2).Err(err).Msg("Invalid setting");
  }

  // Not waited for: until the roll-ups hold every sample, the reports read the samples.
  boost::asio::co_spawn(app::IoThreads::Get().Next(), store.Maintain(kStoreStateEvery),
                        boost::asio::detached);

  // Exactly one process of a deployment collects; the API replicas say "false".
  if (settings.collector.enabled) {
    const collector::Schedule schedule{
        .interval = collector::Interval::FromMinutes(settings.collector.interval_minutes),
        .backfill = settings.collector.backfill};
    // Not waited for: the first cycle runs alongside the rest of start-up.
    boost::asio::co_spawn(app::IoThreads::Get().Next(),
                          collector::StartMetricsCollector(store, schedule, prices),
                          boost::asio::detached);
  }

  // main never returns (the process ends by exiting), so its locals outlive every task and
  // request that refers to them. The API has a router of its own: the process-wide default
  // one carries the health routes.
  const handlers::CostHandlers api(store, prices, settings.request_timeout);
  httpserver::Router router;
  // Fixed, distinct patterns: a refusal is a broken build, not a condition to serve with.
  if (errors::Error err = handlers::RegisterRoutes(router, api, tokens)) {
    logger::Fatal().Err(err).Msg("Failed to register a route");
  }

  router.SetObserver(telemetry::HttpObserver("api"));
  // The health listener also serves the metrics; its router is the process-wide one.
  httpserver::Router& health_router = httpserver::DefaultRouter();
  health_router.SetObserver(telemetry::HttpObserver("health"));
  health_router.SetDefaultHeaders(handlers::AnswerHeaders());
  if (errors::Error err = health_router.Handle("/metrics", telemetry::MetricsHandler())) {
    logger::Fatal().Err(err).Msg("Failed to register a route");
  }

  // Serve returns only a failure to register its checks or its routes, which fixed, distinct
  // names cannot meet; a health listener that fails ends the process itself.
  const ListenerLimits limits = MakeListenerLimits(settings.http);
  health::HealthCheckServer health_server(settings.health_port);
  boost::asio::co_spawn(
      app::IoThreads::Get().Next(),
      health_server.Serve(StoreChecks(store, settings.health_check_stores), limits.health),
      boost::asio::detached);

  // Freed memory goes back to the system between bursts (a collection's blocks, a wave of
  // closed connections) rather than staying with the arena that held it.
  boost::asio::co_spawn(app::IoThreads::Get().Next(), app::ReleaseFreeMemoryEvery(absl::Minutes(1)),
                        boost::asio::detached);

  ReloadWhileRunning(tokens, certificate);

  const std::string& port = settings.port;
  // Logged before listening, so that it is there even when the port cannot be had.
  logger::Info().Msgf("Cost service listening on %s://0.0.0.0:%s", certificate ? "https" : "http",
                      port);
  const errors::Error err =
      httpserver::ListenAndServe(":" + port, router, limits.api, std::move(certificate));
  logger::Fatal().Err(err).Msg("Failed to start server");
}
