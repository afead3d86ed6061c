// What a handle tells its observer, against a real server: one report per statement with
// its kind and outcome, given when the statement has really ended, and the pool's waits.
#include "pkg/clickhouse/observer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/clickhouse_server.h"
#include "pkg/app/runtime.h"

namespace clickhouse {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

template <typename T>
T Await(coro::Task<T> task) {
  return asio::co_spawn(app::IoThreads::Get().At(0), std::move(task), asio::use_future).get();
}

// Keeps what it is told, for the test to read.
class Recorder : public Observer {
 public:
  struct Report {
    StatementKind kind;
    bool ok;
    nanoseconds elapsed;
    bool operator==(const Report& o) const { return kind == o.kind && ok == o.ok; }
  };

  void StatementDone(StatementKind kind, bool ok, nanoseconds elapsed) override {
    std::lock_guard lock(mu_);
    reports_.push_back({kind, ok, elapsed});
  }
  void SlotWait() override { ++waits_; }
  void SlotWaitTimedOut() override { ++timeouts_; }

  std::vector<Report> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(reports_, {});
  }
  int waits() const { return waits_; }
  int timeouts() const { return timeouts_; }

 private:
  std::mutex mu_;
  std::vector<Report> reports_;
  std::atomic<int> waits_{0}, timeouts_{0};
};

std::ostream& operator<<(std::ostream& os, const Recorder::Report& r) {
  return os << "{kind " << static_cast<int>(r.kind) << ", ok " << r.ok << "}";
}

class ObserverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testutil::ClickHouseServer("UTC");
    server_->Client("CREATE TABLE t (x UInt32) ENGINE = MergeTree ORDER BY x");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->ok());
    recorder_ = std::make_shared<Recorder>();
    Options o;
    o.addr = server_->addr();
    o.observer = recorder_;
    o.max_open_conns = 1;
    o.slot_timeout = absl::Milliseconds(300);
    conn_ = *Conn::Open(o);
  }

  static testutil::ClickHouseServer* server_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<Conn> conn_;
};

testutil::ClickHouseServer* ObserverTest::server_ = nullptr;

using R = Recorder::Report;
constexpr auto kQuery = StatementKind::kQuery;
constexpr auto kExec = StatementKind::kExec;
constexpr auto kInsert = StatementKind::kInsert;

TEST_F(ObserverTest, ExecAndPingReportTheirOutcome) {
  EXPECT_FALSE(Await(conn_->Exec("SELECT 1")));
  EXPECT_TRUE(Await(conn_->Exec("SELECT * FROM no_such_table")));
  EXPECT_FALSE(Await(conn_->Ping(absl::Seconds(2))));
  EXPECT_EQ(
      recorder_->Take(),
      (std::vector<R>{{kExec, true, {}}, {kExec, false, {}}, {StatementKind::kPing, true, {}}}));
}

// A query is reported when its rows have ended, not when its first block came, so a
// failure part-way counts as a failure and the time covers the whole stream.
TEST_F(ObserverTest, QueryIsReportedWhenItsRowsEnd) {
  Await([&]() -> coro::Task<void> {
    auto rows = co_await conn_->Query("SELECT number FROM system.numbers LIMIT 100000");
    EXPECT_TRUE(rows.has_value());
    EXPECT_TRUE(recorder_->Take().empty());
    uint64_t n = 0;
    while (co_await rows->Next()) ++n;
    EXPECT_EQ(n, 100000u);
  }());
  EXPECT_EQ(recorder_->Take(), (std::vector<R>{{kQuery, true, {}}}));

  // The server throws after it has sent rows.
  Await([&]() -> coro::Task<void> {
    auto rows = co_await conn_->Query(
        "SELECT throwIf(number = 70000) FROM system.numbers LIMIT 100000 "
        "SETTINGS max_block_size = 1000");
    EXPECT_TRUE(rows.has_value());
    while (co_await rows->Next()) {
    }
    EXPECT_TRUE(rows->Err());
  }());
  EXPECT_EQ(recorder_->Take(), (std::vector<R>{{kQuery, false, {}}}));

  // Refused at once; one row read; abandoned after a row (no failure of the statement).
  EXPECT_FALSE(Await(conn_->Query("SELECT nothing FROM nowhere")).has_value());
  Row row = Await(conn_->QueryRow("SELECT 42"));
  uint64_t v = 0;
  EXPECT_FALSE(row.Scan({&v}));
  Await([&]() -> coro::Task<void> {
    auto rows = co_await conn_->Query("SELECT number FROM system.numbers LIMIT 1000000");
    EXPECT_TRUE(co_await rows->Next());
  }());
  EXPECT_EQ(recorder_->Take(),
            (std::vector<R>{{kQuery, false, {}}, {kQuery, true, {}}, {kQuery, true, {}}}));
}

TEST_F(ObserverTest, InsertIsReportedWhenSentOrDropped) {
  Await([&]() -> coro::Task<void> {
    auto batch = co_await conn_->PrepareBatch("INSERT INTO t");
    EXPECT_TRUE(batch.has_value());
    EXPECT_FALSE(batch->Append({Value(uint32_t{7})}));
    EXPECT_TRUE(recorder_->Take().empty());
    EXPECT_FALSE(co_await batch->Send());
  }());
  EXPECT_EQ(recorder_->Take(), (std::vector<R>{{kInsert, true, {}}}));

  EXPECT_FALSE(Await(conn_->PrepareBatch("INSERT INTO no_such_table")).has_value());
  Await([&]() -> coro::Task<void> {
    auto batch = co_await conn_->PrepareBatch("INSERT INTO t");
    EXPECT_TRUE(batch.has_value());
  }());  // dropped unsent
  EXPECT_EQ(recorder_->Take(), (std::vector<R>{{kInsert, false, {}}, {kInsert, false, {}}}));
}

// With the only slot held, a statement waits, and its wait ends with the time-out.
TEST_F(ObserverTest, SlotWaitsAndTheirTimeOutsAreCounted) {
  Await([&]() -> coro::Task<void> {
    auto held = co_await conn_->Query("SELECT number FROM system.numbers LIMIT 1000000");
    EXPECT_TRUE(co_await held->Next());
    const errors::Error e = co_await conn_->Exec("SELECT 1");
    EXPECT_TRUE(e);
  }());
  EXPECT_EQ(recorder_->waits(), 1);
  EXPECT_EQ(recorder_->timeouts(), 1);
  const std::vector<R> reports = recorder_->Take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (R{kExec, false, {}}));
  // The time of a statement includes its wait for a slot.
  EXPECT_GE(reports[0].elapsed, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace clickhouse
