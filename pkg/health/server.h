// The health HTTP server: the liveness and readiness probes on a listener of their own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/health/health.h"
#include "pkg/httpserver/httpserver.h"

namespace health {

// Answers a probe with `report`: "Content-Type: application/json", status 503 when the report
// is "unavailable" and 200 otherwise, and the report encoded in one piece as the body; when
// it cannot be encoded, status 500 and the encoder's error text with a line feed.
void WriteReport(httpserver::Response& res, const Check& report);

class HealthCheckServer {
 public:
  // A server for `port`, the text of a port number; it is not checked here: a port that
  // cannot be listened on fails Serve.
  explicit HealthCheckServer(std::string port) : port_(std::move(port)) {}

  // Makes a registry, registers `configs` in order, and serves "/readiness" and
  // "/liveness" from the process-wide default router on the port, every interface, within
  // `limits`. Returns the registry's error when making it or registering fails; otherwise it
  // never returns: when listening fails it logs the error at fatal level, which ends the
  // process.
  [[nodiscard]] coro::Task<errors::Error> Serve(std::vector<Config> configs,
                                                httpserver::Limits limits = {});

 private:
  std::string port_;
};

}  // namespace health
