// The suite fixture of the report tests: one throwaway store holding the suite's samples and
// one service reporting from it, both for the whole suite. The service has no remote store,
// and its collector does not come round again after the failed first cycle, so the samples
// stay as the suite wrote them.
//
//   class CsvTest : public e2e::ReportSuite<CsvTest> {
//    public:
//     static constexpr char kStoreZone[] = "UTC";
//     static constexpr char kProcessZone[] = "Asia/Kolkata";
//     static std::vector<e2e::Sample> Samples(int64_t now);  // `now` in Unix seconds
//   };
//   TEST_F(CsvTest, FleetAnswers) { EXPECT_EQ(Get("/cost/fleet").status, 200); }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "pkg/testutil/clickhouse_server.h"
#include "pkg/testutil/http_client.h"
#include "services/cost/e2e/samples.h"
#include "services/cost/e2e/service.h"

namespace e2e {

// Waits (at most 30 s) until the roll-ups of the store's default database are filled, as
// the first service over it does at start-up; false, and a test failure, if they never are.
bool AwaitRollups(testutil::ClickHouseServer& store);

// A service reporting from `store` in the process zone `zone`: no remote store, a collector
// that runs once at start-up and then not for months, and every log line written (no
// repeat limit), since the suites look for the lines of each request. Ready when it returns,
// the roll-ups filled, so that every report reads them; null, and a test failure, when it
// does not come up.
std::unique_ptr<Service> StartReporting(testutil::ClickHouseServer& store, const std::string& zone);

// `Suite` gives the store's zone (kStoreZone), the service's (kProcessZone) and the samples
// (Samples). The service makes the local tables and fills their roll-ups as it starts; the
// samples go in with one INSERT after that, so that they sit in one part and sums run in
// one order.
template <typename Suite>
class ReportSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = std::make_unique<testutil::ClickHouseServer>(Suite::kStoreZone);
    if (!store_->ok()) return;
    now_ = std::time(nullptr);
    service_ = StartReporting(*store_, Suite::kProcessZone);
    if (service_ != nullptr) store_->Client(InsertStatement(Suite::Samples(now_)));
  }
  static void TearDownTestSuite() {
    service_.reset();
    store_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(store_ != nullptr && store_->ok());
    ASSERT_NE(service_, nullptr);
  }

  static testutil::ClickHouseServer& store() { return *store_; }
  static Service& service() { return *service_; }
  // The instant the samples were made for, in Unix seconds.
  static int64_t now() { return now_; }
  static testutil::HttpResponse Get(const std::string& target) { return service_->Get(target); }
  // Another service over the suite's store, in the process zone `zone`, as StartReporting.
  static std::unique_ptr<Service> Start(const std::string& zone) {
    return StartReporting(*store_, zone);
  }

 private:
  static inline std::unique_ptr<testutil::ClickHouseServer> store_;
  static inline std::unique_ptr<Service> service_;
  static inline int64_t now_ = 0;
};

}  // namespace e2e
