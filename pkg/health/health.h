// The health check registry, the measurement that runs its checks, and the health report.
//
// A check is a coroutine that probes one dependency and returns success (the absent error)
// or an error. A measurement runs a selection of the registered checks at the same time,
// each raced against its own time-out, and folds their outcomes into a report (`Check`):
// the overall status, one outcome per check that ran, the process metrics (`System`) and
// the time of the answer, once the measurement has ended. The liveness selection holds the vital
// checks, the readiness selection all of them.
//
// Probes never wait for each other. A measurement that selects no check (liveness without
// vital checks) runs nothing and answers at once, whatever other measurements do. Probes that
// select the same checks while a measurement of them is in flight share it: they all get its
// outcome, each with the process metrics and the time of its own answer, instead of starting
// checks of their own or queueing behind it. A probe that comes after it ended starts a new
// one, so no answer is older than the measurement in flight when its probe arrived. A shared
// measurement belongs to none of its probes: its checks get a context of their own, with
// their time-out as the deadline, and run on the executor of the probe that started it.
//
// The registry's state is the set of registered checks, published as a whole: Register
// replaces it with a copy that holds one more check, and a measurement works from the set
// it found when it began. A short lock guards that publication and the measurements in
// flight; nothing holds it across a suspension, and tasks on different io_contexts may share
// a registry.
#pragma once

#include <absl/time/time.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/coro/context.h"
#include "pkg/coro/task.h"
#include "pkg/errors/errors.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/json/json.h"
#include "pkg/timeutil/instant.h"

namespace health {

// The context a check runs under: the measurement's own, its deadline the check's time-out.
using Context = coro::Context;

// Statistics of a Redis connection pool, attached by an Info callback.
struct RedisStats {
  int64_t active_count = 0;      // connections in the pool, idle and in use
  int64_t idle_count = 0;        // idle connections
  int64_t wait_count = 0;        // waits for a connection, in total
  absl::Duration wait_duration;  // time spent waiting, in total; written in nanoseconds
};

// The process metrics of a report.
struct System {
  std::string version;             // compiler and C++ library the service was built with
  int64_t thread_count = 0;        // live threads of the process, at least 1
  int64_t total_alloc_bytes = 0;   // bytes allocated through new since the process started
  int64_t heap_objects_count = 0;  // objects allocated through new and not yet deleted
  int64_t alloc_bytes = 0;         // bytes of those objects
  std::optional<health::RedisStats> redis_stats;
};

// The overall status of a report.
enum class Status { kOK, kPartiallyAvailable, kUnavailable };

// "OK", "partially available" or "unavailable".
std::string_view StatusText(Status s);

// A check's probe. It runs on the executor of the task that started the measurement and is
// never stopped by it: after its time-out its result is dropped when it comes. The deadline
// of its context is its time-out, so a check that follows its context ends there.
using CheckFunc = std::function<coro::Task<errors::Error>(Context)>;
// Adds to the report's System block; called for every answer, for every registered check,
// one call at a time.
using InfoFunc = std::function<void(System&)>;

// One check's settings. Copied by value into the registry and into each measurement.
struct Config {
  std::string name;          // unique, not empty
  absl::Duration timeout;    // how long a measurement waits; zero becomes 1 second at Register
  bool skip_on_err = false;  // a failure degrades the status to "partially available" only
  CheckFunc check;
  InfoFunc info;       // may be empty
  bool vital = false;  // takes part in liveness measurements
};

// The health report.
struct Check {
  health::Status status = health::Status::kOK;
  timeutil::Instant timestamp;  // local time of the answer, once the measurement has ended
  // Check name -> "OK", "timeout" or the check's error text; sorted by name.
  std::map<std::string, std::string> failures;
  health::System system;
};

// Writes the report as one JSON object: "status", "timestamp", "failures" (left out when
// empty), "system" with "version", "goroutines_count", "total_alloc_bytes",
// "heap_objects_count", "alloc_bytes" and "redis_stats" (left out when absent).
void WriteJSON(json::Writer& w, const Check& c);
// The report's JSON document without a trailing newline, or the encoder's failure.
[[nodiscard]] std::expected<std::string, errors::Error> Encode(const Check& c);

class Health;

// Settings applied to a new registry by New, in order.
using Option = std::function<errors::Error(Health&)>;
// Picks the checks a measurement runs from the registered ones, keyed by name.
using FilterChecks =
    std::function<std::map<std::string, Config>(const std::map<std::string, Config>&)>;

// One check's outcome within a measurement: absent error on success, else the check's
// error or the measurement's own time-out marker.
struct CheckResponse {
  Config config;
  errors::Error err;
};

class Health : public std::enable_shared_from_this<Health> {
 public:
  Health(const Health&) = delete;
  Health& operator=(const Health&) = delete;

  // Stores `c` under its name. Errors: "health check must have a name to be registered",
  // and "health check %q is already registered" (the name quoted, with escapes for quotes,
  // backslashes, control and unprintable characters and bytes that are not UTF-8);
  // after either the registry is unchanged. Never waits: a measurement in flight goes on
  // with the checks it began with.
  [[nodiscard]] coro::Task<errors::Error> Register(Config c);

  // The report over the checks that `get_checks` selects: those of the measurement of the
  // same checks in flight, else of a new one that runs them all at once (see above). A
  // failing check is logged at error level once a measurement, with the error wrapped as
  // "name: text"; time-outs are not logged. `ctx` is the probe's and reaches no check.
  coro::Task<Check> Measure(Context ctx, FilterChecks get_checks);

  // Probes waiting now for the outcome of a measurement in flight.
  std::size_t ProbesWaiting() const;

  // The HTTP handlers of the probes: measure with the request's context (vital checks for
  // liveness, all for readiness) and answer the report as "application/json", status 503
  // when it is "unavailable", else 200; 500 with the encoder's error text when the report
  // cannot be encoded. Defined with the health server.
  coro::Task<void> LivenessFunc(httpserver::Response& res, httpserver::Request& req);
  coro::Task<void> ReadinessFunc(httpserver::Response& res, httpserver::Request& req);
  // The two handlers bound to this registry, for a router. They keep the registry alive.
  httpserver::Handler LivenessHandler();
  httpserver::Handler ReadinessHandler();

 private:
  friend std::expected<std::shared_ptr<Health>, errors::Error> New(std::vector<Option> options);
  struct Checks;
  struct Outcome;
  class Flight;

  Health();
  std::shared_ptr<const Checks> Snapshot() const;
  // Runs `selection` at once and hands the outcome to `flight`'s probes.
  static coro::Task<void> Fly(std::shared_ptr<Health> self, std::vector<std::string> key,
                              std::map<std::string, Config> selection,
                              std::shared_ptr<Flight> flight);
  // The report of `outcome`: the process metrics, the Info callbacks of `checks`, the time.
  Check Report(const Outcome& outcome, const Checks& checks);

  mutable std::mutex mu_;                 // guards checks_ and flights_, for bookkeeping only
  std::shared_ptr<const Checks> checks_;  // never null
  // The measurements in flight, by the names of the checks they run.
  std::map<std::vector<std::string>, std::shared_ptr<Flight>> flights_;
  std::mutex info_mu_;  // one Info callback at a time
};

// A registry with no checks and each option applied in turn; the first option's error ends
// it, and no registry is returned.
[[nodiscard]] std::expected<std::shared_ptr<Health>, errors::Error> New(
    std::vector<Option> options = {});

// The vital checks among `checks`, under the same keys.
std::map<std::string, Config> GetLivenessCheck(const std::map<std::string, Config>& checks);
// All of `checks`.
std::map<std::string, Config> GetReadinessCheck(const std::map<std::string, Config>& checks);

// The status after a failed or timed-out check with config `c`: "unavailable" unless
// skip_on_err is set; with skip_on_err "partially available", or "unavailable" when it already was.
Status GetAvailability(Status current, const Config& c);

// The process metrics now, with redis_stats absent.
System NewSystemMetrics();

}  // namespace health
