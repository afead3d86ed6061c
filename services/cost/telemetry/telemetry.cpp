/*
 * Keeps the service's metrics and hands them out for scraping. One State, built on first use and
 * never freed, holds the registry, the families and pointers to the series whose labels are known
 * beforehand. The HTTP, store and log observers count events as they are told of them, while the
 * collector's figures arrive through free functions, some of them called by CycleReport when it is
 * destroyed. The lag and the pool sizes are not set by events: two collectables work them out at
 * each scrape. Observers keep pointers to their series, so that a repeated event needs no label
 * lookup.
 */
#include "services/cost/telemetry/telemetry.h"

#include <absl/time/clock.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <array>
#include <chrono>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/buildinfo/buildinfo.h"
#include "pkg/metrics/process.h"

namespace telemetry {

namespace {

using metrics::Counter;
using metrics::Family;
using metrics::Gauge;
using metrics::Histogram;

template <typename T>
T* Must(metrics::Result<T*> r) {
  // The names below are fixed and valid; a failure here is a programming error that a
  // test of this module shows at once.
  if (!r) std::abort();
  return *r;
}

// Every family of the service, made once.
struct Families {
  explicit Families(metrics::Registry& reg)
      : http_requests(Must(reg.AddCounter("cost_http_requests_total",
                                          "HTTP requests answered, by listener, route and status.",
                                          {"listener", "route", "code"}))),
        http_duration(Must(
            reg.AddHistogram("cost_http_request_duration_seconds",
                             "Time from a request's header to its answer, by listener and route.",
                             {"listener", "route"}, metrics::LatencyBuckets()))),
        http_open(Must(reg.AddGauge("cost_http_connections_open",
                                    "HTTP connections open, by listener.", {"listener"}))),
        statements(Must(reg.AddCounter("cost_store_statements_total",
                                       "Store statements, by handle, kind and outcome.",
                                       {"handle", "kind", "outcome"}))),
        statement_duration(Must(reg.AddHistogram(
            "cost_store_statement_duration_seconds",
            "Time of a store statement from asking for a connection to its end, by handle "
            "and kind.",
            {"handle", "kind"}, metrics::LatencyBuckets()))),
        pool_waits(
            Must(reg.AddCounter("cost_store_pool_waits_total",
                                "Statements that waited for a free pool slot.", {"handle"}))),
        pool_wait_timeouts(Must(reg.AddCounter(
            "cost_store_pool_wait_timeouts_total",
            "Waits for a free pool slot that ended with the time-out.", {"handle"}))),
        log_lines(
            Must(reg.AddCounter("cost_log_lines_total", "Log lines sent, by level.", {"level"}))),
        log_dropped(Must(reg.AddCounter(
            "cost_log_lines_dropped_total",
            "Log lines not written: ring_overflow, lost because the writer fell a whole ring "
            "behind; repeat_limit, lines of one kind beyond the repeat limit of a second.",
            {"reason"}))),
        cycles(Must(
            reg.AddCoreCounter("cost_collector_cycles_total", "Collection cycles, by outcome."))),
        cycle_duration(Must(reg.AddCoreHistogram("cost_collector_cycle_duration_seconds",
                                                 "Time a collection cycle took."))),
        last_vins(Must(reg.AddCoreGauge("cost_collector_last_cycle_vins_fetched",
                                        "VINs the last collection cycle fetched."))),
        last_rows(Must(reg.AddCoreGauge("cost_collector_last_cycle_rows_written",
                                        "Rows the last collection cycle wrote."))),
        rows_total(Must(reg.AddCoreCounter("cost_collector_rows_written_total",
                                           "Rows collection cycles wrote."))),
        last_success(Must(
            reg.AddCoreGauge("cost_collector_last_success_timestamp_seconds",
                             "When the last successful collection cycle ended, in Unix seconds."))),
        windows(Must(reg.AddCoreCounter(
            "cost_collector_windows_total",
            "Collection windows done and given up on, and attempts that failed, by outcome."))),
        windows_due(Must(reg.AddCoreGauge("cost_collector_windows_due",
                                          "Collection windows due: ended, not done, and within "
                                          "the back-fill horizon."))),
        fleet_vehicles(Must(reg.AddCoreGauge(
            "cost_fleet_vehicles", "Vehicles per activity band in the last successful cycle."))),
        fleet_cost(Must(reg.AddCoreGauge(
            "cost_fleet_hourly_cost_usd",
            "Hourly cost of the fleet's footprint in the last successful cycle, by model."))) {}

  // Families of the metrics module take label values by position, in the order of the names given
  // above: for this one listener, route, code. Values passed in another order would still compile
  // and land under the wrong label.
  Family<Counter>* http_requests;
  Family<Histogram>* http_duration;
  Family<Gauge>* http_open;
  Family<Counter>* statements;
  Family<Histogram>* statement_duration;
  Family<Counter>* pool_waits;
  Family<Counter>* pool_wait_timeouts;
  Family<Counter>* log_lines;
  Family<Counter>* log_dropped;
  // The prometheus-cpp families from here on take labels as name and value pairs, so their label
  // names stand only where State makes the series.
  prometheus::Family<prometheus::Counter>* cycles;
  prometheus::Family<prometheus::Histogram>* cycle_duration;
  prometheus::Family<prometheus::Gauge>* last_vins;
  prometheus::Family<prometheus::Gauge>* last_rows;
  prometheus::Family<prometheus::Counter>* rows_total;
  prometheus::Family<prometheus::Gauge>* last_success;
  prometheus::Family<prometheus::Counter>* windows;
  prometheus::Family<prometheus::Gauge>* windows_due;
  prometheus::Family<prometheus::Gauge>* fleet_vehicles;
  prometheus::Family<prometheus::Gauge>* fleet_cost;
};

// Makes or aborts, like Must, for a series of a prometheus-cpp family. The extra arguments are
// what the series needs beyond its labels: the cycle histogram passes its bucket boundaries,
// counters and gauges pass nothing.
template <typename T, typename... Args>
T& CoreMust(prometheus::Family<T>& family, const prometheus::Labels& labels, Args&&... args) {
  return *Must(metrics::CoreChild(family, labels, std::forward<Args>(args)...));
}

// The collector's lag, worked out when scraped: it grows while no window gets done, which
// a value set once a cycle would not show.
class LagGauge : public prometheus::Collectable {
 public:
  void Set(absl::Time last_done) {
    // Relaxed order is enough, since the instant is the whole message: no other data is published
    // along with it.
    last_done_unix_nanos_.store(absl::ToUnixNanos(last_done), std::memory_order_relaxed);
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily lag{
        "cost_collector_lag_seconds",
        "Seconds from the end of the last done collection window to now (0 before any).",
        prometheus::MetricType::Gauge,
        {}};
    prometheus::ClientMetric m;
    const int64_t last = last_done_unix_nanos_.load(std::memory_order_relaxed);
    // With no window done yet the value stays 0, as the help text says. Otherwise a window that
    // ended at 12:00:00 and is scraped at 12:07:30 gives 450, and a minute later 510 if no newer
    // one is done.
    if (last != kNone)
      m.gauge.value = absl::ToDoubleSeconds(absl::Now() - absl::FromUnixNanos(last));
    lag.metric.push_back(std::move(m));
    return {std::move(lag)};
  }

 private:
  // The lowest int64 marks "none", because 0 would be a real instant, the Unix epoch.
  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> last_done_unix_nanos_{kNone};
};

// Reads each watched pool's gauges when scraped.
class PoolGauges : public prometheus::Collectable {
 public:
  // Watching a handle again replaces its function, so a handle has at most one pair of gauges.
  void Watch(std::string handle, std::function<clickhouse::PoolStats()> stats) {
    std::lock_guard lock(mu_);
    pools_[std::move(handle)] = std::move(stats);
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily open{"cost_store_pool_connections_open",
                                  "Connections of a store handle's pool, idle and in use.",
                                  prometheus::MetricType::Gauge,
                                  {}};
    prometheus::MetricFamily idle{"cost_store_pool_connections_idle",
                                  "Idle connections of a store handle's pool.",
                                  prometheus::MetricType::Gauge,
                                  {}};
    // Held while the stats functions run, so that Watch cannot change the map under the loop. A
    // stats function must therefore not call Watch: the mutex is not recursive and the thread
    // would block itself.
    std::lock_guard lock(mu_);
    for (const auto& [handle, stats] : pools_) {
      const clickhouse::PoolStats s = stats();
      prometheus::ClientMetric m;
      m.label.push_back({"handle", handle});
      m.gauge.value = s.open;
      // Copied, not moved: the same metric, with its handle label, is used again for the idle
      // figure.
      open.metric.push_back(m);
      m.gauge.value = s.idle;
      idle.metric.push_back(std::move(m));
    }
    return {std::move(open), std::move(idle)};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::function<clickhouse::PoolStats()>> pools_;
};

// Everything the functions and observers below share. The constructor makes the series with fixed
// labels and aborts when a registration fails, so the pointers it sets need no null check later.
struct State {
  State() : families(reg) {
    if (errors::Error err = metrics::AddProcessMetrics(reg)) std::abort();
    if (errors::Error err =
            metrics::AddBuildInfo(reg, "cost_build_info", std::string(buildinfo::Version()),
                                  std::string(buildinfo::Revision()))) {
      std::abort();
    }
    lag = std::make_shared<LagGauge>();
    // The names passed here and for the pools repeat those that Collect gives its families, so a
    // rename has to be made in both places.
    if (errors::Error err = reg.AddCollectable(lag, {"cost_collector_lag_seconds"})) std::abort();
    pools = std::make_shared<PoolGauges>();
    if (errors::Error err = reg.AddCollectable(
            pools, {"cost_store_pool_connections_open", "cost_store_pool_connections_idle"})) {
      std::abort();
    }
    // Every series that has a fixed set of labels shows from the start.
    for (const char* outcome : {"success", "empty", "fetch_error", "insert_error", "table_error"}) {
      // CycleDone uses the outcome's numeric value as the index, so the names in this list must
      // stand in the order of CycleOutcome. A name put in the middle would shift the counts of
      // those after it.
      cycle_outcomes.push_back(&CoreMust(*families.cycles, {{"outcome", outcome}}));
    }
    for (const char* outcome : {"done", "failed", "expired"}) {
      // Same rule as for the cycles: WindowsCounted indexes this by the value of WindowOutcome.
      window_outcomes.push_back(&CoreMust(*families.windows, {{"outcome", outcome}}));
    }
    windows_due = &CoreMust(*families.windows_due, {});
    cycle_duration =
        &CoreMust(*families.cycle_duration, {},
                  prometheus::Histogram::BucketBoundaries(metrics::LongTaskBuckets().begin(),
                                                          metrics::LongTaskBuckets().end()));
    last_vins = &CoreMust(*families.last_vins, {});
    last_rows = &CoreMust(*families.last_rows, {});
    rows_total = &CoreMust(*families.rows_total, {});
    last_success = &CoreMust(*families.last_success, {});
    for (records::Band band : records::kBands) {
      bands[records::BandIndex(band)] =
          &CoreMust(*families.fleet_vehicles, {{"band", std::string(records::BandName(band))}});
    }
    cost_cloud = &CoreMust(*families.fleet_cost, {{"model", "cloud"}});
    cost_onprem = &CoreMust(*families.fleet_cost, {{"model", "onprem"}});
    for (logger::Level level : {logger::Level::kDebug, logger::Level::kInfo, logger::Level::kError,
                                logger::Level::kFatal}) {
      // The shift by one makes room for level -1 at index 0; LogSeries::Line applies the same
      // shift, and both must change together.
      lines[static_cast<int>(level) + 1] =
          &families.log_lines->WithLabels({logger::LevelName(level)});
    }
    dropped_ring = &families.log_dropped->WithLabels({"ring_overflow"});
    dropped_repeats = &families.log_dropped->WithLabels({"repeat_limit"});
  }

  // Must stay before families: members are initialised in the order they are declared, and
  // families registers itself in reg.
  metrics::Registry reg;
  Families families;
  std::shared_ptr<PoolGauges> pools;
  std::shared_ptr<LagGauge> lag;
  std::vector<prometheus::Counter*> cycle_outcomes;
  std::vector<prometheus::Counter*> window_outcomes;  // by WindowOutcome
  prometheus::Gauge* windows_due;
  prometheus::Histogram* cycle_duration;
  prometheus::Gauge* last_vins;
  prometheus::Gauge* last_rows;
  prometheus::Counter* rows_total;
  prometheus::Gauge* last_success;
  std::array<prometheus::Gauge*, records::kBands.size()> bands;  // by records::BandIndex
  prometheus::Gauge* cost_cloud;
  prometheus::Gauge* cost_onprem;
  // Lines per level, indexed by level + 1 (trace is -1); made on first use for the others.
  std::array<std::atomic<Counter*>, 9> lines{};
  Counter* dropped_ring;
  Counter* dropped_repeats;
};

// The first caller builds the State while other threads wait, so nobody sees it half filled.
// Nothing that its constructor runs may call Shared(), because the initialisation of a static must
// not enter itself again.
State& Shared() {
  // Leaked on purpose: observers count until the process exits.
  static State* s = new State();
  return *s;
}

// The per-route series of one listener, published as an immutable list that grows by
// copying: a request finds its route's entry without a lock, and only the first request
// of a new route or status takes one.
class HttpSeries : public httpserver::Observer {
 public:
  explicit HttpSeries(std::string listener)
      : listener_(std::move(listener)),
        open_(Shared().families.http_open->WithLabels({listener_})) {}

  void ConnectionOpened() override { open_.Add(1); }
  void ConnectionClosed() override { open_.Add(-1); }

  void RequestDone(std::string_view route, int status, std::chrono::nanoseconds elapsed) override {
    // Requests that matched no route share one series. The argument has to be the route's pattern,
    // not the path asked for: each new text adds a Route and a label value that stay as long as
    // the observer.
    Route& r = Find(route.empty() ? std::string_view("unmatched") : route);
    // The status indexes codes, so a value outside 0 to 999 is counted as code "0": 404 uses entry
    // 404, while 1000 and -1 both use entry 0.
    if (status < 0 || status >= kCodes) status = 0;
    // Acquire pairs with the release in MakeCode, so a pointer seen here leads to a fully made
    // counter.
    Counter* c = r.codes[status].load(std::memory_order_acquire);
    if (c == nullptr) c = MakeCode(r, status);
    c->Increment();
    // Observed in seconds, so 250 ms is recorded as 0.25. The status is not a label of this
    // histogram, so errors and successes of a route share it.
    r.duration->Observe(std::chrono::duration<double>(elapsed).count());
  }

 private:
  static constexpr int kCodes = 1000;
  // One route's series. The array has a slot for each status, about 8 kB per route with 8-byte
  // pointers, so that finding a counter is a plain index; the counters themselves are made only
  // for statuses that occur.
  struct Route {
    std::string pattern;
    Histogram* duration = nullptr;
    std::array<std::atomic<Counter*>, kCodes> codes{};
  };
  using Table = std::vector<Route*>;

  // Gives the route's entry, making it when absent. The reference stays good as long as the
  // observer, because each Route has its own allocation and does not move when routes_ grows.
  Route& Find(std::string_view pattern) {
    const Table* t = table_.load(std::memory_order_acquire);
    if (t != nullptr) {
      for (Route* r : *t) {
        if (r->pattern == pattern) return *r;
      }
    }
    std::lock_guard lock(mu_);
    // Looked up again under the lock: another request may have added the route since the first
    // look, and a second entry would split its cached counters. Relaxed is enough here, as stores
    // to table_ happen under the same mutex.
    t = table_.load(std::memory_order_relaxed);
    if (t != nullptr) {
      for (Route* r : *t) {
        if (r->pattern == pattern) return *r;
      }
    }
    Route* r = routes_.emplace_back(std::make_unique<Route>()).get();
    r->pattern = std::string(pattern);
    r->duration = &Shared().families.http_duration->WithLabels({listener_, r->pattern});
    // A copy, because readers may be walking the current table without a lock and an append could
    // move its elements away. Since old tables are kept, 20 routes cost 1 + 2 + ... + 20 = 210
    // pointers in all, which is fine for a fixed set of routes.
    auto next = std::make_unique<Table>(t != nullptr ? *t : Table{});
    next->push_back(r);
    // Published only after the pattern, the histogram and the new table are complete. The release
    // makes all of that visible to a request that loads the pointer with acquire.
    table_.store(next.get(), std::memory_order_release);
    // Moving the unique_ptr hands over ownership but leaves the table at the address just
    // published.
    tables_.push_back(std::move(next));
    return *r;
  }

  // Makes the counter of a route and status on its first request. Of two requests racing here, the
  // second finds the first one's counter under the lock. Find has given up mu_ by the time this is
  // called, which it must, as both take it.
  Counter* MakeCode(Route& r, int status) {
    std::lock_guard lock(mu_);
    Counter* c = r.codes[status].load(std::memory_order_relaxed);
    if (c == nullptr) {
      c = &Shared().families.http_requests->WithLabels(
          {listener_, r.pattern, std::to_string(status)});
      r.codes[status].store(c, std::memory_order_release);
    }
    return c;
  }

  const std::string listener_;
  Gauge& open_;
  // Serialises those who add routes, tables or counters; requests that find their entries do not
  // take it.
  std::mutex mu_;
  std::atomic<const Table*> table_{nullptr};
  // Every route and every table published, the older ones too: a request may still be
  // reading one. They go with the observer, which outlives the requests it is told of.
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::unique_ptr<const Table>> tables_;
};

// The statement and pool-wait series of one store handle. All of them are made in the constructor,
// so counting a statement is an index and two updates.
class StoreSeries : public clickhouse::Observer {
 public:
  explicit StoreSeries(std::string handle)
      : waits_(Shared().families.pool_waits->WithLabels({handle})),
        timeouts_(Shared().families.pool_wait_timeouts->WithLabels({handle})) {
    // In the order of clickhouse::StatementKind, whose value StatementDone uses as the index.
    const char* kinds[] = {"query", "exec", "insert", "ping"};
    for (int k = 0; k < 4; ++k) {
      kinds_[k].ok = &Shared().families.statements->WithLabels({handle, kinds[k], "success"});
      kinds_[k].failed = &Shared().families.statements->WithLabels({handle, kinds[k], "error"});
      kinds_[k].duration = &Shared().families.statement_duration->WithLabels({handle, kinds[k]});
    }
  }

  void StatementDone(clickhouse::StatementKind kind, bool ok,
                     std::chrono::nanoseconds elapsed) override {
    // The mask keeps the index within the four entries. A kind with value 4 would be counted as
    // entry 0, so adding a kind means extending the names, the loop, the array and this mask
    // together.
    Kind& k = kinds_[static_cast<int>(kind) & 3];
    (ok ? k.ok : k.failed)->Increment();
    k.duration->Observe(std::chrono::duration<double>(elapsed).count());
  }
  void SlotWait() override { waits_.Increment(); }
  void SlotWaitTimedOut() override { timeouts_.Increment(); }

 private:
  struct Kind {
    Counter* ok = nullptr;
    Counter* failed = nullptr;
    Histogram* duration = nullptr;
  };
  std::array<Kind, 4> kinds_;
  Counter& waits_;
  Counter& timeouts_;
};

class LogSeries : public logger::Observer {
 public:
  void Line(logger::Level level) override {
    const int i = static_cast<int>(level) + 1;
    // Nine entries cover levels -1 to 7; a line of a level outside them is not counted.
    if (i < 0 || i >= static_cast<int>(Shared().lines.size())) return;
    Counter* c = Shared().lines[i].load(std::memory_order_acquire);
    // Levels that State did not prepare get their series with their first line, and until then do
    // not show in a scrape.
    if (c == nullptr) {
      c = &Shared().families.log_lines->WithLabels({logger::LevelName(level)});
      Shared().lines[i].store(c, std::memory_order_release);
    }
    c->Increment();
  }
  // A call may stand for many lines, so the counter grows by their number. Reasons other than
  // kRepeatLimit count as ring_overflow.
  void Dropped(DropReason reason, uint64_t lines) override {
    (reason == DropReason::kRepeatLimit ? Shared().dropped_repeats : Shared().dropped_ring)
        ->Increment(lines);
  }
};

}  // namespace

metrics::Registry& Registry() { return Shared().reg; }

// Each call makes an observer with its own route list, so a listener should keep the one it got
// and not ask again for each request.
std::shared_ptr<httpserver::Observer> HttpObserver(std::string_view listener) {
  return std::make_shared<HttpSeries>(std::string(listener));
}

std::shared_ptr<clickhouse::Observer> StoreObserver(std::string_view handle) {
  return std::make_shared<StoreSeries>(std::string(handle));
}

// The function is kept until the same handle is watched again, and there is no way to remove it,
// so what it refers to must stay alive until the process exits. It runs on the scraping thread.
// Passing the same handle as to StoreObserver gives both sets of series the same label value.
void WatchPool(std::string_view handle, std::function<clickhouse::PoolStats()> stats) {
  Shared().pools->Watch(std::string(handle), std::move(stats));
}

logger::Observer& LogObserver() {
  static LogSeries* observer = new LogSeries();
  // Builds the State now, so that the first log line does not have to do it from inside the
  // logger.
  Shared();
  return *observer;
}

// Records one finished cycle, whatever its outcome. The "last cycle" gauges are overwritten each
// time, so a failed cycle replaces the figures of a good one, while rows_total adds up: cycles of
// 300 and 200 rows leave the gauge at 200 and the total 500 higher.
void CycleDone(CycleOutcome outcome, absl::Duration took, uint64_t vins_fetched,
               uint64_t rows_written, absl::Time finished) {
  State& s = Shared();
  s.cycle_outcomes[static_cast<std::size_t>(outcome)]->Increment();
  s.cycle_duration->Observe(absl::ToDoubleSeconds(took));
  s.last_vins->Set(static_cast<double>(vins_fetched));
  s.last_rows->Set(static_cast<double>(rows_written));
  s.rows_total->Increment(static_cast<double>(rows_written));
  // Other outcomes, "empty" among them, leave the time as it was, so its age shows how long no
  // cycle has succeeded.
  if (outcome == CycleOutcome::kSuccess) {
    s.last_success->Set(absl::ToDoubleSeconds(finished - absl::UnixEpoch()));
  }
}

// Adds n windows at once, for a caller that settles several with one outcome.
void WindowsCounted(WindowOutcome outcome, uint64_t n) {
  Shared().window_outcomes[static_cast<std::size_t>(outcome)]->Increment(static_cast<double>(n));
}

void WindowsDue(uint64_t n) { Shared().windows_due->Set(static_cast<double>(n)); }

// Takes the end of the window, not the time its collection finished. The value is stored without
// comparing, so an older end given after a newer one would make the lag jump up.
void LastDoneWindow(absl::Time end) { Shared().lag->Set(end); }

// Sets every band, also those that no vehicle fell into, so a band that has emptied drops to 0 and
// does not keep its former count. FleetFigures and State index the bands alike, by BandIndex.
void FleetSeen(const FleetFigures& fleet) {
  State& s = Shared();
  for (std::size_t i = 0; i < s.bands.size(); ++i) {
    s.bands[i]->Set(static_cast<double>(fleet.vehicles[i]));
  }
  s.cost_cloud->Set(fleet.cloud_usd_per_hour);
  s.cost_onprem->Set(fleet.onprem_usd_per_hour);
}

// To be called once per vehicle. Each vehicle adds to both cost models: two vehicles at 0.02 cloud
// and 0.01 on-premises give 0.04 and 0.02. These are two prices of the same fleet, so adding them
// together means nothing.
void FleetFigures::Add(records::Band band, double cloud_per_hour, double onprem_per_hour) {
  ++vehicles[records::BandIndex(band)];
  cloud_usd_per_hour += cloud_per_hour;
  onprem_usd_per_hour += onprem_per_hour;
}

// The steady clock measures the duration, so a correction of the system time during the cycle does
// not distort it.
CycleReport::CycleReport()
    : start_(std::chrono::steady_clock::now()), fleet_(std::make_unique<FleetFigures>()) {}

// Reports when the object goes out of scope, so early returns are counted as well. The outcome and
// the figures must be set before that, and the object should live exactly as long as the cycle,
// since its lifetime is the duration recorded.
CycleReport::~CycleReport() {
  const absl::Duration took = absl::FromChrono(std::chrono::steady_clock::now() - start_);
  CycleDone(outcome, took, vins_fetched, rows_written, absl::Now());
  // After any other outcome the fleet may have been seen only in part, so its gauges keep the last
  // successful cycle's figures.
  if (outcome == CycleOutcome::kSuccess) FleetSeen(*fleet_);
}

httpserver::Handler MetricsHandler() {
  // Captures nothing, so the coroutine does not depend on the lambda object still being there
  // while it runs. The co_return is what makes it a coroutine, as the body awaits nothing.
  return [](httpserver::Response& res, httpserver::Request&) -> coro::Task<void> {
    res.SetHeader("Content-Type", metrics::kContentType);
    res.Write(Registry().Exposition());
    co_return;
  };
}

}  // namespace telemetry
