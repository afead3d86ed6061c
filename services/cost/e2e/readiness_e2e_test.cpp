// The readiness switch end to end: the binary with HEALTH_CHECK_STORES, real local and
// remote servers stopped, frozen and started again under it, the probes asked over HTTP.
// With the switch the local store decides readiness and the remote one only degrades it;
// without it the registry stays empty whatever the stores do. Nothing restarts the service.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/freezable_server.h"
#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"
#include "services/cost/e2e/service.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

struct Probe {
  int status = 0;
  std::string body;
  Clock::duration took{};
};

Probe Ask(int port, const std::string& path) {
  const Clock::time_point start = Clock::now();
  testutil::HttpClient c(port, std::chrono::seconds(20));
  Probe p;
  if (!c.ok()) return p;
  auto res = c.RoundTrip(e2e::Request("GET", path));
  p.took = Clock::now() - start;
  if (res) {
    p.status = res->status;
    p.body = res->body;
  }
  return p;
}

// Asks until the answer has `status` and holds `text`, for up to 15 s; the last answer.
Probe AskUntil(int port, const std::string& path, int status, const std::string& text) {
  Probe p;
  for (const Clock::time_point end = Clock::now() + std::chrono::seconds(15); Clock::now() < end;) {
    p = Ask(port, path);
    if (p.status == status && p.body.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return p;
}

class ReadinessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    local_ = new testutil::ClickHouseServer("UTC");
    remote_ = new testutil::ClickHouseServer("UTC");
  }
  static void TearDownTestSuite() {
    delete local_;
    delete remote_;
  }
  void SetUp() override { ASSERT_TRUE(local_->ok() && remote_->ok()); }
  testutil::Env StoresEnv(const std::string& check_stores) {
    return {{"CLICKHOUSE_HOST", "127.0.0.1"},
            {"CLICKHOUSE_PORT", std::to_string(local_->tcp_port())},
            {"REMOTE_CLICKHOUSE_HOST", "127.0.0.1"},
            {"REMOTE_CLICKHOUSE_PORT", std::to_string(remote_->tcp_port())},
            {"COLLECTOR_ENABLED", "false"},
            {"HEALTH_CHECK_STORES", check_stores}};
  }

  static testutil::ClickHouseServer* local_;
  static testutil::ClickHouseServer* remote_;
};
testutil::ClickHouseServer* ReadinessTest::local_ = nullptr;
testutil::ClickHouseServer* ReadinessTest::remote_ = nullptr;

constexpr char kOK[] = R"("status":"OK")";
constexpr char kPartial[] = R"("status":"partially available")";
constexpr char kUnavailable[] = R"("status":"unavailable")";

TEST_F(ReadinessTest, LocalDecidesRemoteDegradesAndBothRecoverWithoutRestart) {
  e2e::Service service(StoresEnv("true"));
  ASSERT_TRUE(service.Ready());
  const int health = service.health_port();

  Probe p = AskUntil(health, "/readiness", 200, kOK);
  EXPECT_EQ(p.status, 200) << p.body;
  EXPECT_THAT(p.body, HasSubstr(kOK));
  EXPECT_THAT(p.body, HasSubstr(R"("failures":{"local_store":"OK","remote_store":"OK"})"));
  // Liveness runs only the vital checks, and the store checks are not vital.
  p = Ask(health, "/liveness");
  EXPECT_EQ(p.status, 200);
  EXPECT_THAT(p.body, Not(HasSubstr("failures")));

  // The local store gone: not ready, and the answer comes within the checks' 2 s.
  ASSERT_TRUE(local_->Stop());
  p = Ask(health, "/readiness");
  EXPECT_EQ(p.status, 503) << p.body;
  EXPECT_THAT(p.body, HasSubstr(kUnavailable));
  EXPECT_THAT(p.body, Not(HasSubstr(R"("local_store":"OK")")));
  EXPECT_THAT(p.body, HasSubstr(R"("remote_store":"OK")"));
  // 2 s is the checks' bound; the rest is slack for a loaded machine, far below the 30 s a
  // dial or a slot wait would take unbounded.
  EXPECT_LT(p.took, std::chrono::milliseconds(4500));
  EXPECT_EQ(Ask(health, "/liveness").status, 200) << "liveness must not follow the store";

  ASSERT_TRUE(local_->Start());
  p = AskUntil(health, "/readiness", 200, kOK);
  EXPECT_EQ(p.status, 200) << p.body;
  EXPECT_THAT(p.body, HasSubstr(R"("local_store":"OK")"));

  // The remote store gone: still ready, partially.
  ASSERT_TRUE(remote_->Stop());
  p = Ask(health, "/readiness");
  EXPECT_EQ(p.status, 200) << p.body;
  EXPECT_THAT(p.body, HasSubstr(kPartial));
  EXPECT_THAT(p.body, HasSubstr(R"("local_store":"OK")"));
  EXPECT_THAT(p.body, Not(HasSubstr(R"("remote_store":"OK")")));

  ASSERT_TRUE(remote_->Start());
  p = AskUntil(health, "/readiness", 200, R"("remote_store":"OK")");
  EXPECT_THAT(p.body, HasSubstr(kOK));
  EXPECT_TRUE(service.process().started());
}

// A server that takes connections but never answers (frozen with SIGSTOP), asked by many
// probes at once: every readiness probe ends with 503 at the checks' 2 s bound (the probes
// share the measurement in flight rather than queue behind each other), liveness answers
// at once throughout; each new round of probes waits the bound again rather than piling up
// on what the last one left; and the store is back to OK as soon as it thaws.
TEST_F(ReadinessTest, FrozenLocalStoreUnderConcurrentProbes) {
  e2e::Service service(StoresEnv("true"));
  ASSERT_TRUE(service.Ready());
  const int health = service.health_port();
  ASSERT_EQ(AskUntil(health, "/readiness", 200, kOK).status, 200);

  // Returns once every thread of the server has stopped: signalled only, it may still
  // answer the next probe.
  struct ThawOnExit {
    int pid;
    ~ThawOnExit() { ::kill(pid, SIGCONT); }
  } thaw{local_->pid()};
  ASSERT_TRUE(testutil::FreezeProcess(local_->pid()));
  constexpr int kProbes = 50;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Probe> ready(kProbes), live(kProbes);
    std::vector<Clock::duration> answered(kProbes);  // from the round's start
    std::vector<std::thread> threads;
    const Clock::time_point round_start = Clock::now();
    for (int i = 0; i < kProbes; ++i) {
      threads.emplace_back([&, i] {
        ready[i] = Ask(health, "/readiness");
        answered[i] = Clock::now() - round_start;
      });
      threads.emplace_back([&, i] {
        // Spread over the readiness probes' wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * i));
        live[i] = Ask(health, "/liveness");
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kProbes; ++i) {
      EXPECT_EQ(ready[i].status, 503) << "probe " << i << ": " << ready[i].body;
      EXPECT_THAT(ready[i].body, HasSubstr(R"("local_store":"timeout")")) << i;
      // A probe that joins the measurement in flight waits for its end, which is no earlier
      // than the bound from the round's first probe (threads start late on a loaded machine,
      // so a probe's own wait may be shorter).
      EXPECT_GT(answered[i], std::chrono::milliseconds(1500)) << "probe " << i << " did not wait";
      // The bound and a second more, for a loaded machine and the sanitizer trees; queued one
      // behind another they would take a multiple of it.
      EXPECT_LT(ready[i].took, std::chrono::milliseconds(3000)) << "probe " << i;
      EXPECT_EQ(live[i].status, 200) << "liveness " << i;
      // Far below the readiness probes' 2 s that it would otherwise wait behind.
      EXPECT_LT(live[i].took, std::chrono::milliseconds(500)) << "liveness " << i;
    }
  }
  ASSERT_EQ(::kill(local_->pid(), SIGCONT), 0);
  const Probe p = AskUntil(health, "/readiness", 200, kOK);
  EXPECT_EQ(p.status, 200) << p.body;
  EXPECT_LT(Ask(health, "/readiness").took, std::chrono::milliseconds(1500));
}

// The local tables missing (start-up could not create them, and nothing has since): not
// ready, though the server answers; ready once they are there.
TEST_F(ReadinessTest, MissingLocalTablesAreNotReady) {
  const std::string db = "readiness_no_tables";
  local_->Client("CREATE DATABASE IF NOT EXISTS " + db);
  testutil::Env env = StoresEnv("true");
  env.push_back({"CLICKHOUSE_DB", db});
  e2e::Service service(env);
  ASSERT_TRUE(service.Ready());
  const int health = service.health_port();
  ASSERT_EQ(AskUntil(health, "/readiness", 200, kOK).status, 200);

  local_->Client("DROP TABLE " + db + ".vin_cost_metrics");
  // Reports asked meanwhile fail on the missing table: a failed statement never answers
  // for the store.
  std::atomic<bool> stop{false};
  std::atomic<int> reports{0};
  std::thread load([&] {
    while (!stop) {
      if (Ask(service.port(), "/cost/fleet").status == 500) ++reports;
    }
  });
  for (int i = 0; i < 10; ++i) {
    const Probe p = Ask(health, "/readiness");
    EXPECT_EQ(p.status, 503) << p.body;
    EXPECT_THAT(p.body, HasSubstr(R"("local_store":"local table vin_cost_metrics is missing")"));
  }
  stop = true;
  load.join();
  EXPECT_GT(reports.load(), 0);
  EXPECT_EQ(Ask(health, "/liveness").status, 200);

  local_->Client("CREATE TABLE " + db + ".vin_cost_metrics (vin String) ENGINE = Memory");
  const Probe p = AskUntil(health, "/readiness", 200, kOK);
  EXPECT_EQ(p.status, 200) << p.body;
  local_->Client("DROP DATABASE " + db);
}

// "false", and the default (empty), leave readiness as it always was: 200 "OK" with no
// failures, even with no store at all. (Any other value stops the start-up:
// settings_e2e_test.)
TEST_F(ReadinessTest, FalseOrEmptyRegistersNoCheck) {
  for (const char* value : {"", "false"}) {
    testutil::Env env = StoresEnv(value);
    env[1].second = std::to_string(testutil::FreePort());  // no local store there
    e2e::Service service(env);
    ASSERT_TRUE(service.Ready()) << value;
    // Asked again while no answer comes: a registered check would answer 503 to every ask.
    const Probe p = AskUntil(service.health_port(), "/readiness", 200, kOK);
    EXPECT_EQ(p.status, 200) << "'" << value << "': " << p.body;
    EXPECT_THAT(p.body, HasSubstr(kOK)) << value;
    EXPECT_THAT(p.body, Not(HasSubstr("failures"))) << value;
  }
}

}  // namespace
