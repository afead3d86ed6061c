// Ping against a real server that is up, frozen (SIGSTOP: it takes connections and never
// answers), stopped and back: every outcome comes within the bound, and no slot of the pool
// is held once Ping has returned.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "pkg/clickhouse/clickhouse.h"
#include "pkg/testutil/await.h"
#include "pkg/testutil/freezable_server.h"

namespace clickhouse {
namespace {

using Clock = std::chrono::steady_clock;
using testutil::Await;

class PingTest : public testutil::FreezableServerTest {
 protected:
  // One slot only, so that a held slot shows at once.
  static std::shared_ptr<Conn> Open() {
    Options o;
    o.addr = server_->addr();
    o.max_open_conns = 1;
    o.max_idle_conns = 1;
    auto c = Conn::Open(o);
    EXPECT_TRUE(c.has_value());
    return c.value_or(nullptr);
  }

  struct Timed {
    errors::Error err;
    Clock::duration took;
  };
  static Timed Ping(Conn& c, absl::Duration bound) {
    const Clock::time_point start = Clock::now();
    errors::Error err = Await(c.Ping(bound));
    return {std::move(err), Clock::now() - start};
  }
};

TEST_F(PingTest, UpAnswersAndKeepsItsConnection) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 3; ++i) {
    const Timed t = Ping(*c, absl::Seconds(2));
    EXPECT_FALSE(t.err) << t.err.Text();
  }
  EXPECT_EQ(c->Stats().dialled, 1u) << "each ping should reuse the one connection";
  EXPECT_EQ(c->Stats().open, 1);
  EXPECT_EQ(c->Stats().idle, 1);
}

// Frozen with an idle connection in the pool (the reply never comes) and with none (the
// handshake never comes): both end at the bound and leave the slot free.
TEST_F(PingTest, FrozenServerTimesOutAtTheBoundAndFreesTheSlot) {
  for (const bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "idle connection in the pool" : "no connection yet");
    auto c = Open();
    ASSERT_NE(c, nullptr);
    if (warm) {
      ASSERT_FALSE(Ping(*c, absl::Seconds(2)).err);
    }
    Freeze();
    const Timed t = Ping(*c, absl::Milliseconds(400));
    EXPECT_TRUE(t.err);
    EXPECT_GE(t.took, std::chrono::milliseconds(350));
    EXPECT_LT(t.took, std::chrono::milliseconds(1200));
    EXPECT_EQ(c->Stats().open, 0) << "the slot is still held after the ping returned";
    Thaw();
    const Timed after = Ping(*c, absl::Seconds(5));
    EXPECT_FALSE(after.err) << after.err.Text();
  }
}

// Every slot taken by a statement that does not end: Ping waits only what is left of its
// bound for a slot, not the pool's 30 s.
TEST_F(PingTest, BusyPoolWaitsOnlyWithinTheBound) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  auto rows = Await(c->Query("SELECT number FROM system.numbers"));  // holds the one slot
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  const Timed t = Ping(*c, absl::Milliseconds(300));
  EXPECT_TRUE(t.err);
  EXPECT_NE(t.err.Text().find("no free connection"), std::string::npos) << t.err.Text();
  EXPECT_LT(t.took, std::chrono::milliseconds(1000));
  (void)rows->Close();
  EXPECT_FALSE(Ping(*c, absl::Seconds(2)).err);
}

// Probe gives the rows of its statement's result, keeps its connection for the next one, and
// fails with the server's exception.
TEST_F(PingTest, ProbeCountsTheRowsOfItsResult) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* query;
    uint64_t rows;
  };
  for (const Case& tc :
       {Case{"SELECT 1", 1}, Case{"SELECT 1 FROM system.tables WHERE name = 'no such table'", 0},
        // More rows than one block of the server's.
        Case{"SELECT number FROM system.numbers LIMIT 200000", 200000}}) {
    auto rows = Await(c->Probe(tc.query, absl::Seconds(5)));
    ASSERT_TRUE(rows.has_value()) << tc.query << ": " << rows.error().Text();
    EXPECT_EQ(*rows, tc.rows) << tc.query;
  }
  EXPECT_EQ(c->Stats().dialled, 1u);
  auto missing = Await(c->Probe("SELECT 1 FROM no_such_table", absl::Seconds(5)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ServerErrorCode(missing.error()), 60) << missing.error().Text();
}

TEST_F(PingTest, StoppedServerFailsAtOnceAndRecovers) {
  auto c = Open();
  ASSERT_NE(c, nullptr);
  ASSERT_FALSE(Ping(*c, absl::Seconds(2)).err);
  ASSERT_TRUE(server_->Stop());
  const Timed down = Ping(*c, absl::Seconds(2));
  EXPECT_TRUE(down.err);
  EXPECT_LT(down.took, std::chrono::milliseconds(1000)) << "a refused dial should not wait";
  EXPECT_EQ(c->Stats().open, 0);
  ASSERT_TRUE(server_->Start());
  const Timed up = Ping(*c, absl::Seconds(2));
  EXPECT_FALSE(up.err) << up.err.Text();
}

}  // namespace
}  // namespace clickhouse
