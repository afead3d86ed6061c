// Prometheus metrics: cheap counters, gauges and histograms for hot paths, the registry that
// gathers every family of the process, and its text exposition.
//
// Counter, Gauge and Histogram are written by many threads at once without a lock: each
// thread adds to a slot of its own (one of kSlots, spread over cache lines), with relaxed
// atomic operations; reading sums the slots. A reading taken while writers run may miss
// their latest additions but never counts one twice, and a counter never goes backwards
// between two reads.
//
// A family is a metric name with label names; its children, one per set of label values,
// are made on first use under the family's lock and live as long as the family, so a hot
// path looks its child up once and keeps the reference.
//
// The registry also holds prometheus-cpp's own registry (the core families) for the series that
// change rarely (a gauge set once per collection, a counter of cycles), and any other
// prometheus::Collectable, such as the process metrics or gauges read from a pool when
// scraped. Exposition collects them all and writes Prometheus' text format with
// prometheus-cpp's serializer.
//
//   metrics::Registry& reg = metrics::Default();
//   auto requests = reg.AddCounter("app_requests_total", "Requests served.", {"code"});
//   metrics::Counter& ok = (*requests)->WithLabels({"200"});
//   ok.Increment();
//   std::string text = reg.Exposition();
//
// Every call here reports failures as values; what prometheus-cpp throws is caught.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace metrics {

// Slots per counter, gauge or histogram: threads beyond this many share slots.
inline constexpr std::size_t kSlots = 32;

// The calling thread's slot, fixed at its first use.
std::size_t ThisThreadsSlot();

// A monotonically increasing integer count.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Increment(uint64_t n = 1) {
    slots_[ThisThreadsSlot()].value.fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Value() const;

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> value{0};
  };
  std::array<Slot, kSlots> slots_;
};

// An integer that goes up and down, such as connections open: Add(+1) on open and Add(-1)
// on close may happen on different threads.
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Add(int64_t delta) {
    slots_[ThisThreadsSlot()].value.fetch_add(delta, std::memory_order_relaxed);
  }
  int64_t Value() const;

 private:
  struct alignas(64) Slot {
    std::atomic<int64_t> value{0};
  };
  std::array<Slot, kSlots> slots_;
};

// Observations counted into buckets with fixed upper bounds; a value equal to a bound
// falls into that bound's bucket, a value above every bound (or NaN) only into +Inf.
class Histogram {
 public:
  // `bounds` ascending, finite, at most kMaxBounds of them; others are dropped.
  explicit Histogram(std::span<const double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);

  struct Snapshot {
    std::vector<double> bounds;        // the finite upper bounds
    std::vector<uint64_t> cumulative;  // per bound, observations <= it
    uint64_t count = 0;                // all observations (+Inf's bucket)
    double sum = 0;                    // of all observations
  };
  // The count is the sum of the buckets read, so it always equals the +Inf bucket.
  Snapshot Collect() const;

  static constexpr std::size_t kMaxBounds = 30;

 private:
  struct alignas(64) Line {
    std::atomic<uint64_t> cell[8];
  };
  // Cell `i` of a slot's block of whole lines: the sum's bits (0), then one count per
  // bucket, +Inf's last.
  std::atomic<uint64_t>& Cell(std::size_t slot, std::size_t i) const {
    return lines_[slot * lines_per_slot_ + i / 8].cell[i % 8];
  }

  std::vector<double> bounds_;
  std::size_t lines_per_slot_ = 0;
  std::unique_ptr<Line[]> lines_;
};

// Bucket bounds in seconds for request and statement durations: 0.5 ms to 10 s.
std::span<const double> LatencyBuckets();
// Bucket bounds in seconds for long tasks such as a collection: 10 ms to 5 min.
std::span<const double> LongTaskBuckets();

// A named metric with label names and one child per set of label values.
template <typename T>
class Family : public prometheus::Collectable {
 public:
  // The child for `values`, in the order of the label names (missing ones count as "",
  // extra ones are ignored). Takes the family's lock: look a child up once, then keep it.
  T& WithLabels(std::initializer_list<std::string_view> values);
  T& WithLabels(std::span<const std::string> values);

  const std::string& name() const { return name_; }
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  friend class Registry;
  Family(std::string name, std::string help, std::vector<std::string> labels,
         std::vector<double> bounds = {})
      : name_(std::move(name)),
        help_(std::move(help)),
        labels_(std::move(labels)),
        bounds_(std::move(bounds)) {}
  T& Child(std::vector<std::string> key);

  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
  std::vector<double> bounds_;  // histograms only
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

template <typename T>
using Result = std::expected<T, errors::Error>;

// Every family of a process, and the exposition that gathers them.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // New families. Errors: a name or label name Prometheus does not accept, a reserved label
  // name ("le" for a histogram, any starting with "__"), or a name already in this registry.
  Result<Family<Counter>*> AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labels = {});
  Result<Family<Gauge>*> AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labels = {});
  Result<Family<Histogram>*> AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> labels,
                                          std::span<const double> bounds);

  // Families in prometheus-cpp's own registry, for series written rarely: its Counter and
  // Gauge are one shared atomic each (a Gauge can be Set, ours only Add), and its
  // Histogram takes a lock per observation. Errors as for AddCounter. Make their children
  // with CoreChild.
  Result<prometheus::Family<prometheus::Counter>*> AddCoreCounter(std::string name,
                                                                  std::string help);
  Result<prometheus::Family<prometheus::Gauge>*> AddCoreGauge(std::string name, std::string help);
  Result<prometheus::Family<prometheus::Histogram>*> AddCoreHistogram(std::string name,
                                                                      std::string help);

  // Another source of families, collected on every exposition, which gives the families
  // `names` (reserved here as AddCounter does). Fails when a name is taken or invalid.
  errors::Error AddCollectable(std::shared_ptr<const prometheus::Collectable> source,
                               std::vector<std::string> names);

  // Every family, sorted by name.
  std::vector<prometheus::MetricFamily> Collect() const;
  // The families in Prometheus' text exposition format (version 0.0.4).
  std::string Exposition() const;

 private:
  Result<bool> Reserve(const std::string& name, const std::vector<std::string>& labels,
                       bool histogram);
  template <typename T>
  Result<Family<T>*> AddFamily(std::string name, std::string help, std::vector<std::string> labels,
                               std::vector<double> bounds = {});
  template <typename T>
  Result<prometheus::Family<T>*> AddCore(std::string name, std::string help);
  void AddSource(std::shared_ptr<const prometheus::Collectable> source);

  std::shared_ptr<prometheus::Registry> core_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;  // of the families made here
  std::vector<std::shared_ptr<const prometheus::Collectable>> sources_;
};

// The child of a core family for `labels` (made on first use, as Family::WithLabels does),
// or the error for what prometheus-cpp throws (a bad label name or value).
template <typename T, typename... Args>
Result<T*> CoreChild(prometheus::Family<T>& family, const prometheus::Labels& labels,
                     Args&&... args) {
  try {
    return &family.Add(labels, std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    return std::unexpected(
        errors::New(std::string("cannot add series to ") + family.GetName() + ": " + e.what()));
  }
}

// The process-wide registry, made on first use and never destroyed.
Registry& Default();

// The content type of Exposition's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
