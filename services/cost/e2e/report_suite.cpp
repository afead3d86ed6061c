#include "services/cost/e2e/report_suite.h"

namespace e2e {

std::unique_ptr<Service> StartReporting(const testutil::ClickHouseServer& store,
                                        const std::string& zone) {
  auto service =
      std::make_unique<Service>(testutil::Env{{"CLICKHOUSE_HOST", "127.0.0.1"},
                                              {"CLICKHOUSE_PORT", std::to_string(store.tcp_port())},
                                              {"COLLECTOR_INTERVAL_MINUTES", "100000"},
                                              // The suites count the lines of each request.
                                              {"LOG_REPEAT_LIMIT", "0"},
                                              {"TZ", zone}});
  if (!service->Ready()) return nullptr;
  return service;
}

}  // namespace e2e
