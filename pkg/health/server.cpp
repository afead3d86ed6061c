/*
 * Each probe handler awaits a measurement of its own kind of check and turns the resulting report
 * into an HTTP answer. Serve builds one registry, registers the checks in it and gives the default
 * router two closures that share it, so both paths answer from the same checks. Registration comes
 * before listening, so a check that cannot be registered stops the server before its port opens.
 */
#include "pkg/health/server.h"

#include <string>
#include <utility>

#include "pkg/logger/logger.h"

namespace health {

void WriteReport(httpserver::Response& res, const Check& report) {
  res.SetHeader("Content-Type", "application/json");
  // Encoded before a status is chosen, so that a failure can still answer 500.
  std::expected<std::string, errors::Error> body = Encode(report);
  if (!body) {
    res.WriteHeader(500);
    res.Write(body.error().Text() + "\n");
    return;
  }
  res.WriteHeader(report.status == Status::kUnavailable ? 503 : 200);
  res.Write(*body);
}

coro::Task<void> Health::LivenessFunc(httpserver::Response& res, httpserver::Request& req) {
  WriteReport(res, co_await Measure(req.context, GetLivenessCheck));
}

coro::Task<void> Health::ReadinessFunc(httpserver::Response& res, httpserver::Request& req) {
  WriteReport(res, co_await Measure(req.context, GetReadinessCheck));
}

httpserver::Handler Health::LivenessHandler() {
  // The closure's share keeps the registry alive while the router holds the handler.
  // shared_from_this needs an object already owned by a shared_ptr.
  return [self = shared_from_this()](httpserver::Response& res, httpserver::Request& r) {
    return self->LivenessFunc(res, r);
  };
}

httpserver::Handler Health::ReadinessHandler() {
  return [self = shared_from_this()](httpserver::Response& res, httpserver::Request& r) {
    return self->ReadinessFunc(res, r);
  };
}

coro::Task<errors::Error> HealthCheckServer::Serve(std::vector<Config> configs,
                                                   httpserver::Limits limits) {
  auto h = New();
  if (!h) co_return h.error();
  for (Config& c : configs) {
    if (errors::Error err = co_await (*h)->Register(std::move(c))) co_return err;
  }
  logger::Info().Msgf("Health check listening on http://0.0.0.0:%s", port_);
  httpserver::Router& router = httpserver::DefaultRouter();
  // A path takes one handler per router: a second Serve in the process stops here.
  if (errors::Error err = router.Handle("/readiness", (*h)->ReadinessHandler())) co_return err;
  if (errors::Error err = router.Handle("/liveness", (*h)->LivenessHandler())) co_return err;
  errors::Error err = co_await httpserver::ListenAndServeAsync(":" + port_, router, limits);
  logger::Fatal().Err(err).Msg("");
  co_return err;
}

}  // namespace health
