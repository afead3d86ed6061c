/*
 * Collects counters, gauges and histograms and renders them as Prometheus text. Values are spread
 * over slots of relaxed atomics that are added up only on reading, so a reading is a sum of loads
 * taken at slightly different moments. A Family maps label values to a metric made on first use.
 * The Registry reserves a metric's name first and only then adds its family or foreign collectable
 * to the sources, which Collect later merges and sorts.
 */
#include "pkg/metrics/metrics.h"

#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include <absl/strings/str_cat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <type_traits>
#include <utility>

namespace metrics {

namespace {

constinit std::atomic<std::size_t> next_slot{0};
// kSlots can serve as the mark because real slots are taken modulo kSlots and stay below it.
constinit thread_local std::size_t my_slot = kSlots;  // kSlots: not assigned yet

// Bounds must ascend: Histogram drops one that is not above the bound before it.
constexpr double kLatencyBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};
constexpr double kLongTaskBuckets[] = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// The cell holds the bit pattern of a double. When another thread gets in first, the failed
// exchange reloads `old` and the sum is worked out again from it, so no addition is lost.
void AddDouble(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

prometheus::ClientMetric WithLabelPairs(const std::vector<std::string>& names,
                                        const std::vector<std::string>& values) {
  prometheus::ClientMetric m;
  // `values` must have at least as many entries as `names`; Family::Child sees to that by resizing
  // its keys.
  for (std::size_t i = 0; i < names.size(); ++i) m.label.push_back({names[i], values[i]});
  return m;
}

void Fill(prometheus::ClientMetric& m, const Counter& c) {
  // A double holds integers exactly only up to 2^53; a larger count is rounded here.
  m.counter.value = static_cast<double>(c.Value());
}
void Fill(prometheus::ClientMetric& m, const Gauge& g) {
  m.gauge.value = static_cast<double>(g.Value());
}
void Fill(prometheus::ClientMetric& m, const Histogram& h) {
  Histogram::Snapshot s = h.Collect();
  for (std::size_t i = 0; i < s.bounds.size(); ++i) {
    m.histogram.bucket.push_back({s.cumulative[i], s.bounds[i]});
  }
  // The +Inf bucket and the sample count come from the same snapshot, so they agree even while
  // other threads observe.
  m.histogram.bucket.push_back({s.count, std::numeric_limits<double>::infinity()});
  m.histogram.sample_count = s.count;
  m.histogram.sample_sum = s.sum;
}

// Whatever is neither Counter nor Gauge is reported as a histogram, so a new metric type needs its
// own branch here.
template <typename T>
constexpr prometheus::MetricType TypeOf() {
  if constexpr (std::is_same_v<T, Counter>) return prometheus::MetricType::Counter;
  if constexpr (std::is_same_v<T, Gauge>) return prometheus::MetricType::Gauge;
  return prometheus::MetricType::Histogram;
}

}  // namespace

// A thread keeps its slot for life, and slots are handed out in turn. Thread number kSlots + 1
// shares slot 0 with the first one, so even a slot's owner must update it atomically.
std::size_t ThisThreadsSlot() {
  if (my_slot == kSlots) my_slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return my_slot;
}

// No lock is taken: an increment made during the loop may or may not be in the result.
uint64_t Counter::Value() const {
  uint64_t sum = 0;
  for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
  return sum;
}

int64_t Gauge::Value() const {
  int64_t sum = 0;
  for (const Slot& s : slots_) sum += s.value.load(std::memory_order_relaxed);
  return sum;
}

// Keeps only finite, strictly ascending bounds, so that Observe can search them by halving. From
// 0.1, 0.05, infinity, 0.5 it keeps 0.1 and 0.5. Bounds beyond kMaxBounds are dropped, and values
// above the last one kept count under +Inf.
Histogram::Histogram(std::span<const double> bounds) {
  for (double b : bounds) {
    if (!std::isfinite(b) || (!bounds_.empty() && b <= bounds_.back())) continue;
    if (bounds_.size() == kMaxBounds) break;
    bounds_.push_back(b);
  }
  // The sum, one count per finite bound, and +Inf's count.
  const std::size_t cells = bounds_.size() + 2;
  // Rounds up to whole lines of eight cells, so that two slots never share a line. 14 bounds need
  // 16 cells, which is 2 lines; 15 bounds need 17 cells, which is 3.
  lines_per_slot_ = (cells + 7) / 8;
  lines_ = std::make_unique<Line[]>(lines_per_slot_ * kSlots);
}

// A bound belongs to its own bucket: with bounds 1 and 2, the value 1 goes to bucket 0, 1.5 to
// bucket 1, and 3 to bucket 2, which is +Inf. NaN is counted under +Inf too.
void Histogram::Observe(double value) {
  // NaN compares false with every bound: it would land in the first bucket.
  const std::size_t bucket =
      std::isnan(value) ? bounds_.size()
                        : std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  const std::size_t s = ThisThreadsSlot();
  // Cell 0 of a slot is the sum, so bucket counts start at cell 1.
  Cell(s, 1 + bucket).fetch_add(1, std::memory_order_relaxed);
  // One NaN added to the sum would turn it into NaN for good.
  if (!std::isnan(value)) AddDouble(Cell(s, 0), value);
}

// Count and sum live in separate cells that Observe updates one after the other, so a snapshot may
// hold an observation's count without its value.
Histogram::Snapshot Histogram::Collect() const {
  Snapshot snap;
  snap.bounds = bounds_;
  std::vector<uint64_t> per_bucket(bounds_.size() + 1, 0);
  for (std::size_t i = 0; i < kSlots; ++i) {
    for (std::size_t b = 0; b < per_bucket.size(); ++b) {
      per_bucket[b] += Cell(i, 1 + b).load(std::memory_order_relaxed);
    }
    snap.sum += std::bit_cast<double>(Cell(i, 0).load(std::memory_order_relaxed));
  }
  uint64_t running = 0;
  // Turns separate counts into running totals, as Prometheus expects: 2, 3 and a last 1 under +Inf
  // give cumulative 2 and 5, and a count of 6.
  for (std::size_t b = 0; b < bounds_.size(); ++b) {
    running += per_bucket[b];
    snap.cumulative.push_back(running);
  }
  snap.count = running + per_bucket.back();
  return snap;
}

std::span<const double> LatencyBuckets() { return kLatencyBuckets; }
std::span<const double> LongTaskBuckets() { return kLongTaskBuckets; }

// ---------------------------------------------------------------------------------------
// Families.

template <typename T>
T& Family<T>::Child(std::vector<std::string> key) {
  // Gives every key one entry per label name: missing values become empty and surplus ones are
  // dropped. With two labels, passing one value or that value and an empty one reaches the same
  // child.
  key.resize(labels_.size());
  // Held across lookup and insertion, so two threads asking for the same new labels get one child.
  std::lock_guard lock(mu_);
  auto it = children_.find(key);
  if (it == children_.end()) {
    std::unique_ptr<T> made;
    if constexpr (std::is_same_v<T, Histogram>) {
      made = std::make_unique<T>(bounds_);
    } else {
      made = std::make_unique<T>();
    }
    it = children_.emplace(std::move(key), std::move(made)).first;
  }
  // The child sits behind its own unique_ptr, so the reference survives later insertions into the
  // map.
  return *it->second;
}

// Each call copies the values into a key and takes the family's lock; a caller on a hot path does
// better to keep the returned reference.
template <typename T>
T& Family<T>::WithLabels(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key;
  key.reserve(values.size());
  for (std::string_view v : values) key.emplace_back(v);
  return Child(std::move(key));
}

template <typename T>
T& Family<T>::WithLabels(std::span<const std::string> values) {
  return Child(std::vector<std::string>(values.begin(), values.end()));
}

template <typename T>
std::vector<prometheus::MetricFamily> Family<T>::Collect() const {
  prometheus::MetricFamily f;
  f.name = name_;
  f.help = help_;
  f.type = TypeOf<T>();
  // Keeps children from being added during the walk. Threads that update a metric they already
  // hold do not wait for it.
  std::lock_guard lock(mu_);
  f.metric.reserve(children_.size());
  for (const auto& [values, metric] : children_) {
    prometheus::ClientMetric m = WithLabelPairs(labels_, values);
    Fill(m, *metric);
    f.metric.push_back(std::move(m));
  }
  return {std::move(f)};
}

// The member templates are defined in this source file, so other sources can link only against the
// types instantiated here.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---------------------------------------------------------------------------------------
// The registry.

Registry::Registry() : core_(std::make_shared<prometheus::Registry>()) {
  // As an ordinary source, core_ brings whatever AddCore registers in it into Collect without a
  // further AddSource.
  sources_.push_back(core_);
}

Registry::~Registry() = default;

Result<bool> Registry::Reserve(const std::string& name, const std::vector<std::string>& labels,
                               bool histogram) {
  if (!prometheus::CheckMetricName(name)) {
    return std::unexpected(errors::New(absl::StrCat("invalid metric name \"", name, "\"")));
  }
  for (const std::string& l : labels) {
    // Prometheus puts a bucket's upper bound in the label "le", so a histogram cannot have one of
    // its own by that name.
    if (!prometheus::CheckLabelName(l) || (histogram && l == "le")) {
      return std::unexpected(
          errors::New(absl::StrCat("invalid label name \"", l, "\" for metric ", name)));
    }
  }
  std::lock_guard lock(mu_);
  // Search and insertion share one lock; otherwise two threads could both register the same name.
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
    return std::unexpected(errors::New(absl::StrCat("metric ", name, " is already registered")));
  }
  names_.push_back(name);
  return true;
}

template <typename T>
Result<Family<T>*> Registry::AddFamily(std::string name, std::string help,
                                       std::vector<std::string> labels,
                                       std::vector<double> bounds) {
  // Must come before the constructor call below, which moves `name` and `labels` away.
  if (auto ok = Reserve(name, labels, std::is_same_v<T, Histogram>); !ok) {
    return std::unexpected(ok.error());
  }
  std::shared_ptr<Family<T>> f(
      new Family<T>(std::move(name), std::move(help), std::move(labels), std::move(bounds)));
  AddSource(f);
  // sources_ shares ownership of the family, so the caller gets a plain pointer it must not
  // delete.
  return f.get();
}

Result<Family<Counter>*> Registry::AddCounter(std::string name, std::string help,
                                              std::vector<std::string> labels) {
  return AddFamily<Counter>(std::move(name), std::move(help), std::move(labels));
}

Result<Family<Gauge>*> Registry::AddGauge(std::string name, std::string help,
                                          std::vector<std::string> labels) {
  return AddFamily<Gauge>(std::move(name), std::move(help), std::move(labels));
}

Result<Family<Histogram>*> Registry::AddHistogram(std::string name, std::string help,
                                                  std::vector<std::string> labels,
                                                  std::span<const double> bounds) {
  return AddFamily<Histogram>(std::move(name), std::move(help), std::move(labels),
                              std::vector<double>(bounds.begin(), bounds.end()));
}

template <typename T>
Result<prometheus::Family<T>*> Registry::AddCore(std::string name, std::string help) {
  if (auto ok = Reserve(name, {}, false); !ok) return std::unexpected(ok.error());
  try {
    // The family belongs to core_. Register reports trouble by throwing, which is turned into an
    // error result here.
    return &prometheus::detail::Builder<T>().Name(name).Help(help).Register(*core_);
  } catch (const std::exception& e) {
    return std::unexpected(errors::New(absl::StrCat("cannot register metric: ", e.what())));
  }
}

Result<prometheus::Family<prometheus::Counter>*> Registry::AddCoreCounter(std::string name,
                                                                          std::string help) {
  return AddCore<prometheus::Counter>(std::move(name), std::move(help));
}

Result<prometheus::Family<prometheus::Gauge>*> Registry::AddCoreGauge(std::string name,
                                                                      std::string help) {
  return AddCore<prometheus::Gauge>(std::move(name), std::move(help));
}

Result<prometheus::Family<prometheus::Histogram>*> Registry::AddCoreHistogram(std::string name,
                                                                              std::string help) {
  return AddCore<prometheus::Histogram>(std::move(name), std::move(help));
}

errors::Error Registry::AddCollectable(std::shared_ptr<const prometheus::Collectable> source,
                                       std::vector<std::string> names) {
  // `names` should list what the source will emit, since its own families are not checked against
  // names_. The source is added only once all of them are reserved.
  for (const std::string& name : names) {
    if (auto ok = Reserve(name, {}, false); !ok) return ok.error();
  }
  AddSource(std::move(source));
  return {};
}

void Registry::AddSource(std::shared_ptr<const prometheus::Collectable> source) {
  std::lock_guard lock(mu_);
  sources_.push_back(std::move(source));
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  std::vector<std::shared_ptr<const prometheus::Collectable>> sources;
  {
    // Only the list is copied under the lock. The sources are asked afterwards, so a slow one does
    // not hold up registration, and the copied pointers keep them alive meanwhile.
    std::lock_guard lock(mu_);
    sources = sources_;
  }
  std::vector<prometheus::MetricFamily> all;
  for (const auto& s : sources) {
    std::vector<prometheus::MetricFamily> part = s->Collect();
    std::move(part.begin(), part.end(), std::back_inserter(all));
  }
  // Orders the output by name whatever the order of registration; families of equal name stay in
  // source order.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return all;
}

std::string Registry::Exposition() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Collect());
  return std::move(out).str();
}

// The first call creates the registry; the language makes other threads calling at that moment
// wait until it is built.
Registry& Default() {
  // Leaked on purpose: hot paths may write to its families until the process exits.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace metrics
