// Statements tied to a context, against a real 18.16 server: a cancelled or expired context
// stops its statement on the server (it leaves system.processes), the call fails with why,
// and the connection is reused when the server ended the reply and closed when it did not.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/coro/context.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/freezable_server.h"
#include "pkg/app/runtime.h"

namespace clickhouse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testutil::Await;
using testutil::Eventually;

int64_t MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A statement that runs for 20 s (a row each half second; the server allows at most 3 s of
// sleep a block). Its column's name marks it in system.processes.
std::string SlowRows(const std::string& marker) {
  return "SELECT sleepEachRow(0.5) AS " + marker + " FROM numbers(40) SETTINGS max_block_size = 1";
}
// The same work summed up: the server sends nothing but its header and progress until the
// end, as the reports' aggregations do.
std::string SlowSum(const std::string& marker) {
  return "SELECT count() AS " + marker +
         " FROM (SELECT sleepEachRow(0.5) FROM numbers(40) SETTINGS max_block_size = 1)";
}

class CancelTest : public testutil::FreezableServerTest {
 protected:
  static std::shared_ptr<Conn> Open(absl::Duration cancel_timeout = absl::Seconds(1)) {
    Options o;
    o.addr = server_->addr();
    o.cancel_timeout = cancel_timeout;
    return *Conn::Open(std::move(o));
  }

  // Whether a statement whose text holds `marker` runs on the server, asked on a handle of
  // its own (the asking statement's text holds the marker only in two pieces).
  bool Runs(std::string_view marker) {
    if (!observer_) observer_ = Open();
    const std::size_t half = marker.size() / 2;
    std::vector<Param> args{Param(std::string(marker.substr(0, half))),
                            Param(std::string(marker.substr(half)))};
    Row row = Await(observer_->QueryRow(
        "SELECT count() FROM system.processes WHERE position(query, concat(?, ?)) > 0",
        std::move(args)));
    uint64_t n = 0;
    EXPECT_FALSE(row.Scan({&n}));
    return n > 0;
  }

  // Milliseconds from now until no statement holding `marker` runs (at most 10 s).
  int64_t MillisUntilGone(std::string_view marker) {
    const Clock::time_point start = Clock::now();
    while (Runs(marker) && MillisSince(start) < 10000) std::this_thread::sleep_for(10ms);
    return MillisSince(start);
  }

  // After a statement whose reply ended: one connection, idle, and it serves the next
  // statement without a new dial.
  static void ExpectReused(Conn& conn) {
    EXPECT_EQ(conn.Stats().open, 1);
    EXPECT_EQ(conn.Stats().idle, 1);
    Row row = Await(conn.QueryRow("SELECT 7"));
    uint64_t v = 0;
    EXPECT_FALSE(row.Scan({&v}));
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(conn.Stats().dialled, 1u);
  }

  std::shared_ptr<Conn> observer_;
};

// Reads every row of `statement` under `ctx`; the error that ended it.
coro::Task<errors::Error> ReadAll(std::shared_ptr<Conn> conn, coro::Context ctx,
                                  std::string statement) {
  auto rows = co_await conn->Query(ctx, statement);
  if (!rows) co_return rows.error();
  while (co_await rows->Next()) {
  }
  co_return rows->Err();
}

TEST_F(CancelTest, ACancelledContextStopsItsStatementOnTheServerAndKeepsTheConnection) {
  struct Case {
    const char* what;
    std::string statement;
    const char* marker;
  };
  const Case cases[] = {
      {"while rows stream in", SlowRows("cancel_streaming"), "cancel_streaming"},
      {"while only progress comes", SlowSum("cancel_summing"), "cancel_summing"},
  };
  for (const Case& c : cases) {
    auto conn = Open();
    const coro::Context ctx = coro::Context::Cancellable();
    std::future<errors::Error> done = boost::asio::co_spawn(
        app::IoThreads::Get().At(0), ReadAll(conn, ctx, c.statement), boost::asio::use_future);
    ASSERT_TRUE(Eventually([&] { return Runs(c.marker); })) << c.what;
    std::this_thread::sleep_for(700ms);  // a row or two has come
    const Clock::time_point cancelled = Clock::now();
    ctx.Cancel();  // from another thread than the statement's
    const errors::Error err = testutil::Get(done);
    const int64_t failed_ms = MillisSince(cancelled);
    const int64_t gone_ms = MillisUntilGone(c.marker) + failed_ms;
    EXPECT_EQ(err.Text(), "clickhouse: statement cancelled: context cancelled") << c.what;
    EXPECT_TRUE(err.Is(coro::ErrCancelled())) << c.what;
    EXPECT_LT(failed_ms, 1000) << c.what;
    EXPECT_LT(gone_ms, 1000) << c.what;
    ExpectReused(*conn);
  }
}

TEST_F(CancelTest, AContextsDeadlineStopsASingleRowQueryOnTheServer) {
  auto conn = Open();
  const coro::Context ctx = coro::Context::Cancellable().WithTimeout(800ms);
  const Clock::time_point start = Clock::now();
  Row row = Await(conn->QueryRow(ctx, SlowSum("cancel_deadline")));
  const int64_t failed_ms = MillisSince(start);
  uint64_t n = 0;
  const errors::Error err = row.Scan({&n});
  EXPECT_EQ(err.Text(), "clickhouse: statement cancelled: context deadline exceeded");
  EXPECT_TRUE(err.Is(coro::ErrDeadlineExceeded()));
  EXPECT_GE(failed_ms, 800);
  EXPECT_LT(failed_ms, 1800);
  EXPECT_LT(MillisUntilGone("cancel_deadline") + failed_ms - 800, 1000);
  ExpectReused(*conn);
}

TEST_F(CancelTest, AContextThatHasEndedSendsNothing) {
  auto conn = Open();
  const coro::Context cancelled = coro::Context::Cancellable();
  cancelled.Cancel();
  const coro::Context expired = coro::Context().WithDeadline(Clock::now() - 1ms);
  EXPECT_EQ(Await(conn->Exec(cancelled, "SELECT 1")).Text(),
            "clickhouse: statement not sent: context cancelled");
  auto rows = Await(conn->Query(expired, "SELECT 1"));
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().Text(), "clickhouse: statement not sent: context deadline exceeded");
  EXPECT_EQ(conn->Stats().dialled, 0u);
  // A context that ends after the statement has no effect on it or its connection.
  const coro::Context later = coro::Context::Cancellable();
  Row row = Await(conn->QueryRow(later, "SELECT 3"));
  later.Cancel();
  uint64_t v = 0;
  EXPECT_FALSE(row.Scan({&v}));
  EXPECT_EQ(v, 3u);
  ExpectReused(*conn);
}

TEST_F(CancelTest, AServerThatDoesNotEndTheCancelledReplyLosesTheConnection) {
  auto conn = Open(absl::Milliseconds(500));
  const coro::Context ctx = coro::Context::Cancellable();
  auto rows = Await(conn->Query(ctx, SlowRows("cancel_frozen")));
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  ASSERT_TRUE(Await(rows->Next()));  // the statement runs
  Freeze();
  const Clock::time_point cancelled = Clock::now();
  ctx.Cancel();
  const bool more = Await([&]() -> coro::Task<bool> {
    while (co_await rows->Next()) {
    }
    co_return false;
  }());
  const int64_t ms = MillisSince(cancelled);
  EXPECT_FALSE(more);
  EXPECT_EQ(rows->Err().Text(),
            "clickhouse: statement cancelled, and its reply did not end within 500ms: context "
            "cancelled");
  EXPECT_GE(ms, 450);
  EXPECT_LT(ms, 2500);
  EXPECT_EQ(conn->Stats().open, 0);  // closed, not pooled
  Thaw();
  Row row = Await(conn->QueryRow("SELECT 1"));
  uint64_t v = 0;
  EXPECT_FALSE(row.Scan({&v}));
  EXPECT_EQ(conn->Stats().dialled, 2u);
}

}  // namespace
}  // namespace clickhouse
