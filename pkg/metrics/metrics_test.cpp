/*
 * Exercises the metric types directly and through a registry, from single observations up to the
 * full text exposition. One test runs writer threads against a reader to check the lock-free
 * counts, and table-driven cases pin down which bucket a value lands in and which registrations
 * are refused. The exposition test builds a registry holding own families, core families and a
 * collectable, then checks the output as sample lines, as TYPE comments, as sorted names and
 * through promtool. Each test builds its own metrics or registry, so no test depends on another
 * having run.
 */
#include "pkg/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/metrics/process.h"
#include "pkg/testutil/prometheus_server.h"

namespace metrics {
namespace {

using ::testing::HasSubstr;

// The exposition's sample lines (no comments), as "name{labels} value".
std::vector<std::string> Samples(const std::string& text) {
  // Splitting on newlines works even for label values that contain one, because the format writes
  // such a newline as a backslash and an n, which keeps each sample on one line.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// Many writers at once lose nothing, and readers during the writing see counts that never
// go back and histograms whose count is always the +Inf bucket.
TEST(HotPathTest, ConcurrentWritersLoseNothingAndReadersSeeConsistentCounts) {
  constexpr int kThreads = 12;  // more than one thread per slot would also be fine
  // A multiple of 4, so that i % 4 below gives each of the four observed values equally often:
  // 25,000 times per thread.
  constexpr int kPerThread = 100000;
  const double bounds[] = {1, 2, 3};
  Counter counter;
  Gauge gauge;
  Histogram histogram(bounds);

  // The reader loops until this is set. It is set only once every writer is joined, so the reader
  // keeps checking for as long as anything is being written.
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0}, inconsistent{0};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load()) {
      const uint64_t now = counter.Value();
      // Each slot only grows, and one thread reading the same atomic twice cannot see an older
      // value the second time, even with relaxed order. The sum over the slots therefore cannot
      // shrink between two reads by this thread.
      if (now < last) ++backwards;
      last = now;
      const Histogram::Snapshot s = histogram.Collect();
      // Cumulative counts are running totals over the buckets, so a later bound can never have
      // fewer observations than an earlier one, whatever moment the snapshot caught.
      for (std::size_t i = 1; i < s.cumulative.size(); ++i) {
        if (s.cumulative[i] < s.cumulative[i - 1]) ++inconsistent;
      }
      // The count also takes in the +Inf bucket, so it may exceed the last bound's total but not
      // fall below it. Calling back() is valid because all three bounds are kept, which leaves the
      // vector non-empty.
      if (s.count < s.cumulative.back()) ++inconsistent;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        counter.Increment();
        // The pair cancels out, so only the single +1 after the loop remains from each thread. The
        // final value is then 12, and a lost addition of either sign would change it.
        gauge.Add(+1);
        gauge.Add(-1);
        // With bounds 1, 2 and 3, the first three values fall into one bucket each, and 3.5 is
        // above every bound and counts only in +Inf.
        histogram.Observe(static_cast<double>(i % 4) + 0.5);  // 0.5, 1.5, 2.5, 3.5
      }
      gauge.Add(+1);
    });
  }
  for (auto& w : writers) w.join();
  // Joining the reader before this store would wait forever. The join must still come before the
  // checks and the end of the test, since the thread uses the test's local variables by reference.
  done = true;
  reader.join();

  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(gauge.Value(), kThreads);
  const Histogram::Snapshot s = histogram.Collect();
  // 12 threads times 100,000 observations make 1,200,000, so each value was seen 300,000 times.
  // The cumulative counts are then 300,000, 600,000 and 900,000, the count is 1,200,000 and the
  // sum is 2,400,000.
  const uint64_t quarter = uint64_t{kThreads} * kPerThread / 4;
  EXPECT_THAT(s.cumulative, ::testing::ElementsAre(quarter, 2 * quarter, 3 * quarter));
  EXPECT_EQ(s.count, 4 * quarter);
  // Every value is a multiple of 0.5, so the sum is exact.
  EXPECT_EQ(s.sum, static_cast<double>(quarter) * (0.5 + 1.5 + 2.5 + 3.5));
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(inconsistent.load(), 0);
}

// One observation made on an empty histogram, with the snapshot it must produce.
struct BucketCase {
  double value;
  std::vector<uint64_t> cumulative;  // for bounds 0.1, 1, 10
  uint64_t count;
  double sum;
};

class BucketTest : public ::testing::TestWithParam<BucketCase> {};

// A bound is inclusive; above every bound, and NaN, count in +Inf only; NaN adds no sum.
TEST_P(BucketTest, ValueLandsInItsBucket) {
  const BucketCase& tc = GetParam();
  const double bounds[] = {0.1, 1, 10};
  Histogram h(bounds);
  h.Observe(tc.value);
  const Histogram::Snapshot s = h.Collect();
  EXPECT_EQ(s.cumulative, tc.cumulative);
  EXPECT_EQ(s.count, tc.count);
  // Exact comparison works because a single value is added to zero. It also shows that NaN stays
  // out of the sum: a NaN sum would compare unequal to everything, including the expected 0.
  EXPECT_EQ(s.sum, tc.sum);
}

// The value just above 1 must skip the bucket of bound 1, giving {0, 0, 1}, while exactly 1 gives
// {0, 1, 1}. A negative value is below every bound, so it counts in all three and lowers the sum.
INSTANTIATE_TEST_SUITE_P(
    Values, BucketTest,
    ::testing::Values(BucketCase{-1, {1, 1, 1}, 1, -1}, BucketCase{0.1, {1, 1, 1}, 1, 0.1},
                      BucketCase{0.5, {0, 1, 1}, 1, 0.5}, BucketCase{1, {0, 1, 1}, 1, 1},
                      BucketCase{std::nextafter(1.0, 2.0), {0, 0, 1}, 1, std::nextafter(1.0, 2.0)},
                      BucketCase{10, {0, 0, 1}, 1, 10}, BucketCase{11, {0, 0, 0}, 1, 11},
                      BucketCase{std::numeric_limits<double>::quiet_NaN(), {0, 0, 0}, 1, 0},
                      BucketCase{std::numeric_limits<double>::infinity(),
                                 {0, 0, 0},
                                 1,
                                 std::numeric_limits<double>::infinity()}));

// Bounds out of order, repeated or not finite are dropped rather than making a bucket that
// Prometheus would reject.
TEST(HistogramTest, KeepsOnlyAscendingFiniteBounds) {
  // The second 1 and the 0.5 go because they are not above the 1 already kept. Infinity must be
  // dropped without becoming the value that later bounds are compared with, or 2 and 3 would be
  // lost too.
  const double bounds[] = {1,   1,
                           0.5, std::numeric_limits<double>::infinity(),
                           2,   std::numeric_limits<double>::quiet_NaN(),
                           3};
  Histogram h(bounds);
  EXPECT_THAT(h.Collect().bounds, ::testing::ElementsAre(1, 2, 3));
}

// The whole exposition of a registry with every kind of family: the series as Prometheus
// reads them, label values escaped, families sorted, and promtool finds nothing to say.
TEST(RegistryTest, ExpositionHasEverySeriesAndPassesPromtool) {
  Registry reg;
  auto requests = reg.AddCounter("test_requests_total", "Requests answered.", {"route", "code"});
  // A failed Result holds no family pointer, so the test has to stop here before dereferencing it.
  ASSERT_TRUE(requests) << requests.error().Text();
  (*requests)->WithLabels({"/a/", "200"}).Increment(3);
  (*requests)->WithLabels({"say \"hi\"\\\n", "404"}).Increment();
  // The same label values find the same child.
  (*requests)->WithLabels({"/a/", "200"}).Increment();

  auto open = reg.AddGauge("test_connections_open", "Connections open.", {"listener"});
  ASSERT_TRUE(open) << open.error().Text();
  (*open)->WithLabels({"api"}).Add(2);

  // The observations 0.25, 0.75 and 2 give cumulative counts of 1 for bound 0.5, 2 for bound 1 and
  // 3 for +Inf, with a sum of 3.
  const double bounds[] = {0.5, 1};
  auto duration = reg.AddHistogram("test_duration_seconds", "How long it took.", {"route"}, bounds);
  ASSERT_TRUE(duration) << duration.error().Text();
  // The reference stays valid while other children are added, because the family holds each child
  // through its own unique_ptr.
  Histogram& a = (*duration)->WithLabels({"/a/"});
  a.Observe(0.25);
  a.Observe(0.75);
  a.Observe(2);

  // A core gauge is used because the value is set outright and has a fraction, while this
  // package's Gauge only adds integers.
  auto last = reg.AddCoreGauge("test_last_timestamp_seconds", "When.");
  ASSERT_TRUE(last) << last.error().Text();
  // Empty labels give a series without braces in the exposition.
  auto last_child = CoreChild(**last, {});
  ASSERT_TRUE(last_child) << last_child.error().Text();
  (*last_child)->Set(1700000000.5);
  // An errors::Error tests as true when it holds an error, so false means success here.
  ASSERT_FALSE(AddBuildInfo(reg, "test_build_info", "1.2.3", "abc123"));
  ASSERT_FALSE(AddProcessMetrics(reg));

  const std::string text = reg.Exposition();
  const std::vector<std::string> samples = Samples(text);
  // A superset match, because the process metrics add samples whose values differ from run to run.
  // This package's families write labels in the order they were declared (route before code),
  // whereas prometheus::Labels is a sorted map, so revision comes before version.
  EXPECT_THAT(samples, ::testing::IsSupersetOf({
                           "test_requests_total{route=\"/a/\",code=\"200\"} 4",
                           "test_requests_total{route=\"say \\\"hi\\\"\\\\\\n\",code=\"404\"} 1",
                           "test_connections_open{listener=\"api\"} 2",
                           "test_duration_seconds_count{route=\"/a/\"} 3",
                           "test_duration_seconds_sum{route=\"/a/\"} 3",
                           "test_duration_seconds_bucket{route=\"/a/\",le=\"0.5\"} 1",
                           "test_duration_seconds_bucket{route=\"/a/\",le=\"1\"} 2",
                           "test_duration_seconds_bucket{route=\"/a/\",le=\"+Inf\"} 3",
                           "test_last_timestamp_seconds 1700000000.5",
                           "test_build_info{revision=\"abc123\",version=\"1.2.3\"} 1",
                       }))
      << text;
  EXPECT_THAT(text, HasSubstr("# TYPE test_requests_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE test_connections_open gauge\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE test_duration_seconds histogram\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE process_cpu_seconds_total counter\n"));
  // ProcessCollector leaves out any of these gauges it has no value for, so this loop needs a
  // readable /proc and a finite soft limit on descriptors.
  for (const char* name : {"process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + name + " gauge\n"));
  }

  std::vector<std::string> names;
  for (const prometheus::MetricFamily& f : reg.Collect()) names.push_back(f.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  EXPECT_EQ(testutil::PromtoolCheckMetrics(text), "") << text;
}

// A registration that must fail: `what` describes it and becomes the test's name, `add` attempts
// it and returns the error, and `error` is a part of the expected text.
struct BadFamilyCase {
  std::string what;
  std::function<errors::Error(Registry&)> add;
  std::string error;
};

class BadFamilyTest : public ::testing::TestWithParam<BadFamilyCase> {};

// A family Prometheus would refuse, or that would clash with another, is an error value
// (no exception leaves the registry) and adds nothing to the exposition.
TEST_P(BadFamilyTest, IsRefusedAsAnError) {
  const BadFamilyCase& tc = GetParam();
  Registry reg;
  // One name is taken by a family of this package and one in the core registry, so that the cases
  // can clash with either kind.
  ASSERT_TRUE(reg.AddCounter("taken_total", "Taken.", {}));
  ASSERT_TRUE(reg.AddCoreGauge("core_taken", "Taken."));
  const std::string before = reg.Exposition();
  errors::Error err = tc.add(reg);
  ASSERT_TRUE(err) << tc.what;
  EXPECT_THAT(err.Text(), HasSubstr(tc.error)) << tc.what;
  EXPECT_EQ(reg.Exposition(), before) << tc.what;
}

// Reduces a Result of any value type to its error. Success becomes an empty Error, which fails the
// ASSERT_TRUE in the test above.
template <typename R>
errors::Error ErrorOf(const R& r) {
  return r ? errors::Error() : r.error();
}

// At namespace scope, so that the lambdas below can use it without a capture.
const double kBounds[] = {1};

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFamilyTest,
    ::testing::Values(
        BadFamilyCase{"name starting with a digit",
                      [](Registry& r) { return ErrorOf(r.AddCounter("1abc", "x")); },
                      "invalid metric name \"1abc\""},
        BadFamilyCase{"name with a blank",
                      [](Registry& r) { return ErrorOf(r.AddGauge("a b", "x")); },
                      "invalid metric name"},
        BadFamilyCase{"reserved label name",
                      [](Registry& r) { return ErrorOf(r.AddCounter("c_total", "x", {"__x"})); },
                      "invalid label name \"__x\""},
        BadFamilyCase{
            "le on a histogram",
            [](Registry& r) { return ErrorOf(r.AddHistogram("h_seconds", "x", {"le"}, kBounds)); },
            "invalid label name \"le\""},
        BadFamilyCase{"name taken by another kind",
                      [](Registry& r) { return ErrorOf(r.AddGauge("taken_total", "x")); },
                      "metric taken_total is already registered"},
        BadFamilyCase{"name taken in the core registry",
                      [](Registry& r) { return ErrorOf(r.AddCounter("core_taken", "x")); },
                      "metric core_taken is already registered"},
        BadFamilyCase{"collectable with a taken name",
                      [](Registry& r) {
                        // The collector does not itself produce taken_total, so the clash comes
                        // from the list of names passed with it.
                        return r.AddCollectable(std::make_shared<ProcessCollector>(),
                                                {"taken_total"});
                      },
                      "metric taken_total is already registered"},
        BadFamilyCase{"core family with a name taken here",
                      [](Registry& r) { return ErrorOf(r.AddCoreCounter("taken_total", "x")); },
                      "metric taken_total is already registered"},
        BadFamilyCase{"core family with a bad name",
                      [](Registry& r) { return ErrorOf(r.AddCoreHistogram("bad name", "x")); },
                      "invalid metric name"},
        BadFamilyCase{"core series with a bad label name",
                      [](Registry& r) {
                        // Adding this family succeeds and only its series is refused. The test
                        // thus also expects a family without series to leave the exposition
                        // unchanged.
                        auto f = r.AddCoreGauge("core_gauge", "x");
                        if (!f) return f.error();
                        return ErrorOf(CoreChild(**f, {{"__bad", "v"}}));
                      },
                      "cannot add series to core_gauge"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter's name, and the
      // names must be unique. "name with a blank" becomes "name_with_a_blank".
      std::string name = info.param.what;
      for (char& c : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can have.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// "le" names the bucket bound of a histogram's series, so only a histogram refuses it as a
// label of its own; a counter or a gauge may carry it.
TEST(RegistryTest, OnlyAHistogramReservesLe) {
  Registry reg;
  auto counter = reg.AddCounter("c_total", "C.", {"le"});
  ASSERT_TRUE(counter.has_value()) << counter.error().Text();
  (*counter)->WithLabels({"a"}).Increment();
  auto gauge = reg.AddGauge("g", "G.", {"le"});
  ASSERT_TRUE(gauge.has_value()) << gauge.error().Text();
  EXPECT_THAT(reg.Exposition(), HasSubstr("c_total{le=\"a\"} 1"));
  // The metric name is valid and unused, which leaves the label as the reason for the refusal.
  EXPECT_FALSE(reg.AddHistogram("h_seconds", "H.", {"le"}, kBounds).has_value());
}

}  // namespace
}  // namespace metrics
