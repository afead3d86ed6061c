// The service binary against real servers that fail under it: the local store killed in the
// middle of a collection and of report load, then started again on its port and data; the
// same store frozen and thawed; a local store that comes up only after the service; a store
// whose answers the server cuts short. Nothing restarts the service: it must find its way back on
// its own.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "services/cost/e2e/service.h"

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

struct Answer {
  int status = 0;  // 0: none came
  std::string body;
  Clock::duration took{};
};

Answer Ask(int port, const std::string& target) {
  const Clock::time_point start = Clock::now();
  testutil::HttpClient c(port, std::chrono::seconds(30));
  Answer a;
  if (!c.ok()) return a;
  if (auto res = c.RoundTrip(e2e::Request("GET", target))) {
    a.status = res->status;
    a.body = res->body;
  }
  a.took = Clock::now() - start;
  return a;
}

// Asks until the answer has `status`, for up to 30 s; the last answer.
Answer AskUntil(int port, const std::string& target, int status) {
  Answer a;
  for (const Clock::time_point end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    a = Ask(port, target);
    if (a.status == status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return a;
}

// Clients that ask for reports one after another until stopped, keeping every answer.
class ReportLoad {
 public:
  ReportLoad(int port, std::vector<std::string> targets) {
    for (std::string& target : targets) {
      threads_.emplace_back([this, port, target = std::move(target)] {
        while (!stop_) {
          Answer a = Ask(port, target);
          std::lock_guard lock(mu_);
          answers_.push_back(std::move(a));
        }
      });
    }
  }
  ~ReportLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // The answers so far, and the start moves past them.
  std::vector<Answer> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(answers_, {});
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Answer> answers_;
  std::vector<std::thread> threads_;
};

// Answers by status.
std::map<int, int> Statuses(const std::vector<Answer>& answers) {
  std::map<int, int> out;
  for (const Answer& a : answers) ++out[a.status];
  return out;
}

// What the report load asks for, with `vin` the vehicle of the one stored sample.
std::vector<std::string> ReportTargets(const std::string& vin) {
  return {"/cost/fleet?limit=3", "/cost/vin/" + vin, "/cost/summary?period=week",
          "/cost/comparison"};
}

// Some answers came while the store was down, and each was a 500 within `bound`.
void ExpectEveryAnswerFailedWithin(const std::vector<Answer>& down, Clock::duration bound) {
  ASSERT_FALSE(down.empty());
  for (const Answer& a : down) {
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_LT(a.took, bound);
  }
}

// The store is back: once `vin`'s report answers, every report of the load answers, and
// the load stops.
void ExpectReportsAnswerAgain(int port, const std::string& vin, ReportLoad& load) {
  EXPECT_EQ(AskUntil(port, "/cost/vin/" + vin, 200).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  (void)load.Take();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::vector<Answer> back = load.Take();
  load.Stop();
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(Statuses(back), (std::map<int, int>{{200, static_cast<int>(back.size())}}));
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = std::make_unique<testutil::ClickHouseServer>("UTC");
    remote_ = std::make_unique<testutil::ClickHouseServer>("UTC");
    ASSERT_TRUE(local_->ok() && remote_->ok());
    remote_->Client(
        "CREATE TABLE vehicle_signal (VIN String, timestamp DateTime) ENGINE = MergeTree() "
        "ORDER BY (VIN, timestamp)");
  }

  // `vehicles` VINs, each with one message in the last five minutes.
  void SeedFleet(int vehicles) {
    remote_->Client(
        "INSERT INTO vehicle_signal SELECT concat('WVWZZZ1', toString(1000000000 + "
        "number)), toDateTime(" +
        std::to_string(std::time(nullptr) - 300) + " + number % 200) FROM system.numbers LIMIT " +
        std::to_string(vehicles));
  }

  testutil::Env Env(const std::string& minutes) const {
    return {{"CLICKHOUSE_HOST", "127.0.0.1"},
            {"CLICKHOUSE_PORT", std::to_string(local_->tcp_port())},
            {"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"},
            {"REMOTE_CLICKHOUSE_PORT", std::to_string(remote_->tcp_port())},
            {"COLLECTOR_INTERVAL_MINUTES", minutes},
            // The latest window only: the fleet's messages are all in it.
            {"COLLECTOR_BACKFILL_HOURS", "0"}};
  }

  // One sample of `vin`, an hour old, so that its report has rows to answer with whenever
  // the store is up.
  void StoreOneSample(const std::string& vin) {
    local_->Client("INSERT INTO vin_cost_metrics VALUES ('" + vin +
                   "', now() - 3600, 0.05, 0.1, "
                   "0.001375, 0.00035, 1)");
  }

  // Whether a collection's INSERT runs on the local store within 15 s: the moment to strike.
  bool CollectionWriting() {
    for (const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
         Clock::now() < end;) {
      std::string out, err;
      if (local_->TryClient("SELECT count() FROM system.processes WHERE query LIKE "
                            "'INSERT INTO vin_cost_metrics%'",
                            &out, &err) &&
          out == "1\n") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Rows and distinct VINs of the newest cycle's samples, "rows\tvins\n".
  std::string NewestCycle() {
    return local_->Client(
        "SELECT count(), uniqExact(vin) FROM vin_cost_metrics WHERE timestamp = "
        "(SELECT max(timestamp) FROM vin_cost_metrics)");
  }

  std::unique_ptr<testutil::ClickHouseServer> local_, remote_;
};

constexpr char kCycleDone[] = "Collected and stored cost metrics for ";

// The local store killed while a collection writes into it and reports read from it, then
// started again on the same port with the same data: the cycle in flight fails with its
// error line, reports fail fast while the store is gone and answer again once it is back,
// the probes never wait, and the next cycle stores every VIN once.
TEST_F(FaultTest, LocalStoreKilledDuringACollectionAndReportLoadIsFoundAgain) {
  constexpr int kVins = 1000000;  // a cycle of a second or more: time to kill it midway
  SeedFleet(kVins);
  e2e::Service service(Env("1"));
  ASSERT_TRUE(service.Ready());
  const int health = service.health_port();
  // A sample of the vehicle the load asks for.
  const std::string vin = "WVWZZZ11000000007";
  StoreOneSample(vin);

  // The first cycle runs at start-up; its INSERT is the moment to strike.
  ASSERT_TRUE(CollectionWriting()) << "no collection was seen writing";
  ReportLoad load(service.port(), ReportTargets(vin));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::kill(local_->pid(), SIGKILL), 0);

  auto failed = service.process().WaitForLine(
      e2e::LogLine("error", "Failed to insert cost records"), std::chrono::seconds(30));
  ASSERT_TRUE(failed.has_value()) << "the cycle in flight reported no failure";
  (void)load.Take();
  // Gone: every report fails at once rather than wait, and liveness does not care.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_NO_FATAL_FAILURE(ExpectEveryAnswerFailedWithin(load.Take(), std::chrono::seconds(5)));
  const Answer live = Ask(health, "/liveness");
  EXPECT_EQ(live.status, 200);
  EXPECT_LT(live.took, std::chrono::milliseconds(100));

  ASSERT_TRUE(local_->Stop());  // the pid is gone; the data folder stays
  ASSERT_TRUE(local_->Start());
  ASSERT_NO_FATAL_FAILURE(ExpectReportsAnswerAgain(service.port(), vin, load));

  // The next tick's cycle, on the store that came back.
  auto done = service.process().WaitForLine(
      [&](std::string_view line) {
        return e2e::LogLine("info", kCycleDone + std::to_string(kVins) + " VINs")(line);
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(done.has_value()) << "no cycle stored the fleet after the restart";
  const std::vector<std::string> lines = service.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(kCycleDone) != l.npos; }),
            1)
      << "the killed cycle reported success";
  EXPECT_EQ(NewestCycle(), std::to_string(kVins) + "\t" + std::to_string(kVins) + "\n");
  EXPECT_EQ(Ask(service.port(), "/cost/vin/" + vin).status, 200);
}

// The local store frozen with SIGSTOP (it takes connections and never answers) in the middle
// of a collection and of report load, with short store time-outs: the cycle and every report
// fail within the bounds instead of hanging, the probes keep answering at once, and after
// SIGCONT the reports answer again and the next cycle stores every VIN once.
TEST_F(FaultTest, LocalStoreFrozenFailsWithinTheBoundsAndThawsWithoutARestart) {
  constexpr int kVins = 1000000;
  constexpr auto kRead = std::chrono::seconds(2);  // both store time-outs below
  SeedFleet(kVins);
  testutil::Env env = Env("1");
  env.push_back({"CLICKHOUSE_READ_TIMEOUT_SECONDS", "2"});
  env.push_back({"CLICKHOUSE_DIAL_TIMEOUT_SECONDS", "2"});
  e2e::Service service(env);
  ASSERT_TRUE(service.Ready());
  const int health = service.health_port();
  const std::string vin = "WVWZZZ11000000007";
  StoreOneSample(vin);

  ASSERT_TRUE(CollectionWriting()) << "no collection was seen writing";
  ASSERT_EQ(::kill(local_->pid(), SIGSTOP), 0);
  const Clock::time_point frozen = Clock::now();
  ReportLoad load(service.port(), ReportTargets(vin));

  // The insert waits one read time-out for the store, then fails.
  auto failed = service.process().WaitForLine(
      e2e::LogLine("error", "Failed to insert cost records"), std::chrono::seconds(30));
  ASSERT_TRUE(failed.has_value()) << "the cycle in flight never failed";
  // A hang would wait for as long as the store is frozen; the slack is for a loaded machine
  // and the sanitizer trees (7.2 s once under AddressSanitizer with 50 tests at a time).
  EXPECT_LT(Clock::now() - frozen, kRead + std::chrono::seconds(10));
  // Probes take no store: they answer at once, however long the store is frozen.
  for (int i = 0; i < 10; ++i) {
    for (const char* probe : {"/liveness", "/readiness"}) {
      const Answer a = Ask(health, probe);
      EXPECT_EQ(a.status, 200) << probe;
      EXPECT_LT(a.took, std::chrono::milliseconds(100)) << probe;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A dial or a reply waits at most one of the bounds; the rest is slack for the machine.
  ASSERT_NO_FATAL_FAILURE(
      ExpectEveryAnswerFailedWithin(load.Take(), 2 * kRead + std::chrono::seconds(3)));

  ASSERT_EQ(::kill(local_->pid(), SIGCONT), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectReportsAnswerAgain(service.port(), vin, load));

  // The window the freeze failed is cleared of what its attempt stored (a mutation, and
  // the roll-ups of its hour rebuilt) before it is collected again, a million rows through
  // the roll-ups' views; on a loaded machine the stored cycle has come over two minutes after
  // the thaw.
  ASSERT_TRUE(service.process()
                  .WaitForLine(e2e::LogLine("info", kCycleDone + std::to_string(kVins) + " VINs"),
                               std::chrono::seconds(240))
                  .has_value())
      << "no cycle stored the fleet after the thaw";
  EXPECT_EQ(NewestCycle(), std::to_string(kVins) + "\t" + std::to_string(kVins) + "\n");
}

// A local store that comes up after the service: start-up and every cycle while it is down
// log the table error; the first cycle that finds it up creates the tables and stores the
// whole fleet, and the reports then answer from it.
TEST_F(FaultTest, ALocalStoreThatComesUpAfterTheServiceGetsItsTablesFromTheNextCycle) {
  constexpr int kVins = 300;
  SeedFleet(kVins);
  ASSERT_TRUE(local_->Stop());
  e2e::Service service(Env("1"));
  ASSERT_TRUE(service.Ready());
  // Start-up's attempt and the first cycle's.
  int table_errors = 0;
  ASSERT_TRUE(service.process()
                  .WaitForLine(
                      [&](std::string_view line) {
                        return e2e::LogLine("error", "Failed to create tables")(line) &&
                               ++table_errors == 2;
                      },
                      std::chrono::seconds(30))
                  .has_value());
  EXPECT_EQ(Ask(service.port(), "/cost/fleet").status, 500);

  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(local_->Start());
  ASSERT_TRUE(service.process()
                  .WaitForLine(e2e::LogLine("info", kCycleDone + std::to_string(kVins) + " VINs"),
                               std::chrono::seconds(120))
                  .has_value());
  EXPECT_EQ(NewestCycle(), std::to_string(kVins) + "\t" + std::to_string(kVins) + "\n");
  EXPECT_EQ(local_->Client("EXISTS TABLE vin_cost_hourly"), "1\n");
  const Answer fleet = Ask(service.port(), "/cost/fleet?limit=0");
  EXPECT_EQ(fleet.status, 200) << fleet.body;
  EXPECT_THAT(fleet.body, HasSubstr("\"vehicle_count\":" + std::to_string(kVins) + ","));
  // One error for start-up and one for each attempt while the store was down: how many
  // attempts fit in the time the store takes to come up depends on the machine, but none
  // comes after the cycle that created the tables.
  const std::vector<std::string> lines = service.Lines();
  const int stored =
      e2e::IndexOf(lines, e2e::LogLine("info", kCycleDone + std::to_string(kVins) + " VINs"));
  ASSERT_GE(stored, 0);
  table_errors = 0;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (e2e::LogLine("error", "Failed to create tables")(lines[i])) {
      ++table_errors;
      EXPECT_LT(i, stored) << lines[i];
      EXPECT_THAT(lines[i], HasSubstr("failed to create vin_cost_metrics table: "));
    }
  }
  EXPECT_GE(table_errors, 2);
}

// A store that throws its result-row limit part-way through a report's rows: the report is
// a 500 with the cause in the log, not a top list of the rows that came first.
TEST_F(FaultTest, AReportWhoseRowsTheStoreCutsShortIsA500) {
  constexpr int kVins = 200000;
  local_ = std::make_unique<testutil::ClickHouseServer>(
      "UTC", testutil::UsersWithProfile("limited",
                                        "<max_result_rows>100000</max_result_rows>"
                                        "<result_overflow_mode>throw</result_overflow_mode>"));
  ASSERT_TRUE(local_->ok());
  testutil::Env env = Env("15");
  env.push_back({"CLICKHOUSE_USER", "limited"});
  env.push_back({"COLLECTOR_ENABLED", "false"});
  e2e::Service service(env);
  ASSERT_TRUE(service.Ready());
  local_->Client(
      "INSERT INTO vin_cost_metrics SELECT concat('WVWZZZ1', toString(1000000000 + "
      "number)), now() - 60, 0.05, 0.1, toFloat64(number % 1000), 0.5, 1 "
      "FROM system.numbers LIMIT " +
      std::to_string(kVins));

  const Answer ten = Ask(service.port(), "/cost/fleet?limit=10");
  EXPECT_EQ(ten.status, 200) << ten.body;
  const std::size_t mark = service.LogMark();
  const Answer all = Ask(service.port(), "/cost/fleet?limit=" + std::to_string(kVins));
  EXPECT_EQ(all.status, 500);
  EXPECT_EQ(all.body, "Failed to get cost data\n");
  const auto logged = service.LogLineAfter(
      mark, R"(\{"level":"error","error":"code: 396.*"message":"Failed to get fleet cost"\})");
  EXPECT_TRUE(logged.has_value()) << ::testing::PrintToString(service.Lines());
}

// No local store at all (its port refuses), and reports asked for flat out: every one fails,
// yet the log writes the failure's line at most LOG_REPEAT_LIMIT (10 by default) times a
// second and one line a second with the count of the rest, which the metrics count too.
TEST(LogFloodTest, AnOutageWritesEachFailureLineAtTheRepeatLimitWithTheCountOfTheRest) {
  e2e::Service service({{"CLICKHOUSE_HOST", "127.0.0.1"},
                        {"CLICKHOUSE_PORT", std::to_string(testutil::FreePort())},
                        {"COLLECTOR_ENABLED", "false"}});
  ASSERT_TRUE(service.Ready());
  const std::size_t mark = service.LogMark();
  int failed = 0;
  {
    ReportLoad load(service.port(), std::vector<std::string>(4, "/cost/fleet"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    load.Stop();
    for (const Answer& a : load.Take()) failed += a.status == 500;
  }
  ASSERT_GT(failed, 100) << "the load should fail far more often than the limit lets through";

  // The lines of the failure: the written ones and, once their second has ended, the counts.
  static const std::regex kWritten(
      R"re(\{"level":"error","error":"[^"]*","time":"([^"]+)","caller":"[^"]*handlers\.cpp:\d+","message":"Failed to get fleet cost"\})re");
  static const std::regex kCount(
      R"re(\{"level":"error","suppressed":(\d+),"time":"[^"]+","caller":"[^"]*handlers\.cpp:\d+","message":"Failed to get fleet cost"\})re");
  int written = 0, suppressed = 0;
  std::map<std::string, int> per_second;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  for (; Clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    written = suppressed = 0;
    per_second.clear();
    const std::vector<std::string> lines = service.Lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      std::smatch m;
      if (std::regex_match(lines[i], m, kWritten)) {
        ++written;
        ++per_second[m[1].str()];
      } else if (std::regex_match(lines[i], m, kCount)) {
        suppressed += std::stoi(m[1].str());
      }
    }
    if (written + suppressed == failed) break;
  }
  EXPECT_EQ(written + suppressed, failed) << "every failure written or counted";
  for (const auto& [second, n] : per_second) EXPECT_LE(n, 10) << second;
  EXPECT_GT(suppressed, 0);

  const testutil::HttpResponse metrics = [&] {
    testutil::HttpClient c(service.health_port());
    auto res = c.RoundTrip(e2e::Request("GET", "/metrics"));
    return res ? *res : testutil::HttpResponse{};
  }();
  EXPECT_THAT(metrics.body, HasSubstr("cost_log_lines_dropped_total{reason=\"repeat_limit\"} " +
                                      std::to_string(suppressed) + "\n"));
}

}  // namespace
