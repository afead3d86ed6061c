// The collector's windows against real servers, on the real clock at two-second windows: an
// empty store filled back as far as the horizon reaches, a restart and a stop that leave
// every (VIN, window) stored once with its own window's values, a remote store that is
// away for several windows, and the horizon that leaves older windows out and says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/app/runtime.h"
#include "pkg/logger/logger.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/clickhouse_conn.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/log_capture.h"
#include "pkg/timeutil/instant.h"
#include "services/cost/collector/collector.h"
#include "services/cost/costmodel/costmodel.h"
#include "services/cost/store/store.h"
#include "services/cost/store/store_fixture.h"
#include "services/cost/telemetry/telemetry.h"

namespace collector {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testutil::TsvRows;
using Log = testutil::LogCapture;

const auto* const kLogCapture =
    ::testing::AddGlobalTestEnvironment(new testutil::LogCaptureEnvironment);

const Interval kTwoSeconds = *Interval::Of(absl::Seconds(2));

std::string WindowText(absl::Time end) {
  return timeutil::FormatRFC3339(timeutil::Instant{end, timeutil::UTCZone()});
}

// `count` messages of `vin`, all at Unix second `at`.
struct Messages {
  std::string vin;
  int64_t at;
  int count;
};

// The collector on the service's I/O threads, as the service runs it, until stopped.
class Running {
 public:
  Running(const store::Store& store, Schedule schedule) : stop_(coro::Context::Cancellable()) {
    done_ =
        boost::asio::co_spawn(app::IoThreads::Get().At(0),
                              StartMetricsCollector(store, schedule, costmodel::PriceList{}, stop_),
                              boost::asio::use_future);
  }
  ~Running() { Stop(); }
  // Returns once the cycle in hand has ended.
  void Stop() {
    if (!done_.valid()) return;
    stop_.Cancel();
    testutil::Get(done_);
  }

 private:
  coro::Context stop_;
  std::future<void> done_;
};

class WindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    local_ = std::make_unique<testutil::ClickHouseServer>("UTC");
    remote_ = std::make_unique<testutil::ClickHouseServer>("UTC");
  }
  static void TearDownTestSuite() {
    local_.reset();
    remote_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(local_->ok());
    ASSERT_TRUE(remote_->ok());
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    local_db_ = store::fixture::FreshDatabase(*local_, "local_" + name);
    const std::string remote_db = store::fixture::FreshDatabase(*remote_, "remote_" + name);
    signals_ = remote_db + ".vehicle_signal";
    store::fixture::CreateSignalTable(*remote_, signals_);
    store_ = store::Store(testutil::OpenConn(*local_, local_db_),
                          testutil::OpenConn(*remote_, remote_db));
    ASSERT_TRUE(store::fixture::CreateLocalTables(store_));
    base_ = std::time(nullptr);
    // Counts that differ from window to window as the 15 minutes slide: two messages a
    // second leaving the window (136 down to about 80: medium, then exactly 100 at `base_`,
    // then low), a burst of 1001 at once that leaves it 12 s after `base_`, a steady low
    // one, a medium one that arrives 7 s after `base_`, and one message on a grid instant,
    // which that window counts and the one before does not.
    for (int s = 0; s <= 80; ++s) seeds_.push_back({"SLIDE", base_ - 930 + s, 2});
    seeds_.push_back({"BURST", base_ - 888, 1001});
    seeds_.push_back({"STEADY", base_ - 100, 50});
    seeds_.push_back({"LATER", base_ + 7, 150});
    seeds_.push_back({"EDGE", (base_ + 5) / 2 * 2, 1});
    for (const Messages& m : seeds_) {
      store::fixture::SeedMessages(*remote_, signals_, m.vin, m.count, m.at, 1);
    }
  }

  Schedule Every2s(absl::Duration backfill) const {
    return Schedule{.interval = kTwoSeconds, .backfill = backfill};
  }

  std::string Local(const std::string& sql) { return local_->Client(sql); }

  // The windows done, each with how many done rows it has.
  std::map<absl::Time, int> DoneWindows() {
    std::map<absl::Time, int> done;
    for (const auto& r : TsvRows(Local("SELECT toUInt32(window_end), count() FROM " + local_db_ +
                                       ".vin_cost_windows WHERE state = 'done' GROUP BY "
                                       "window_end"))) {
      done[absl::FromUnixSeconds(std::stoll(r[0]))] = std::stoi(r[1]);
    }
    return done;
  }

  // Waits until the window that ended last is done.
  bool CaughtUp() {
    return testutil::Eventually(
        [&] {
          const absl::Time latest = LatestWindowEnd(absl::Now(), kTwoSeconds);
          const std::map<absl::Time, int> done = DoneWindows();
          return !done.empty() && done.rbegin()->first >= latest;
        },
        std::chrono::seconds(60));
  }

  // What the window ending at `end` should hold for `vin`: the messages in the 15 minutes
  // up to it, open at the start.
  int CountIn(const std::string& vin, absl::Time end) const {
    const int64_t t = absl::ToUnixSeconds(end);
    int n = 0;
    for (const Messages& m : seeds_) {
      if (m.vin == vin && m.at > t - 900 && m.at <= t) n += m.count;
    }
    return n;
  }

  // Every window from `first` to the newest done one is done, once; every sample belongs to
  // a done window, is there once per VIN and window, and holds its own window's values.
  void ExpectEveryWindowOnce(absl::Time first) {
    const std::map<absl::Time, int> done = DoneWindows();
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.begin()->first, first);
    int64_t expected = 0;
    for (absl::Time t = first; t <= done.rbegin()->first; t += kTwoSeconds.duration()) {
      ++expected;
      ASSERT_TRUE(done.count(t)) << "window " << WindowText(t) << " is not done";
      EXPECT_EQ(done.at(t), 1) << "window " << WindowText(t) << " done more than once";
    }
    EXPECT_EQ(static_cast<int64_t>(done.size()), expected);

    std::map<std::pair<std::string, absl::Time>, std::vector<std::string>> got;
    for (auto& r : TsvRows(Local(
             "SELECT vin, toUInt32(timestamp), count(), any(hex(reinterpretAsString(cpu_cores))), "
             "any(hex(reinterpretAsString(cloud_cost_usd))), "
             "any(hex(reinterpretAsString(onprem_cost_usd))) FROM " +
             local_db_ + ".vin_cost_metrics GROUP BY vin, timestamp"))) {
      const absl::Time at = absl::FromUnixSeconds(std::stoll(r[1]));
      EXPECT_EQ(r[2], "1") << r[0] << " stored " << r[2] << " times at " << WindowText(at);
      EXPECT_TRUE(done.count(at)) << r[0] << " has a sample at " << WindowText(at)
                                  << ", which is not a done window";
      got[{r[0], at}] = {r[3], r[4], r[5]};
    }
    std::set<std::string> vins;
    for (const Messages& m : seeds_) vins.insert(m.vin);
    size_t want_samples = 0;
    for (const auto& [end, n] : done) {
      for (const std::string& vin : vins) {
        const int count = CountIn(vin, end);
        const auto it = got.find({vin, end});
        if (count == 0) {
          EXPECT_TRUE(it == got.end()) << vin << " has a sample at " << WindowText(end);
          continue;
        }
        ++want_samples;
        ASSERT_TRUE(it != got.end()) << vin << " has no sample at " << WindowText(end);
        const records::CostRecord want = costmodel::CostRecordOf(
            records::VinActivity{.vin = vin, .message_count = static_cast<uint64_t>(count)},
            timeutil::Instant{end, timeutil::UTCZone()}, kTwoSeconds.duration(),
            costmodel::PriceList{});
        EXPECT_EQ(it->second,
                  (std::vector<std::string>{testutil::StoredFloat64Hex(want.cpu_cores),
                                            testutil::StoredFloat64Hex(want.cloud_cost_usd),
                                            testutil::StoredFloat64Hex(want.onprem_cost_usd)}))
            << vin << " at " << WindowText(end) << " (" << count << " messages)";
      }
    }
    EXPECT_EQ(got.size(), want_samples);
  }

  // Windows that some attempt started more than once.
  std::string StartedTwice() {
    return Local(
        "SELECT toUInt32(window_end), count() FROM " + local_db_ +
        ".vin_cost_windows WHERE state = 'started' GROUP BY window_end HAVING count() > 1");
  }

  static inline std::unique_ptr<testutil::ClickHouseServer> local_, remote_;
  std::string local_db_, signals_;
  store::Store store_;
  int64_t base_ = 0;
  std::vector<Messages> seeds_;
};

// The success lines of the cycles, whatever the count of VINs they name.
std::vector<std::string> Collected(const Log& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.Lines()) {
    if (line.starts_with("{\"level\":\"info\"") &&
        line.find("\"message\":\"Collected and stored cost metrics for ") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// The first window the horizon holds at `now`.
absl::Time FirstWithin(absl::Time now, absl::Duration horizon) {
  return LatestWindowEnd(now - horizon, kTwoSeconds) + kTwoSeconds.duration();
}

TEST_F(WindowsTest, AnEmptyStoreIsFilledBackAndARestartInsideAWindowAddsNothing) {
  Log log;
  // The service's limit on lines of one kind a second (10) would leave out most of the
  // back-fill's lines here; each window has its own all the same.
  logger::SetRepeatLimit(3);
  struct Unset {
    ~Unset() { logger::SetRepeatLimit(0); }
  } unset;
  const absl::Duration horizon = absl::Seconds(20);
  const absl::Time started = absl::Now();
  Running first(store_, Every2s(horizon));
  ASSERT_TRUE(CaughtUp());
  first.Stop();
  {
    const std::vector<std::string> lines = Collected(log);
    const std::map<absl::Time, int> done = DoneWindows();
    EXPECT_EQ(lines.size(), done.size());
    for (const auto& [end, n] : done) {
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&, end = end](const std::string& l) {
                                return l.find("\"window\":\"" + WindowText(end) + "\"") !=
                                       std::string::npos;
                              }),
                1)
          << WindowText(end);
    }
  }
  // The ten windows of the horizon at once, oldest first, then each as it ended.
  const absl::Time oldest = DoneWindows().begin()->first;
  EXPECT_GE(oldest, FirstWithin(started, horizon));
  EXPECT_LE(oldest, FirstWithin(started, horizon) + kTwoSeconds.duration());
  ExpectEveryWindowOnce(oldest);
  const auto lines = Collected(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("\"window\":\"" + WindowText(oldest) + "\""));
  EXPECT_THAT(lines[0], HasSubstr("metrics for 3 VINs"));  // SLIDE, BURST and STEADY

  Log again;
  Running second(store_, Every2s(horizon));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return !again.Find("info", "Read the collected windows").empty(); }));
  // Nothing is due but a window that ended meanwhile, if one did.
  const std::string read = again.Find("info", "Read the collected windows")[0];
  EXPECT_TRUE(read.find("\"windows_due\":0,") != std::string::npos ||
              read.find("\"windows_due\":1,") != std::string::npos)
      << read;
  ASSERT_TRUE(CaughtUp());
  second.Stop();
  ExpectEveryWindowOnce(oldest);
  EXPECT_EQ(StartedTwice(), "");
}

TEST_F(WindowsTest, ACollectorStoppedForSeveralWindowsFillsExactlyThose) {
  const absl::Duration horizon = absl::Seconds(10);
  Running first(store_, Every2s(horizon));
  ASSERT_TRUE(CaughtUp());
  first.Stop();
  const absl::Time oldest = DoneWindows().begin()->first;
  const absl::Time last_before = DoneWindows().rbegin()->first;

  std::this_thread::sleep_for(std::chrono::milliseconds(7000));  // three windows and more
  Log log;
  Running second(store_, Every2s(horizon));
  ASSERT_TRUE(CaughtUp());
  second.Stop();
  ExpectEveryWindowOnce(oldest);
  EXPECT_EQ(StartedTwice(), "");
  // The windows it missed came first, oldest first, each with its own line.
  const auto collected = Collected(log);
  ASSERT_GE(collected.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(collected[i],
                HasSubstr("\"window\":\"" +
                          WindowText(last_before + (i + 1) * kTwoSeconds.duration()) + "\""));
  }
}

TEST_F(WindowsTest, ARemoteStoreAwayForThreeWindowsIsCaughtUpWhenItReturns) {
  const absl::Duration horizon = absl::Seconds(30);
  Log log;
  Running running(store_, Every2s(horizon));
  ASSERT_TRUE(CaughtUp());
  const absl::Time oldest = DoneWindows().begin()->first;
  ASSERT_TRUE(remote_->Stop());
  std::set<std::string> failed;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (const std::string& line :
             log.Find("error", "Failed to fetch active VINs from remote ClickHouse")) {
          const std::size_t at = line.find("\"window\":\"");
          if (at != std::string::npos) failed.insert(line.substr(at, 32));
        }
        return failed.size() >= 3;
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(remote_->Start());
  ASSERT_TRUE(CaughtUp());
  running.Stop();
  ExpectEveryWindowOnce(oldest);
}

TEST_F(WindowsTest, TheHorizonLeavesOlderWindowsOutAndSaysSo) {
  // An earlier collector did a window 40 s ago, and nothing since.
  const absl::Time last_done = LatestWindowEnd(absl::Now(), kTwoSeconds) - absl::Seconds(40);
  ASSERT_FALSE(testutil::Await(store_.StartWindow(last_done, 0, last_done)));
  ASSERT_FALSE(testutil::Await(store_.FinishWindow(last_done, 0, last_done, last_done, 0, 0)));
  const std::string expired = "cost_collector_windows_total{outcome=\"expired\"} ";
  const auto scraped = [&] {
    const std::string text = telemetry::Registry().Exposition();
    return std::stod(text.substr(text.find("\n" + expired) + 1 + expired.size()));
  };
  const double expired_before = scraped();

  const absl::Duration horizon = absl::Seconds(10);
  // An attempt of the newest window the horizon leaves out stored a sample and died: the
  // window is not collected again, and its sample is cleared.
  const absl::Time stale = LatestWindowEnd(absl::Now() - horizon, kTwoSeconds);
  ASSERT_FALSE(testutil::Await(store_.StartWindow(stale, 0, stale)));
  Local("INSERT INTO " + local_db_ + ".vin_cost_metrics VALUES ('STALE', toDateTime(" +
        std::to_string(absl::ToUnixSeconds(stale)) + "), 0.05, 0.1, 0.001375, 0.00035, 1)");

  Log log;
  const absl::Time started = absl::Now();
  Running running(store_, Every2s(horizon));
  ASSERT_TRUE(CaughtUp());
  running.Stop();
  const auto left_out =
      log.Find("error", "Windows older than the back-fill horizon were not collected");
  ASSERT_THAT(left_out, SizeIs(1));
  const auto cleared = log.Find("info", "Cleared the samples an unfinished attempt had stored");
  ASSERT_THAT(cleared, SizeIs(1));
  EXPECT_THAT(cleared[0],
              HasSubstr("\"window\":\"" + WindowText(stale) + "\",\"rows_cleared\":1,"));
  EXPECT_EQ(Local("SELECT count() FROM " + local_db_ + ".vin_cost_metrics WHERE vin = 'STALE'"),
            "0\n");
  const absl::Time newest_left_out = FirstWithin(started, horizon) - kTwoSeconds.duration();
  // The loop reads the clock when it starts, which on a loaded machine may be a window or
  // two after this test did: the newest window left out is one of the next few.
  absl::Time last = absl::InfinitePast();
  for (int later = 0; later <= 3; ++later) {
    const absl::Time t = newest_left_out + later * kTwoSeconds.duration();
    if (left_out[0].find("\"window\":\"" + WindowText(t) + "\"") != std::string::npos) last = t;
  }
  ASSERT_NE(last, absl::InfinitePast()) << left_out[0];
  const int64_t count = (last - last_done) / kTwoSeconds.duration();
  EXPECT_THAT(left_out[0], HasSubstr("\"window\":\"" + WindowText(last) + "\",\"first_window\":\"" +
                                     WindowText(last_done + kTwoSeconds.duration()) +
                                     "\",\"windows\":" + std::to_string(count) + ","));
  // On a slow machine the oldest windows within the horizon at the start may leave it
  // before the catch-up reaches them: each is given up with a line of its own, and the
  // collected ones start after them.
  const auto gave_up = log.Find("error", "Gave up on a window that left the back-fill horizon");
  EXPECT_EQ(scraped() - expired_before, count + static_cast<int64_t>(gave_up.size()));
  absl::Time first_done = last + kTwoSeconds.duration();
  for (const std::string& line : gave_up) {
    EXPECT_THAT(line, HasSubstr("\"window\":\"" + WindowText(first_done) + "\""));
    first_done += kTwoSeconds.duration();
  }
  // Only the windows within the horizon were collected, and none of those left out.
  std::map<absl::Time, int> done = DoneWindows();
  done.erase(last_done);
  EXPECT_EQ(done.begin()->first, first_done);
  Local("ALTER TABLE " + local_db_ + ".vin_cost_windows DELETE WHERE window_end = " +
        std::to_string(absl::ToUnixSeconds(last_done)));
  ASSERT_TRUE(testutil::Eventually([&] { return DoneWindows().count(last_done) == 0; }));
  ExpectEveryWindowOnce(first_done);
}

}  // namespace
}  // namespace collector
